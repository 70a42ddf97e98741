#pragma once
// One kind of log line that outsiders can set off at their own pace (a failed handshake, an
// accept that fails once descriptors run out, a connection that ends before it was admitted):
// the first of an interval is written at once with its fields, the rest of that interval are
// only counted, and when the interval is over their count is written in one line with the fields
// of the last of them ("... count=57 over=60s"). A flood costs two lines an interval; a lone event
// reads as it always did.
//
// Invariants:
// 1. Loop only: every call happens on one thread.
// 2. An interval begins with a line written at once and lasts `interval`; `counted` holds the
//    events of it since that line, and `last` the fields of the latest.
// 3. The count of an interval is written once, by flush() or by the first note() after the
//    interval, and never before the interval is over but at the stop of flushing().
#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "base/log.hpp"
#include "base/steady_time.hpp"

namespace orvane {

// How long a tally counts before it writes its count: a flood costs two lines a minute, and its
// first line still shows at once what is going on.
inline constexpr std::chrono::seconds kTallyInterval{60};

class LogTally {
public:
    // Lines of `message` at `level` under the logger `target` (the default one when empty).
    LogTally(spdlog::level::level_enum level, std::string message, std::chrono::milliseconds interval = kTallyInterval,
             std::string target = {});

    // One event at `now`: written at once when it opens an interval, else counted.
    void note(SteadyTime::Point now, log::Fields fields);
    // Writes the count of an interval that is over by `now`, when it has one.
    void flush(SteadyTime::Point now);
    // The events counted and not written yet.
    std::size_t counted() const { return counted_; }

    // Writes each interval's count once the interval is over, until stop() (which writes what
    // was counted so far) or a cancellation: run it in the owner's task group. It waits on the
    // clock only while something is counted.
    static boost::asio::awaitable<void> flushing(std::shared_ptr<LogTally> tally, SteadyTime time);
    void stop();

private:
    void write_count();

    const spdlog::level::level_enum level_;
    const std::string message_;
    const std::chrono::milliseconds interval_;
    const std::string target_;

    std::optional<SteadyTime::Point> opened_;
    std::size_t counted_ = 0;
    std::vector<std::pair<std::string, std::string>> last_;
    bool stopped_ = false;
    // Notified by the first count of an interval and by stop().
    Event wake_;
};

}  // namespace orvane
