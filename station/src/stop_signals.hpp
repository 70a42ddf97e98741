#pragma once
// The stop signals, SIGTERM and SIGINT. A running station blocks them in every thread and reads
// them from a signal descriptor; no handler ever takes them. One that comes while the loop does
// not read them (a hand-over holds it) stays pending in the process, and the mask and what is
// pending both survive an exec: a stop asked for during a hand-over reaches the next binary,
// which reads it as soon as its own loop reads its signals.
//
// Invariants:
// 1. block_stop_signals() runs before the station starts any thread, so every thread inherits
//    the mask: no thread takes a stop signal by its default action (an end without a stop) or
//    by a handler that would keep it from the next image.
// 2. Only two things unblock them: a spawned child, which starts with an empty mask, and the exec
//    into a next binary that does not read them so (release_stop_signals).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/error.hpp"

namespace orvane::station {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards.
void block_stop_signals();

// Whether a stop signal is pending in the process.
bool stop_pending();

// Just before the exec into a binary that does not read its stop signals pending, which would
// keep them blocked for good: drops a pending one (unblocked, it would end this image by its
// default action) and unblocks them in the calling thread, as a binary of that build expects.
void release_stop_signals();

// The stop signals as the event loop reads them.
class StopSignals {
public:
    // "reading the stop signals: {error}"
    static Result<StopSignals> open(boost::asio::any_io_executor ex);
    StopSignals(StopSignals&&) noexcept;
    StopSignals& operator=(StopSignals&&) noexcept;
    ~StopSignals();

    // Ends once a stop signal is pending; takes nothing, so that a cancelled wait loses none.
    boost::asio::awaitable<void> ready();
    // The pending stop signal, taken; nothing when none is.
    std::optional<int> take();

private:
    struct Reader;
    explicit StopSignals(std::unique_ptr<Reader> reader);
    std::unique_ptr<Reader> reader_;
};

}  // namespace orvane::station
