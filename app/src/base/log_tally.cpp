#include "base/log_tally.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/text.hpp"

namespace orvane {

LogTally::LogTally(spdlog::level::level_enum level, std::string message, std::chrono::milliseconds interval,
                   std::string target)
    : level_(level), message_(std::move(message)), interval_(interval), target_(std::move(target)) {}

void LogTally::flush(SteadyTime::Point now) {
    if (!opened_ || now < *opened_ + interval_) return;
    opened_.reset();
    write_count();
}

void LogTally::write_count() {
    if (counted_ == 0) return;
    const std::string count = std::to_string(std::exchange(counted_, 0));
    const std::string over = text::duration_text(interval_);
    std::vector<log::Field> fields{{"count", count}, {"over", over}};
    for (const auto& [name, value] : last_) fields.push_back({name, value});
    log::event(level_, message_, log::FieldSpan(fields), target_);
    last_.clear();
}

void LogTally::stop() {
    stopped_ = true;
    wake_.notify();
}

void LogTally::note(SteadyTime::Point now, log::Fields fields) {
    flush(now);
    if (!opened_) {
        opened_ = now;
        log::event(level_, message_, fields, target_);
        return;
    }
    ++counted_;
    last_.clear();
    for (const auto& f : fields) last_.emplace_back(f.name, f.value);
    if (counted_ == 1) wake_.notify();
}

boost::asio::awaitable<void> LogTally::flushing(std::shared_ptr<LogTally> tally, SteadyTime time) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& t = *tally;
    for (;;) {
        while (!t.stopped_ && t.counted_ == 0) co_await t.wake_.wait();
        if (t.stopped_) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.opened_ + t.interval_ - time.now());
        if (left.count() > 0) {
            auto sleeping = time.sleep(left);
            auto stopping = t.wake_.wait();
            co_await (std::move(sleeping) || std::move(stopping));
        }
        if (t.stopped_) break;
        t.flush(time.now());
    }
    // What was counted is written at the stop, whether or not its interval is over.
    t.write_count();
}

}  // namespace orvane
