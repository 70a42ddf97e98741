#pragma once
// The hub's part of the hand-over to the next binary: the drivers' own records and the handed
// sessions.
#include <boost/json/value.hpp>

#include <map>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/session.hpp"

namespace orvane::json {
class Reader;
}

namespace orvane::hub {

struct HandedHub {
    std::vector<session::HandedSession> sessions;
    // The record of each driver that hands state over, under its runtime.
    std::map<RuntimeKind, boost::json::value> drivers;

    // {"drivers": {...}, "sessions": [...]}, in that order.
    boost::json::value to_json() const;
    // An object (missing keys read as empty) or an array of the fields in order; anything else is
    // refused naming "struct HandedHub".
    static Result<HandedHub> read(json::Reader& r);
    static Result<HandedHub> from_text(std::string_view text);
};

}  // namespace orvane::hub
