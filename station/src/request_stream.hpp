#pragma once
// The framing of admin streams on the mesh. Each request stream carries one request: a JSON head
// line, then the body until the client finishes; the answer comes back the same way (a JSON head
// line, then its body until the station finishes). The credential stream of an admin connection
// is read and written with the same line reader and writer.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "body_budget.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "member_credential.hpp"

namespace orvane::station {

// The most a line may grow to while its newline has not come.
inline constexpr std::size_t kLineLimit = 16'384;
// The most one read takes from the stream.
inline constexpr std::size_t kLineRead = 4'096;

// One line of `recv` (its newline removed); nothing when the stream ended before any byte came.
// Fails with "stream ended mid-line", "head too large" or the stream's error. `buffer` keeps what
// came after the newline for the caller, and, when the wait is cancelled, what came of the line.
boost::asio::awaitable<Result<std::optional<std::string>>> read_line(mesh::RecvStream& recv, std::string& buffer);

// `read_line` raced against `limit`: the same outcome, or TimedOut when the limit passed first
// (the bytes of an unfinished line stay in `buffer`). Which of the two is looked at first is
// chosen at random each time, so that neither starves the other.
struct TimedOut {};
using LineOrTimeout = std::variant<Result<std::optional<std::string>>, TimedOut>;
boost::asio::awaitable<LineOrTimeout> read_line_within(mesh::RecvStream& recv, std::string& buffer,
                                                       std::chrono::milliseconds limit);

// Writes `value` as compact JSON and one newline.
boost::asio::awaitable<Status> write_json_line(mesh::SendStream& send, const boost::json::value& value);

// An error answer: the head {"status", "headers": {"content-type": "application/json"}}, the body
// {"error": message} without a newline, then the end of the stream.
boost::asio::awaitable<Status> answer_error(mesh::SendStream& send, std::uint16_t status, std::string_view message);

// How long a request task waits, once its answer is finished, for the client's transport to take
// the rest of it: a dropped half discards what it has not sent yet.
inline constexpr std::chrono::milliseconds kAnswerTaken{30'000};

// When a request stream arrived and by which kind of path ("relay", "direct" or none).
struct RequestStart {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point instant;
    std::optional<std::string> path_kind;
};

// A request head as the dispatch reads it.
struct RequestHead {
    std::string method;  // upper-cased; "GET" when not given
    std::string path;    // empty when not given
    // The head as sent; an empty object when it is no object.
    boost::json::object head;
    // What came after the head's newline in the same reads: the body's first bytes.
    std::string body_start;
};

// Reads and parses the head of a request stream: "empty request" for a stream that ended before
// any byte, the line reader's and the JSON reader's errors otherwise.
boost::asio::awaitable<Result<RequestHead>> read_request_head(mesh::RecvStream& recv);

struct Dispatcher;

// Serves one request stream: reads its head, starts its span, dispatches it and records the span,
// logging INFO "request failed" when the head or the dispatch fails. The station's dispatcher
// comes from the cloud state's links (none: every request finds the application not started).
// Its body takes room in `bodies` (the connection's share of the station's budget) when given.
boost::asio::awaitable<void> mesh_request(mesh::BiStream stream, std::shared_ptr<SharedCloud> cloud, Member member,
                                          RequestStart start, std::shared_ptr<BodyBudget::Share> bodies = nullptr);
boost::asio::awaitable<void> mesh_request(mesh::BiStream stream, Dispatcher dispatcher, Member member,
                                          RequestStart start);

}  // namespace orvane::station
