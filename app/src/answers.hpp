#pragma once
// The answers of the admin API and the station's other doors: the JSON answer, the error with an
// HTTP status, and the small text helpers every route shares.
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "handoff.hpp"

namespace orvane::answers {

// Compact JSON with the headers content-type "application/json", cache-control "no-store" and
// content-length, in that order. `status` is a fixed, valid HTTP status (100 to 999).
handoff::Response json_response(unsigned status, const boost::json::value& value);
// The same for a body already written as JSON text.
handoff::Response json_response(unsigned status, std::string text);

// A frame's bytes handed on without a copy.
using SharedText = std::shared_ptr<const std::string>;

// A body handed on frame by frame (an event stream, a relayed preview): `next` yields the next
// frame, nothing once the body has ended, or the error that cut it.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
    // The same with the frame's bytes shared rather than copied, for a writer that holds each
    // frame while it goes out: a source whose frames go to many bodies (the event streams) hands
    // every writer the one buffer, and counts it held until the writer drops it. By default, the
    // text `next` yields.
    virtual boost::asio::awaitable<Result<std::optional<SharedText>>> next_shared();
};

// One answer of the admin API: the status and the headers in order (a name may repeat), and
// either the whole body (`head.body()`) or, when `stream` is set, a body taken frame by frame.
struct Answer {
    Answer() = default;
    Answer(handoff::Response whole) : head(std::move(whole)) {}  // NOLINT: every whole answer is one
    Answer(handoff::Response h, std::shared_ptr<FrameSource> s) : head(std::move(h)), stream(std::move(s)) {}

    unsigned status() const { return head.result_int(); }

    handoff::Response head;
    std::shared_ptr<FrameSource> stream;
};

// The whole body of an answer: a stream is read to its end (an error when it breaks off).
boost::asio::awaitable<Result<std::string>> collect(Answer& answer);

// An admin failure with the HTTP status to answer it with. It travels inside an Error
// (`Error::detail_as`); the error's message is what the client is shown, without the status.
struct HttpError : ErrorDetail {
    explicit HttpError(std::uint16_t s) : status(s) {}
    std::uint16_t status;
};

// An Error holding an HttpError with a copy of the message.
Error http_error(std::uint16_t status, std::string message);
// A 400 whose message is the outermost message of an error another component returned for what
// the client sent.
Error bad_request_from(const Error& error);
// The HTTP status an error is answered with: its HttpError's, else 500.
std::uint16_t status_of(const Error& error);

// The JSON text of an object: `members` and, last, `key` whose value is `text`, JSON already written.
// The same bytes as the whole object written by `json_response`.
std::string object_with_text(const boost::json::object& members, std::string_view key, std::string text);

// A secret as the overview shows it, counted in characters: the empty text stays empty, fewer
// than 20 characters become "••••", a longer text its first five characters, "…" and its last four.
std::string mask(std::string_view text);

// The model text a widget's saved state names: its "modelContent" (a string as it is, any other
// non-null value as compact JSON), at most 4,000 characters; none when absent or null.
std::optional<std::string> widget_model(const boost::json::value& state);

}  // namespace orvane::answers
