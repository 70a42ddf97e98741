#include "base/clock.hpp"

#include <fmt/format.h>

#include <chrono>

namespace orvane::clock {

std::int64_t now_ms() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<seconds>(since).count() * 1000 +
           duration_cast<nanoseconds>(since % seconds(1)).count() / 1'000'000;
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A decimal integer with an optional leading sign filling the whole field.
std::optional<std::int64_t> field(std::string_view s, std::size_t at, std::size_t len) {
    if (s.size() < at + len) return std::nullopt;
    std::string_view f = s.substr(at, len);
    std::size_t i = 0;
    bool negative = false;
    if (f[0] == '+' || f[0] == '-') {
        negative = f[0] == '-';
        i = 1;
    }
    if (i == f.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        v = v * 10 + (f[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::string iso(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, kDayMs);
    // The remainder, not ms - days * kDayMs, which overflows for the lowest values.
    const std::int64_t of_day = ms % kDayMs < 0 ? ms % kDayMs + kDayMs : ms % kDayMs;
    // Days since 1970-01-01 to a civil date, in 400-year eras of 146,097 days starting 0000-03-01.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, of_day / 3'600'000,
                       of_day / 60'000 % 60, of_day / 1'000 % 60, of_day % 1'000);
}

std::optional<std::int64_t> parse_iso(std::string_view s) {
    auto year = field(s, 0, 4), month = field(s, 5, 2), day = field(s, 8, 2), hours = field(s, 11, 2),
         minutes = field(s, 14, 2), seconds = field(s, 17, 2);
    if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
    std::int64_t millis = 0;
    if (s.size() > 19 && s[19] == '.') {
        int taken = 0;
        for (std::size_t i = 20; i < s.size() && taken < 3 && s[i] >= '0' && s[i] <= '9'; ++i, ++taken)
            millis = millis * 10 + (s[i] - '0');
        for (; taken < 3; ++taken) millis *= 10;
    }
    // Fields out of range carry over (day 30 of February is in March); divisions truncate.
    const std::int64_t y = *month <= 2 ? *year - 1 : *year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = *month < 3 ? *month + 9 : *month - 3;
    const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146'097 + doe - 719'468;
    return (days * 86'400 + *hours * 3'600 + *minutes * 60 + *seconds) * 1'000 + millis;
}

}  // namespace orvane::clock
