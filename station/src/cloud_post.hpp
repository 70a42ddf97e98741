#pragma once
// The signed POSTs to the cloud (notices, traces, feedback, fixed reports): the body serialised
// once, `ts` taken once, the digest over exactly the bytes sent, and the station headers of the
// request's kind. The requests block on the cloud link's own threads, never on the loop nor on
// the threads the store's callers share.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/lazy_pool.hpp"
#include "identity.hpp"

namespace orvane::station {

class SharedCloud;

struct CloudClient {
    // Where the requests wait; none: there is no client ("http client").
    PoolRef pool;
    // For one whole request.
    std::chrono::milliseconds timeout{20'000};
    // Set by the owner when it stops: a request on its way gives up within about a second.
    const std::atomic<bool>* stopping = nullptr;
};

// Which station headers a request carries after its content type: x-orvane- station, ts and
// signature, then (for notices and traces) the same three under x-tovik-.
enum class StationHeaders { orvane_only, both };

// One signed POST of `body` to the record's origin and `path`; the answer whatever its status.
// The body is taken by value: the request may start after the caller's expression ended.
boost::asio::awaitable<Result<http_client::Response>> send_signed(const CloudClient& client, const SharedCloud& cloud,
                                                                  const SecretKey& key, std::string_view path,
                                                                  std::string_view context, StationHeaders headers,
                                                                  boost::json::value body);

// The same with the x-orvane- headers alone, its 2xx answer read as JSON (an empty body is not
// JSON); another status fails with "orvane cloud answered {status}: {body}".
boost::asio::awaitable<Result<boost::json::value>> post_signed(const CloudClient& client, const SharedCloud& cloud,
                                                               const SecretKey& key, std::string_view path,
                                                               std::string_view context, boost::json::value body);

}  // namespace orvane::station
