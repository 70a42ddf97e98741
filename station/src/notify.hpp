#pragma once
// The notice sender: takes the application's notices off the process-wide outbox and delivers them
// to the cloud in small signed batches, best effort (a failed batch is logged and dropped).
//
// Invariants:
// 1. One task with one subscription, made when it starts: notices published before are not seen.
// 2. A batch is 1 to 50 notices in publication order; batches go one at a time.
// 3. Publishers never wait for it: a sender that falls 256 notices behind loses the oldest.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/steady_time.hpp"
#include "cloud_post.hpp"
#include "identity.hpp"

namespace orvane::station {

class SharedCloud;

struct NoticeSettings {
    CloudClient client;
    SteadyTime time = SteadyTime::real();
    // After a batch's first notice, so that those published meanwhile join it.
    std::chrono::milliseconds pause{1'000};
    std::size_t batch = 50;
};

// Ends when the outbox closes (never, in a running station) or when cancelled; at once when there
// is no HTTP client.
boost::asio::awaitable<void> send_notices(SecretKey key, std::shared_ptr<SharedCloud> cloud, NoticeSettings settings);

}  // namespace orvane::station
