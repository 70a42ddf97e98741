#pragma once
// Reading the agent tools' JSON Lines transcripts one line at a time into a reused arena (their
// members are read leniently, with base/json_lenient.hpp). Only the transcript readers include this.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string_view>

namespace orvane::json_lines {

// Parses one line; each line's values live in an arena that starts on a buffer of the parser's
// own and is dropped with the line. A line that is not JSON (or not valid UTF-8) is passed over:
// whether it was taken is the result.
class LineParser {
public:
    template <class Take>
    bool parse(std::string_view line, Take&& take) {
        boost::json::monotonic_resource arena(buffer_.data(), buffer_.size());
        parser_.reset(&arena);
        boost::json::error_code ec;
        parser_.write(line.data(), line.size(), ec);
        if (ec) return false;
        boost::json::value v = parser_.release();
        take(v);
        return true;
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
