#include "fake_responses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "loopback.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<unsigned> next_reply{1};

json::object created(const std::string& id) {
    return {{"type", "response.created"}, {"response", {{"id", id}}}};
}

json::object completed(const std::string& id) {
    return {{"type", "response.completed"},
            {"response",
             {{"id", id},
              {"usage",
               {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 2},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 12}}}}}};
}

json::object message_done(const std::string& msg, const std::string& text) {
    return {{"type", "response.output_item.done"},
            {"output_index", 0},
            {"item",
             {{"type", "message"},
              {"id", msg},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", json::array{{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}}}}}}};
}

// The opening of a streamed message: its item and the text pieces.
std::vector<json::object> message_start(const std::string& resp, const std::string& msg,
                                        const std::vector<std::string>& pieces) {
    std::vector<json::object> ev{created(resp),
                                 {{"type", "response.output_item.added"},
                                  {"output_index", 0},
                                  {"item",
                                   {{"type", "message"},
                                    {"id", msg},
                                    {"role", "assistant"},
                                    {"status", "in_progress"},
                                    {"content", json::array{}}}}}};
    for (const auto& p : pieces)
        ev.push_back({{"type", "response.output_text.delta"},
                      {"item_id", msg},
                      {"output_index", 0},
                      {"content_index", 0},
                      {"delta", p}});
    return ev;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

std::string sse_chunk(const json::object& event) {
    std::string body = "event: ";
    body += event.at("type").as_string();
    body += "\ndata: ";
    body += json::serialize(event);
    body += "\n\n";
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size, static_cast<std::size_t>(n)) + body + "\r\n";
}

}  // namespace

ModelReply ModelReply::text(std::vector<std::string> pieces) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n), msg = "msg_" + std::to_string(n);
    ModelReply r;
    r.events = message_start(resp, msg, pieces);
    r.events.push_back(message_done(msg, joined(pieces)));
    r.events.push_back(completed(resp));
    return r;
}

ModelReply ModelReply::call(std::string name, std::string ns, const json::object& arguments) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n);
    json::object item{{"type", "function_call"},
                      {"id", "fc_" + std::to_string(n)},
                      {"call_id", "call_" + std::to_string(n)},
                      {"name", name},
                      {"arguments", json::serialize(arguments)},
                      {"status", "completed"}};
    if (!ns.empty()) item["namespace"] = ns;
    ModelReply r;
    r.events = {created(resp), {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", std::move(item)}},
                completed(resp)};
    return r;
}

ModelReply ModelReply::hanging(std::vector<std::string> pieces) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n), msg = "msg_" + std::to_string(n);
    ModelReply r;
    r.events = message_start(resp, msg, pieces);
    r.hold = true;
    r.tail = {message_done(msg, joined(pieces)), completed(resp)};
    return r;
}

struct FakeResponses::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::deque<ModelReply> script;
    std::vector<json::value> bodies;
    std::vector<std::string> others;
    // Holds are served in order: the n-th hold goes on once `releases` reaches n.
    std::size_t holds = 0;
    std::size_t releases = 0;

    ModelReply next(json::value body) {
        std::lock_guard lock(mutex);
        bodies.push_back(std::move(body));
        arrived.notify_all();
        if (script.empty()) return ModelReply::text({"ok"});
        ModelReply r = std::move(script.front());
        script.pop_front();
        return r;
    }

    // Waits for the stream's release; false when the client went first.
    asio::awaitable<bool> hold(tcp::socket& s) {
        std::size_t ticket;
        {
            std::lock_guard lock(mutex);
            ticket = ++holds;
        }
        char scratch[512];
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (releases >= ticket) co_return true;
            }
            asio::steady_timer tick(s.get_executor(), std::chrono::milliseconds(5));
            auto which = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   s.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)));
            if (which.index() == 1) co_return false;
        }
    }

    asio::awaitable<void> stream(tcp::socket& s, ModelReply reply) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n";
        for (const auto& e : reply.events) head += sse_chunk(e);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (reply.hold && !co_await hold(s)) co_return;
        std::string rest;
        for (const auto& e : reply.tail) rest += sse_chunk(e);
        rest += "0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> plain(tcp::socket& s, unsigned status, std::string body) {
        std::string out = "HTTP/1.1 " + std::to_string(status) +
                          " Fake\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> serve(tcp::socket s) {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(256u << 20);
        auto [ec, n] = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto& req = parser.get();
        std::string target(req.target());
        if (req.method() != http::verb::post || !target.ends_with("/responses")) {
            {
                std::lock_guard lock(mutex);
                others.push_back(std::string(req.method_string()) + " " + target);
            }
            co_await plain(s, 404, R"({"error":{"message":"not here","type":"invalid_request_error"}})");
            co_return;
        }
        boost::system::error_code jec;
        json::value body = json::parse(req.body(), jec);
        ModelReply reply = next(jec ? json::value(req.body()) : std::move(body));
        if (reply.status != 200) {
            co_await plain(s, reply.status, R"({"error":{"message":"scripted failure","type":"server_error"}})");
            co_return;
        }
        co_await stream(s, std::move(reply));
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

FakeResponses::FakeResponses() : impl_(std::make_shared<Impl>()) {
    port_ = listen_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeResponses::~FakeResponses() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeResponses::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeResponses::push(ModelReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(reply));
}

void FakeResponses::release() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
}

std::vector<json::value> FakeResponses::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bodies;
}

bool FakeResponses::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->bodies.size() >= count; });
}

std::vector<std::string> FakeResponses::other_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->others;
}

std::vector<std::string> user_texts(const json::value& body) {
    std::vector<std::string> out;
    const auto* obj = body.if_object();
    const json::value* input = obj ? obj->if_contains("input") : nullptr;
    if (!input || !input->is_array()) return out;
    for (const auto& item : input->get_array()) {
        const auto* o = item.if_object();
        if (!o) continue;
        const auto* role = o->if_contains("role");
        const auto* content = o->if_contains("content");
        if (!role || !role->is_string() || role->get_string() != "user" || !content || !content->is_array()) continue;
        for (const auto& part : content->get_array()) {
            const auto* p = part.if_object();
            if (!p) continue;
            const auto* type = p->if_contains("type");
            const auto* text = p->if_contains("text");
            if (type && type->is_string() && type->get_string() == "input_text" && text && text->is_string())
                out.emplace_back(text->get_string());
        }
    }
    return out;
}

}  // namespace orvane::fakes
