#include "answers.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "unicode.hpp"

namespace orvane::answers {

namespace http = boost::beast::http;

handoff::Response json_response(unsigned status, const boost::json::value& value) {
    return json_response(status, json::write(value));
}

handoff::Response json_response(unsigned status, std::string text) {
    handoff::Response res{static_cast<http::status>(status), 11};
    res.body() = std::move(text);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.content_length(res.body().size());
    return res;
}

boost::asio::awaitable<Result<std::optional<SharedText>>> FrameSource::next_shared() {
    auto frame = co_await next();
    if (!frame) co_return fail(std::move(frame.error()));
    if (!*frame) co_return std::optional<SharedText>();
    co_return std::optional<SharedText>(std::make_shared<const std::string>(std::move(**frame)));
}

boost::asio::awaitable<Result<std::string>> collect(Answer& answer) {
    if (!answer.stream) co_return std::move(answer.head.body());
    std::string body = std::move(answer.head.body());
    for (;;) {
        auto frame = co_await answer.stream->next();
        if (!frame) co_return fail(std::move(frame.error()));
        if (!*frame) break;
        body += **frame;
    }
    answer.stream.reset();
    co_return body;
}

Error http_error(std::uint16_t status, std::string message) {
    Error e(std::move(message));
    e.with_detail(std::make_shared<const HttpError>(status));
    return e;
}

Error bad_request_from(const Error& error) { return http_error(400, error.message()); }

std::uint16_t status_of(const Error& error) {
    const auto* http = error.detail_as<HttpError>();
    return http ? http->status : 500;
}

std::string object_with_text(const boost::json::object& members, std::string_view key, std::string text) {
    std::string head = json::write(members);
    head.pop_back();
    if (!members.empty()) head += ',';
    json::append_string(head, key);
    head += ':';
    // Put in front of the text in its own buffer: the text is often an overview of some hundred
    // kilobytes, which a copy would write into fresh pages.
    text.insert(0, head);
    text += '}';
    return text;
}

std::string mask(std::string_view text) {
    if (text.empty()) return {};
    // Short secrets would show most of themselves through the five and four characters kept.
    constexpr std::size_t kShortest = 20;
    const std::size_t count = utf8::count_chars(text);
    if (count < kShortest) return "••••";
    std::string_view head = utf8::first_chars(text, 5);
    // The last four characters: step back over four lead bytes.
    std::size_t start = text.size();
    for (int seen = 0; seen < 4 && start > 0;) {
        --start;
        if (!unicode::continuation(static_cast<unsigned char>(text[start]))) ++seen;
    }
    std::string out(head);
    out += "…";
    out += text.substr(start);
    return out;
}

std::optional<std::string> widget_model(const boost::json::value& state) {
    const auto* object = state.if_object();
    if (!object) return std::nullopt;
    const auto* model = object->if_contains("modelContent");
    if (!model || model->is_null()) return std::nullopt;
    std::string text = model->is_string() ? std::string(model->get_string()) : json::write(*model);
    return std::string(utf8::first_chars(text, 4000));
}

}  // namespace orvane::answers
