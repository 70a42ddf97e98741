#include "fake_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "loopback.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct FakeHttp::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handler handler;
    mutable std::mutex mutex;
    std::vector<Request> seen;
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket s) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                seen.push_back(req);
            }
            Answer a = handler(req);
            if (a.delay.count() > 0) {
                asio::steady_timer t(s.get_executor(), a.delay);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            a.response.version(req.version());
            a.response.keep_alive(req.keep_alive());
            a.response.prepare_payload();
            auto [wec, wn] = co_await http::async_write(s, a.response, asio::as_tuple(asio::use_awaitable));
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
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

}  // namespace orvane::fakes
