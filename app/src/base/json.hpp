#pragma once
// JSON reading and writing on Boost.JSON values.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::json {

// Strict JSON: one value, nesting at most 127 levels; errors end with "at line L column C".
Result<boost::json::value> parse(std::string_view text);

// Compact text.
std::string write(const boost::json::value& v);
// Two spaces a level, a member a line, empty containers as {} and [].
std::string write_pretty(const boost::json::value& v);

// Appends a JSON string with the escapes of our writer.
void append_string(std::string& out, std::string_view s);
// Appends a double in the shortest form that reads back the same, always with a fraction or an
// exponent (30 is "30.0"); non-finite values are null.
void append_double(std::string& out, double d);

}  // namespace orvane::json
