#pragma once
// Handing the running station over to the binary now standing at its program path, inside the
// same process: the doors' sockets, the runtime processes and the sessions go on in the next image.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/watch.hpp"

namespace orvane::handoff {
class Door;
}
namespace orvane::server {
class App;
}

namespace orvane::station {

// This process's arguments after the program name with the first `--handoff` pair replaced by
// one naming `file`, at the end.
std::vector<std::string> next_arguments(std::vector<std::string> args, const std::filesystem::path& file);

// What `handoff-lock` prints for a binary that takes the run lock's descriptor open across the
// exec; a binary that prints anything else, or does not know the command, locks afresh.
inline constexpr std::string_view kKeepsLock = "kept";

// What `handoff-stops` prints for a binary that starts with the stop signals blocked, as the
// exec leaves them, and reads one left pending (see stop_signals.hpp).
inline constexpr std::string_view kReadsPendingStops = "pending";

// What the next binary takes besides the hand-over file.
struct NextTakes {
    // It finds the run lock among the descriptors it was given: the lock stays open across the
    // exec. Otherwise it is closed at the exec, and the next binary takes it afresh.
    bool kept_lock = false;
    // It reads a stop asked for during the hand-over, left pending across the exec. Otherwise
    // the stop signals are unblocked for it (an earlier build never would), and such a stop is lost.
    bool pending_stops = false;
};
// Asks `<next> handoff-version` (killed after `limit`) whether it takes this binary's hand-over,
// then `<next> handoff-lock` how it takes the run lock and `<next> handoff-stops` whether it reads
// a pending stop.
boost::asio::awaitable<Result<NextTakes>> check_next(boost::asio::any_io_executor ex, std::filesystem::path next,
                                                     std::chrono::milliseconds limit);

struct HandOver {
    std::filesystem::path data;
    // The station's own executable, resolved at start: an update replaces the file at this path.
    std::filesystem::path next;
    // This process's arguments after the program name.
    std::vector<std::string> args;
    std::shared_ptr<handoff::Door> loopback;
    std::shared_ptr<server::App> app;
    std::shared_ptr<watch::Sender<bool>> up_flag;
    // The run lock's descriptor: left open across the exec, when the next binary takes it so, so
    // that no other station takes the data directory in the gap.
    int lock_fd = -1;
    // The waits' limits; shorter ones are for tests.
    std::chrono::milliseconds version_limit = std::chrono::seconds(10);
    std::chrono::milliseconds loopback_limit = std::chrono::seconds(10);
    std::chrono::milliseconds app_limit = std::chrono::seconds(30);
    std::chrono::milliseconds settle_limit = std::chrono::seconds(30);
};

// Returns only when the hand-over was abandoned, with everything as it was before; otherwise the
// process becomes the next binary, or ends with status 1 past the point of no return.
boost::asio::awaitable<Error> hand_over(HandOver h);

}  // namespace orvane::station
