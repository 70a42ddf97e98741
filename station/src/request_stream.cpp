#include "request_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "mesh_dispatch.hpp"
#include "unicode.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Takes the line up to the first newline at or after `from` out of the buffer; nothing when none.
std::optional<std::string> take_line(std::string& buffer, std::size_t from) {
    const auto nl = buffer.find('\n', from);
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    return line;
}

// Upper-cased in full (one character may become several: "ß" gives "SS").
std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) unicode::append_upper(out, unicode::next(text, i));
    return out;
}

bool coin() {
    unsigned char b = 0;
    (void)random::bytes(&b, 1);
    return (b & 1) != 0;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> read_line(mesh::RecvStream& recv, std::string& buffer) {
    if (auto line = take_line(buffer, 0)) co_return line;
    std::array<char, kLineRead> area;
    for (;;) {
        auto got = co_await recv.read(area);
        auto n = CO_TRY(std::move(got));
        if (n == 0) {
            if (!buffer.empty()) co_return fail("stream ended mid-line");
            co_return std::nullopt;
        }
        const std::size_t searched = buffer.size();
        buffer.append(area.data(), n);
        if (auto line = take_line(buffer, searched)) co_return line;
        // Only while no newline came: a line whose newline arrives in the read that passes the
        // limit is taken.
        if (buffer.size() > kLineLimit) co_return fail("head too large");
    }
}

asio::awaitable<LineOrTimeout> read_line_within(mesh::RecvStream& recv, std::string& buffer,
                                                std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (coin()) {
        auto r = co_await (read_line(recv, buffer) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return TimedOut{};
        co_return std::move(std::get<0>(r));
    }
    auto r = co_await (timer.async_wait(asio::use_awaitable) || read_line(recv, buffer));
    if (r.index() == 0) co_return TimedOut{};
    co_return std::move(std::get<1>(r));
}

asio::awaitable<Status> write_json_line(mesh::SendStream& send, const bj::value& value) {
    std::string text;
    text.reserve(128);
    text = json::write(value);
    text.push_back('\n');
    co_return co_await send.write_all(text);
}

asio::awaitable<Status> answer_error(mesh::SendStream& send, std::uint16_t status, std::string_view message) {
    bj::object head;
    head["status"] = status;
    head["headers"] = bj::object{{"content-type", "application/json"}};
    if (auto w = co_await write_json_line(send, head); !w) co_return w;
    bj::object body;
    body["error"] = message;
    if (auto w = co_await send.write_all(json::write(body)); !w) co_return w;
    co_return send.finish();
}

asio::awaitable<Result<RequestHead>> read_request_head(mesh::RecvStream& recv) {
    RequestHead out;
    auto got = co_await read_line(recv, out.body_start);
    auto line = CO_TRY(std::move(got));
    if (!line) co_return fail("empty request");
    auto head = CO_TRY(json::parse(*line));
    if (auto* o = head.if_object()) out.head = std::move(*o);
    const auto* method = out.head.if_contains("method");
    out.method = upper(method && method->is_string() ? std::string_view(method->get_string()) : "GET");
    if (const auto* path = out.head.if_contains("path"); path && path->is_string()) out.path = path->get_string();
    co_return out;
}

asio::awaitable<void> mesh_request(mesh::BiStream stream, std::shared_ptr<SharedCloud> cloud, Member member,
                                   RequestStart start, std::shared_ptr<BodyBudget::Share> bodies) {
    Dispatcher dispatcher;
    if (cloud) dispatcher = station_dispatcher(cloud->links());
    dispatcher.bodies = std::move(bodies);
    co_await mesh_request(std::move(stream), std::move(dispatcher), std::move(member), std::move(start));
}

asio::awaitable<void> mesh_request(mesh::BiStream stream, Dispatcher dispatcher, Member member, RequestStart start) {
    auto head = co_await read_request_head(stream.recv);
    if (!head) {
        // Errors of the head make no span.
        log::info("request failed", {{"error", head.error().full()}});
        co_return;
    }
    RequestSpan span;
    const auto* headers = head->head.if_contains("headers");
    const auto* traceparent = headers && headers->is_object() ? headers->get_object().if_contains("traceparent") : nullptr;
    auto handed_on = start_request_span(span, traceparent, head->method, head->path, start.path_kind, start.wall,
                                        start.instant, dispatcher.traces);
    AnswerFacts facts;
    // Named: see base/gcc12_await.hpp.
    auto dispatching = mesh_dispatch(dispatcher, *head, std::move(handed_on), member, stream, facts, span);
    const Status served = co_await std::move(dispatching);
    record_request_span(span, facts, false, served ? nullptr : &served.error());
    if (!served) {
        log::info("request failed", {{"error", served.error().full()}});
        co_return;
    }
    // A client that stopped reading or went away only ends the wait; the answer was finished.
    asio::steady_timer limit(co_await asio::this_coro::executor, kAnswerTaken);
    (void)co_await (stream.send.received() || limit.async_wait(asio::use_awaitable));
}

}  // namespace orvane::station
