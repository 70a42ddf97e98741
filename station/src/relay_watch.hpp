#pragma once
// The relay watch: keeps the endpoint's relays and keepers in line with the record's relays, and
// while none of them answers its /ping adds the public relays, until one answers again.
//
// Invariants:
// 1. One task, on the loop; it alone changes the endpoint's relay map after the bind and the
//    keeper set.
// 2. The home relays are the record's list as last applied; the public relays are on the endpoint
//    exactly while the fallback flag is set, and never get keepers.
// 3. Probes run on the probe thread, never on the loop nor on the pool the store's callers share.
// 4. The keepers end before the watch does: a stopped watch aborts them and waits for them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/lazy_pool.hpp"
#include "base/steady_time.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "keep.hpp"

namespace orvane::station {

// The relay's text without every "/" at its end, and "/ping".
std::string ping_url(std::string_view relay);

struct WatchSettings {
    SteadyTime time = SteadyTime::real();
    std::chrono::milliseconds pass_pause{30'000};
    std::chrono::milliseconds probe_timeout{10'000};
    // A thread of the watch's own for the probes; without one there is no HTTP client, and the
    // watch ends before its first pass.
    PoolRef probe_thread;
    // Set by the owner when it stops: a probe on its way gives up at once rather than holding the
    // stop for up to its time-out.
    const std::atomic<bool>* stopping = nullptr;
    keep::Settings keep;
};

boost::asio::awaitable<void> relay_watch(mesh::MeshEndpoint endpoint, std::shared_ptr<SharedCloud> cloud,
                                         WatchSettings settings);

}  // namespace orvane::station
