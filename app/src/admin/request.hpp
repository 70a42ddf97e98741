#pragma once
// An admin request as the routes read it: its method, path, query and headers (`Asked`), its
// JSON body (`Input`), and the readers of query numbers and flags that every route shares; and
// the answers (answers.hpp) by the names the routes answer with.
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "base/error.hpp"
#include "handoff.hpp"

namespace orvane::admin {

using answers::Answer;
using answers::bad_request_from;
using answers::collect;
using answers::FrameSource;
using answers::http_error;
using answers::HttpError;
using answers::json_response;
using answers::mask;
using answers::object_with_text;
using answers::SharedText;
using answers::status_of;
using answers::widget_model;

struct Asked {
    // As the request names it, upper case ("GET", "POST", ...).
    std::string method;
    // The path below "/admin/api" ("/sessions"), undecoded, never with the query.
    std::string path;
    // The query's pairs, decoded (percent::query_pairs).
    std::vector<std::pair<std::string, std::string>> query;
    // "?" and the raw query; empty when the request has none.
    std::string search;
    // Every header as (name, value) in the request's order; a value with a byte that is not
    // visible ASCII or tab is emptied.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first query value of exactly that name.
    std::optional<std::string> param(std::string_view name) const;
    // Every query value of exactly that name, in order.
    std::vector<std::string> params(std::string_view name) const;
    // The first value of a header, its name compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The Asked of a request whose path lies under "/admin/api".
Asked asked_of(const handoff::Request& request);

// Visible ASCII (32 to 126) or tab throughout.
bool visible_ascii(std::string_view text);

// A request's JSON object body. Keys keep their order.
class Input {
public:
    Input() = default;
    explicit Input(boost::json::object object) : object_(std::move(object)) {}

    // The value, or null when absent.
    const boost::json::value* get(std::string_view key) const { return object_.if_contains(key); }
    // The value when it is a JSON string.
    std::optional<std::string> str(std::string_view key) const;
    // The value when it is a non-empty JSON string.
    std::optional<std::string> nonempty(std::string_view key) const;
    // A string as it is, another non-null value as compact JSON, null or absent as "".
    std::string text(std::string_view key) const;
    // A field that may be left, cleared or set: absent → nothing (leave as it is); null → an
    // empty optional inside (clear); a string → its text; another value → its compact JSON.
    std::optional<std::optional<std::string>> three_way(std::string_view key) const;

    const boost::json::object& object() const { return object_; }

private:
    boost::json::object object_;
};

// The largest JSON body a route reads.
inline constexpr std::size_t kInputLimit = 1'000'000;

// Reads a JSON object body: over the limit a 413 "request too large", unparsable a 400 "invalid
// JSON"; empty, or a JSON value that is not an object, reads as {}.
Result<Input> read_input(std::string_view body);

// Query readers. count: an unsigned decimal (a leading "+" allowed) clamped to 1..1000, 200 when
// missing or not a number. position: an unsigned decimal, 0 when missing or not a number.
// number: a decimal floating-point number truncated toward zero into 64 bits (saturating), none
// when missing or not a number. flag: true only for exactly "1".
// A decimal floating-point number as the whole text (no blanks, no hexadecimal form); none
// otherwise. Infinities and NaN read as they are written.
std::optional<double> decimal_of(std::string_view text);
std::uint64_t count_param(const Asked& asked, std::string_view name);
std::uint64_t position_param(const Asked& asked, std::string_view name);
std::optional<std::int64_t> number_param(const Asked& asked, std::string_view name);
bool flag_param(const Asked& asked, std::string_view name);

}  // namespace orvane::admin
