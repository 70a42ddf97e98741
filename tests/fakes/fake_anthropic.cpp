#include "fake_anthropic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace orvane::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

std::atomic<unsigned> next_id{1};

std::string fresh(const char* prefix) { return prefix + std::to_string(next_id++); }

SseEvent event(const char* name, json::object data) {
    // "type" first, as the real stream writes it.
    json::object ordered;
    ordered.emplace("type", name);
    for (auto& [k, v] : data) ordered.emplace(k, v);
    return SseEvent{name, json::serialize(ordered)};
}

SseEvent message_start() {
    return event("message_start",
                 {{"message",
                   {{"id", fresh("msg_")},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", "claude-fake"},
                    {"content", json::array{}},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
}

std::vector<SseEvent> message_end(const char* stop_reason) {
    return {event("message_delta", {{"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", 10}}}}),
            event("message_stop", {})};
}

// The text cut in two at a character boundary near its middle.
std::pair<std::string, std::string> halves(const std::string& s) {
    std::size_t cut = s.size() / 2;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return {s.substr(0, cut), s.substr(cut)};
}

std::string text_of(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    if (!content.is_array()) return out;
    for (auto& part : content.get_array()) {
        if (!part.is_object()) continue;
        if (auto* t = part.get_object().if_contains("text"); t && t->is_string()) {
            if (!out.empty()) out += '\n';
            out += t->get_string();
        }
    }
    return out;
}

Call read_call(const http::request<http::string_body>& req) {
    Call c;
    c.path = std::string(req.target());
    c.api_key = std::string(req["x-api-key"]);
    c.body = req.body();
    boost::system::error_code ec;
    json::value v = json::parse(c.body, ec);
    if (ec || !v.is_object()) return c;
    auto& o = v.get_object();
    if (auto* m = o.if_contains("model"); m && m->is_string()) c.model = m->get_string();
    if (auto* s = o.if_contains("system")) c.system = text_of(*s);
    auto* messages = o.if_contains("messages");
    if (!messages || !messages->is_array()) return c;
    // The client may put system notes after the last user message; look for that message.
    const json::object* last_user = nullptr;
    for (auto& m : messages->get_array())
        if (m.is_object() && m.get_object().contains("role") && m.get_object().at("role") == "user")
            last_user = &m.get_object();
    if (!last_user) return c;
    auto* content = last_user->if_contains("content");
    if (!content) return c;
    if (content->is_string()) {
        c.last_text = content->get_string();
        return c;
    }
    if (!content->is_array()) return c;
    for (auto& part : content->get_array()) {
        if (!part.is_object()) continue;
        auto& p = part.get_object();
        auto* type = p.if_contains("type");
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            if (auto* t = p.if_contains("text"); t && t->is_string()) c.last_text = t->get_string();
        } else if (*type == "tool_result") {
            auto* inner = p.if_contains("content");
            c.tool_result = inner ? text_of(*inner) : std::string();
        }
    }
    return c;
}

std::string plain_answer(unsigned status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Fake\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

Reply Reply::text(const std::string& text) {
    Reply r;
    auto [a, b] = halves(text);
    r.events.push_back(message_start());
    r.events.push_back(event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (auto* piece : {&a, &b})
        if (!piece->empty())
            r.events.push_back(event("content_block_delta",
                                     {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", *piece}}}}));
    r.events.push_back(event("content_block_stop", {{"index", 0}}));
    for (auto& e : message_end("end_turn")) r.events.push_back(std::move(e));
    return r;
}

Reply Reply::tool_call(const std::string& name, const std::string& input_json) {
    Reply r;
    auto [a, b] = halves(input_json);
    r.events.push_back(message_start());
    r.events.push_back(event("content_block_start",
                             {{"index", 0},
                              {"content_block",
                               {{"type", "tool_use"}, {"id", fresh("toolu_")}, {"name", name}, {"input", json::object{}}}}}));
    for (auto* piece : {&a, &b})
        if (!piece->empty())
            r.events.push_back(event("content_block_delta",
                                     {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", *piece}}}}));
    r.events.push_back(event("content_block_stop", {{"index", 0}}));
    for (auto& e : message_end("tool_use")) r.events.push_back(std::move(e));
    return r;
}

Reply Reply::error(unsigned status, const std::string& type, const std::string& message) {
    Reply r;
    r.status = status;
    r.error_body = json::serialize(json::object{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
    return r;
}

Reply Reply::paced(std::chrono::milliseconds pause) && {
    for (auto& e : events) e.pause = pause;
    return std::move(*this);
}

struct FakeAnthropic::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Script script;
    mutable std::mutex mutex;
    std::vector<Call> seen;
    std::thread thread;

    static asio::awaitable<bool> send(tcp::socket& s, const std::string& bytes) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> serve(tcp::socket s) {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(256u << 20);
        auto [ec, n] = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto req = parser.release();
        std::string path(req.target());
        if (req.method() != http::verb::post || !path.starts_with("/v1/messages")) {
            co_await send(s, plain_answer(404, R"({"type":"error","error":{"type":"not_found_error","message":"no such path"}})"));
            co_return;
        }
        if (path.starts_with("/v1/messages/count_tokens")) {
            co_await send(s, plain_answer(200, R"({"input_tokens":10})"));
            co_return;
        }
        Call call = read_call(req);
        {
            std::lock_guard lock(mutex);
            seen.push_back(call);
        }
        Reply reply = script(call);
        if (reply.status != 200) {
            co_await send(s, plain_answer(reply.status, reply.error_body));
            co_return;
        }
        if (!co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                              "Connection: close\r\n\r\n"))
            co_return;
        for (auto& e : reply.events) {
            if (e.pause.count() > 0) {
                asio::steady_timer t(s.get_executor(), e.pause);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (!co_await send(s, "event: " + e.name + "\ndata: " + e.data + "\n\n")) co_return;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

FakeAnthropic::FakeAnthropic(Script script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeAnthropic::~FakeAnthropic() {
    impl_->io.stop();
    impl_->thread.join();
}

std::vector<Call> FakeAnthropic::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

}  // namespace orvane::fakes
