#pragma once
// Calls of Slack's Web API: one method posted as form fields with a token, rate limits waited
// out, and an answer that Slack marks as failed turned into an error naming the method.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/backoff.hpp"
#include "base/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::chat::web_api {

// Form fields in the order they go on the wire.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The longest rate-limit wait a call makes: a longer retry-after fails the call at once.
inline constexpr std::chrono::seconds kLongestRateWait{60};

// How one call waits. Only tests change it.
struct CallTimes {
    // The limit of each request: connecting, sending and reading the answer.
    std::chrono::milliseconds request = std::chrono::seconds(30);
    // Sleeps out a rate limit; a steady timer when empty.
    Sleep sleep;
};

// Posts `method` to the Web API whose base address is ORVANE_SLACK_API (else TOVIK_SLACK_API,
// else Slack's own), read anew for every request; the transfer waits on the caller's loop, and a
// long answer is decoded on `pool`. Answers the whole JSON document when its "ok" is JSON true;
// otherwise the error "slack <method>: <error>".
// A 429 answer is sent again after its retry-after seconds, at most five times; a retry-after
// beyond `kLongestRateWait` fails at once with "slack <method>: ratelimited". Transport failures
// and bodies that are not JSON come back at once, their reason in the error's message. Nothing
// is logged.
boost::asio::awaitable<Result<boost::json::value>> call(boost::asio::thread_pool& pool, std::string method,
                                                        Fields fields, std::string token, CallTimes times = {});

// Takes an answer's body apart on the pool, keeping only what its caller needs: true for a JSON
// object whose "ok" is true, whose parts it kept; false for anything else, which the call then
// decodes whole to tell what went wrong. It keeps nothing when it answers false.
using Read = std::function<bool(std::string_view body)>;

// `call` for long answers of which little is kept (a page of "users.list"): the body goes to
// `read` on the pool instead of being decoded into a whole document. Rate limits, transport
// failures and Slack's failures as `call`; an answer of success that `read` refuses fails as
// "slack <method>: the answer could not be read".
boost::asio::awaitable<Status> call_read(boost::asio::thread_pool& pool, std::string method, Fields fields,
                                         std::string token, Read read, CallTimes times = {});

// A transfer of `what` that failed in the HTTP client, as callers show it: "<what>: timed out
// after 30 s" when the request's `limit` ran out, else "<what>: <the client's reason>"; the
// client's own error follows as the cause.
Error transfer_failure(std::string_view what, Error error, std::chrono::milliseconds limit);

// ---- The steps of a call, exposed for tests and benchmarks.

// The base address in use now.
std::string base_address();
// application/x-www-form-urlencoded, in the given order.
std::string form_encode(const Fields& fields);
// A file sent as a part of a multipart/form-data body.
struct FilePart {
    std::string bytes;
    std::string file_name;
    std::string content_type;
};
// multipart/form-data: the fields in order, then the file as the part "file"; `boundary` must
// appear nowhere in them. Quotes and line breaks in names are percent-escaped.
std::string multipart_encode(const Fields& fields, const FilePart& file, std::string_view boundary);
// The seconds a retry-after header asks for: an unsigned 64-bit decimal number (one leading
// "+" allowed) of visible ASCII; 1 when the header is missing or anything else.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);
// The result of a decoded answer for `method`: the document, or "slack <method>: <error>".
Result<boost::json::value> answer_of(std::string_view method, boost::json::value document);

}  // namespace orvane::chat::web_api
