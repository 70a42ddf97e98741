#pragma once
// The presence socket: while the station belongs to a workspace it keeps one signed WebSocket open
// to its cloud, which tells the cloud that it is online, carries the cloud's membership events,
// and is where the cloud removes the station and takes it back. run/presence.json records the
// state for `status`.
//
// Invariants:
// 1. One task, `presence_task`, on the loop; it alone writes run/presence.json once it runs.
// 2. At most one socket is open; the roster-current flag is cleared when an attempt starts and
//    when a socket ends, and only the cloud's state events on an open socket set it.
// 3. The shared record's lock is held only to copy the origin and station id, never across a
//    wait; removal and its end are written by the shared state itself.
// 4. Every wait on the cloud is bounded: the opening by `open_limit`, an open socket by its ping
//    ticker (a ping unanswered by the next tick ends it), the size of one message by
//    `message_limit`.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/steady_time.hpp"
#include "identity.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::station {

class SharedCloud;

// Writes {"online","at","error"} as one compact line and "\n" to <data>/run/presence.json, in
// place (a reader in another process may see a partial file, never a missing one). run/ is made
// when missing. A failed write is logged as "presence.json not written" and otherwise ignored.
void write_presence(const std::filesystem::path& data_dir, bool online, const std::optional<std::string>& error);

// The socket's URL: the origin with its first "http" made "ws", then "/v1/stations/connect".
std::string presence_url(std::string_view origin);

struct PresenceSettings {
    // The back-off, the ping ticker and the removal's wait; tests move it by hand.
    SteadyTime time = SteadyTime::real();
    std::chrono::milliseconds open_limit{20'000};
    std::chrono::milliseconds ping_every{30'000};
    std::chrono::milliseconds removed_poll{2'000};
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds longest_retry{60'000};
    // An attempt longer than this is followed by the first retry's wait again.
    std::chrono::milliseconds long_attempt{60'000};
    // The largest message taken from the cloud: a state event of a large workspace fits many
    // times over; a larger one ends the socket.
    std::size_t message_limit = 16u << 20;
    // Where the cloud's events are read and cloud.json written, off the loop; on the loop when
    // null (tests). The mesh hands its blocking pool.
    boost::asio::thread_pool* pool = nullptr;
};

// Runs for ever (until cancelled with its group): waits for the application, connects, follows the
// socket, and reconnects after a back-off of 1, 2, 4 … 60 s.
boost::asio::awaitable<void> presence_task(SecretKey key, std::shared_ptr<SharedCloud> cloud,
                                           PresenceSettings settings = {});

}  // namespace orvane::station
