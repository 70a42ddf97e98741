#include "transcript.hpp"

#include <fmt/format.h>

#include <chrono>

namespace orvane::transcript {

namespace chr = std::chrono;

std::string iso(std::int64_t ms) {
    chr::sys_time<chr::milliseconds> t{chr::milliseconds(ms)};
    auto day = chr::floor<chr::days>(t);
    chr::year_month_day ymd{day};
    chr::hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::optional<std::int64_t> parse_iso(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != '.' || s[23] != 'Z')
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2),
         msec = num(20, 3);
    if (!y || !mo || !d || !h || !mi || !sec || !msec) return std::nullopt;
    chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*mo)), chr::day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    auto t = chr::sys_days(ymd) + chr::hours(*h) + chr::minutes(*mi) + chr::seconds(*sec) + chr::milliseconds(*msec);
    return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace orvane::transcript
