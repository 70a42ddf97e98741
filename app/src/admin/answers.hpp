#pragma once
// The JSON answer every admin and door route sends.
#include <boost/json/value.hpp>

#include "handoff.hpp"

namespace orvane::admin {

// Compact JSON with the headers content-type "application/json", cache-control "no-store" and
// content-length, in that order. `status` is a fixed, valid HTTP status (100 to 999).
handoff::Response json_response(unsigned status, const boost::json::value& value);
// The same for a body already written as JSON text.
handoff::Response json_response(unsigned status, std::string text);

}  // namespace orvane::admin
