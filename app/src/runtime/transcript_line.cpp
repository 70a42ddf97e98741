#include "runtime/transcript_line.hpp"

#include "base/clock.hpp"
#include "base/json_lenient.hpp"

namespace orvane::runtime {

std::optional<std::int64_t> line_time(const boost::json::value& line) {
    auto ts = json::lenient::text_at(line, "timestamp");
    return ts ? clock::parse_iso(*ts) : std::nullopt;
}

}  // namespace orvane::runtime
