#include "fake_http.hpp"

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
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

#include "loopback.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(tcp::socket& s, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(s.get_executor(), d);
    co_await t.async_wait(use);
}

// Waits until `ready` answers true; false when the client went first.
asio::awaitable<bool> hold(tcp::socket& s, const std::function<bool()>& ready) {
    char scratch[512];
    while (!ready()) {
        asio::steady_timer tick(s.get_executor(), std::chrono::milliseconds(5));
        auto which = co_await (tick.async_wait(use) || s.async_read_some(asio::buffer(scratch), use));
        if (which.index() == 1) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> write_events(tcp::socket& s, const std::vector<Event>& events) {
    for (const auto& e : events) {
        co_await pause(s, e.pause);
        std::string text = "event: " + e.name + "\ndata: " + e.data + "\n\n";
        auto [ec, n] = co_await asio::async_write(s, http::make_chunk(asio::buffer(text)), use);
        if (ec) co_return false;
    }
    co_return true;
}

// The status and headers of `response` without its body.
http::response<http::empty_body> head_of(const Response& response) {
    http::response<http::empty_body> head{response.result(), response.version()};
    for (const auto& field : response) head.set(field.name_string(), field.value());
    return head;
}

asio::awaitable<void> stream(tcp::socket& s, const Response& response, const EventStream& body) {
    auto head = head_of(response);
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(s, sr, use);
    if (ec || !co_await write_events(s, body.events)) co_return;
    if (body.hold && !co_await hold(s, body.hold)) co_return;
    if (!co_await write_events(s, body.tail)) co_return;
    co_await asio::async_write(s, http::make_chunk_last(), use);
}

asio::awaitable<void> send_held(tcp::socket& s, const Response& response, const HeldBody& body) {
    auto head = head_of(response);
    head.content_length(body.bytes->size());
    head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(s, sr, use);
    if (ec) co_return;
    const std::size_t split = std::min(body.split, body.bytes->size());
    auto [first, sent] = co_await asio::async_write(s, asio::buffer(body.bytes->data(), split), use);
    if (first || (body.hold && !co_await hold(s, body.hold))) co_return;
    co_await asio::async_write(s, asio::buffer(body.bytes->data() + split, body.bytes->size() - split), use);
}

}  // namespace

struct FakeHttp::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    mutable std::mutex mutex;
    std::vector<Request> seen;
    std::size_t connections = 0;
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket s) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u << 20);
            auto [ec, n] = co_await http::async_read(s, buffer, parser, use);
            if (ec) break;
            Request req = parser.release();
            {
                std::lock_guard lock(mutex);
                seen.push_back(req);
            }
            Answer a = handler(req);
            co_await pause(s, a.delay);
            if (a.takeover) {
                co_await a.takeover(std::move(s), std::move(req));
                co_return;
            }
            a.response.version(req.version());
            if (a.stream) {
                co_await stream(s, a.response, *a.stream);
                break;
            }
            if (a.held) {
                co_await send_held(s, a.response, *a.held);
                break;
            }
            a.response.keep_alive(req.keep_alive());
            a.response.prepare_payload();
            auto [wec, wn] = co_await http::async_write(s, a.response, use);
            if (wec || !req.keep_alive()) break;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(use);
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

FakeHttp::FakeHttp(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    port_ = listen_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeHttp::~FakeHttp() {
    impl_->io.stop();
    impl_->thread.join();
}

std::vector<Request> FakeHttp::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t FakeHttp::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

Response FakeHttp::json(unsigned status, std::string body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "application/json");
    r.body() = std::move(body);
    return r;
}

Response FakeHttp::text(unsigned status, std::string body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "text/plain");
    r.body() = std::move(body);
    return r;
}

Response FakeHttp::events() {
    Response r{http::status::ok, 11};
    r.set(http::field::content_type, "text/event-stream");
    r.set(http::field::cache_control, "no-cache");
    return r;
}

}  // namespace orvane::fakes
