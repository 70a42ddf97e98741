#pragma once
// A deadline for one operation at a time (a connection's read, then its write, then the next
// read) kept without setting a timer for each. The timer runs on its own schedule, never later
// than the deadline it serves, and looks at the deadline when it fires: arming a deadline no
// earlier than the timer's costs a clock read, clearing one costs nothing. Setting a timer is a
// system call each time it becomes the loop's earliest, three per request on a quiet connection.
//
// The decisions only; the caller owns the timer and the clock, so they can be tested alone.
#include <chrono>
#include <optional>

namespace orvane {

class LazyDeadline {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // The operation under way must end by `at`. Answers the time the timer must now be set to,
    // and waited on, when its wait is not already due by then.
    std::optional<time_point> arm(time_point at) {
        due_ = at;
        if (waiting_ && *waiting_ <= at) return std::nullopt;
        waiting_ = at;
        return at;
    }

    // The operation ended in time.
    void clear() { due_.reset(); }

    enum class Fired {
        cut,    // the deadline passed: cut the operation
        again,  // a later deadline stands: wait again until `waiting()`
        idle,   // nothing is under way: the timer rests until the next `arm`
    };

    // The timer's wait ended (not cancelled) at `now`.
    Fired fired(time_point now) {
        waiting_.reset();
        if (!due_) return Fired::idle;
        if (*due_ <= now) {
            due_.reset();
            return Fired::cut;
        }
        waiting_ = due_;
        return Fired::again;
    }

    // When the timer's outstanding wait ends, if it has one.
    std::optional<time_point> waiting() const { return waiting_; }
    // The deadline of the operation under way, if one is.
    std::optional<time_point> due() const { return due_; }

private:
    std::optional<time_point> due_;
    std::optional<time_point> waiting_;
};

}  // namespace orvane
