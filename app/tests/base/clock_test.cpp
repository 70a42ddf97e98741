// The station's timestamp text, written and read back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>

#include "base/clock.hpp"

namespace orvane::clock {
namespace {

TEST(Timestamps, IsoWritesEveryValue) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
        {INT64_MAX, "292278994-08-17T07:12:55.807Z"},
        {INT64_MIN, "-292275055-05-16T16:47:04.192Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso(c.ms), c.text) << c.ms;
}

TEST(Timestamps, ParseIsoIsLenient) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
        {"2023-11-14T22:13:20Z", 1'700'000'000'000},
        {"2023-11-14T22:13:20+02:00", 1'700'000'000'000},
        {"2023-11-14T22:13:20.5Z", 1'700'000'000'500},
        {"2023-11-14T22:13:20.05Z", 1'700'000'000'050},
        {"2023-11-14T22:13:20.123456Z", 1'700'000'000'123},
        {"2023-11-14T22:13:20.Z", 1'700'000'000'000},
        {"2023-11-14T22:13:20", 1'700'000'000'000},
        // The separators are not looked at.
        {"2023/11/14 22-13-20", 1'700'000'000'000},
        // Fields carry over instead of being refused.
        {"2024-02-30T00:00:00Z", 1'709'251'200'000},
        {"2023-11-14T24:00:00Z", 1'700'006'400'000},
        {"2023-11-14T22:13:-1Z", 1'699'999'979'000},
        {"2023-11-14T22:13:+5Z", 1'699'999'985'000},
        {"0000-01-01T00:00:00.000Z", -62'167'219'200'000},
        {"2023-11-14T22:13", std::nullopt},
        {"2023-11-14T22:13:2", std::nullopt},
        {"2023-11-14", std::nullopt},
        {"", std::nullopt},
        {"2023-11-14T22:13: 0Z", std::nullopt},
        {"2023-11-14T22:13:2xZ", std::nullopt},
        {"2023-1é-14T22:13:20Z", std::nullopt},
        {"20x3-11-14T22:13:20Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso(c.text), c.ms) << c.text;
}

TEST(Timestamps, RoundTripOverYearsZeroToNineThousandNineHundredNinetyNine) {
    namespace chr = std::chrono;
    const std::int64_t first = -62'167'219'200'000;  // 0000-01-01
    const std::int64_t end = 253'402'300'800'000;    // 10000-01-01
    // A stride that is no whole number of days, seconds or milliseconds lands on every part.
    for (std::int64_t ms = first; ms < end; ms += 86'400'000LL * 997 + 3'723'457) {
        std::string text = iso(ms);
        ASSERT_EQ(parse_iso(text), ms) << text;
        // The calendar agrees with the standard library's.
        chr::sys_time<chr::milliseconds> t{chr::milliseconds(ms)};
        chr::year_month_day ymd{chr::floor<chr::days>(t)};
        ASSERT_EQ(text.substr(0, 10), fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
    }
}

}  // namespace
}  // namespace orvane::clock
