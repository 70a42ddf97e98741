#pragma once
// Calls of Slack's Web API: one method posted as form fields with a token, rate limits waited
// out, and an answer that Slack marks as failed turned into an error naming the method.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::chat::slack {

// Form fields in the order they go on the wire.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Posts `method` to the Web API whose base address is ORVANE_SLACK_API (else TOVIK_SLACK_API,
// else Slack's own), read anew for every request; the transfer runs on `pool`. Answers the whole
// JSON document when its "ok" is JSON true; otherwise the error "slack <method>: <error>".
// A 429 answer is sent again after its retry-after seconds, at most five times; transport
// failures and bodies that are not JSON come back at once. Nothing is logged.
boost::asio::awaitable<Result<boost::json::value>> web_api(boost::asio::thread_pool& pool, std::string method,
                                                           Fields fields, std::string token);

// ---- Parts of a call, exposed for tests and benchmarks.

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
// That many seconds as a wait, saturating where the clock's duration type would overflow.
std::chrono::steady_clock::duration wait_of(std::uint64_t seconds);
// The result of a decoded answer for `method`: the document, or "slack <method>: <error>".
Result<boost::json::value> answer_of(std::string_view method, boost::json::value document);

}  // namespace orvane::chat::slack
