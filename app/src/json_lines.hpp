#pragma once
// Reading the agent tools' JSON Lines transcripts leniently: one line at a time into a reused
// arena, and members looked up without failing when a value has another shape. Only the
// transcript readers include this.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "base/json_lenient.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::json_lines {

// The member of an object; none for a missing key or a value that is not an object.
using json::lenient::member;

inline std::optional<std::string_view> text_at(const boost::json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (m && m->is_string()) return std::string_view(m->get_string());
    return std::nullopt;
}

inline std::optional<std::string> owned_text_at(const boost::json::value& v, std::string_view key) {
    auto t = text_at(v, key);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

inline bool true_at(const boost::json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m && m->is_bool() && m->get_bool();
}

// Parses one line; each line's values live in an arena that starts on a buffer of the parser's
// own and is dropped with the line. A line that is not JSON is passed over.
class LineParser {
public:
    template <class Take>
    void parse(std::string_view line, Take&& take) {
        boost::json::monotonic_resource arena(buffer_.data(), buffer_.size());
        parser_.reset(&arena);
        boost::json::error_code ec;
        parser_.write(line.data(), line.size(), ec);
        if (ec) return;
        boost::json::value v = parser_.release();
        take(v);
    }

private:
    static boost::json::parse_options options() {
        boost::json::parse_options o;
        o.max_depth = 127;
        return o;
    }

    boost::json::parser parser_{boost::json::storage_ptr(), options()};
    std::array<unsigned char, 16384> buffer_{};
};

}  // namespace orvane::json_lines
