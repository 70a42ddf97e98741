#pragma once
// Outgoing HTTP requests through libcurl (HTTP/1.1 and HTTP/2, the system's trust store).
// `send` is the event loop's form: the loop drives the transfer on its own sockets and timers
// (libcurl's multi interface), so that a server that never answers holds no thread, only its
// deadline. `perform` blocks, for code that has no loop (a command's one request); its requests
// share one process-wide set of curl handles. Either way a request reuses a connection that an
// earlier one to the same server left open (keep-alive). libcurl is loaded by the first request,
// `send`'s on a thread of its own, so a station that makes none never maps it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace orvane::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // The limit of the whole request: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // The most a server may answer: a longer body (or a head past its own cap) ends the request
    // with "answer over <n> bytes" instead of growing memory for as long as the server writes.
    std::size_t answer_limit = kAnswerLimit;
    // When given: once it reads true the request gives up within about a second, failing with
    // "cancelled", so that an owner that stops need not wait out the whole time-out.
    const std::atomic<bool>* cancel = nullptr;
    // The streaming form, for bodies too large to hold: once the head of a final answer is in,
    // `on_head` gets its status and stated length (false ends the request, "refused"); each
    // piece of the body then goes to `on_piece` instead of the response's body (false ends the
    // request with a write error), and `answer_limit` does not apply.
    std::function<bool(unsigned status, std::optional<std::uint64_t> length)> on_head;
    std::function<bool(std::string_view piece)> on_piece;
    // When set: the connection must be made within this time, and `timeout` of zero means no
    // limit on the whole request.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // When set: a transfer that moves no byte for this long fails, tagged "stalled" (whole
    // seconds, at least one).
    std::optional<std::chrono::seconds> stall;
    static constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;
    static constexpr std::size_t kHeadLimit = 256 * 1024;
};

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;
    // Whether the protocol marked the body's end (a length, chunked coding's end, an HTTP/2
    // stream's end); an HTTP/1 body without either cannot be told from one cut short.
    bool end_marked = true;
    // "401 Unauthorized": the number and the standard reason phrase.
    std::string status_text() const;
    bool ok() const { return status >= 200 && status <= 299; }
};

// A transport failure ("error sending request for url (…)" caused by the client's reason); one
// that ran out of the request's time is tagged "timeout".
Result<Response> perform(const Request& request);

// `perform` on the caller's event loop, waiting on no thread: the same answers, limits and
// errors. `on_head` and `on_piece` run on the loop. A caller that gives up the wait (a stop)
// ends the transfer and leaves with the cancellation.
boost::asio::awaitable<Result<Response>> send(Request request);

// Whether `dir` holds certificates under their subject hashes ("<8 hex digits>.<n>"), as the
// system's certificate tool keeps them beside its bundle. The client then trusts that folder
// rather than the bundle: see `folder_trusted` in the source.
bool hashed_certificates(std::string_view dir);

}  // namespace orvane::http_client
