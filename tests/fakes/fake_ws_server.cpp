#include "fake_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

#include "loopback.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using asio::ip::tcp;

namespace {
constexpr auto ws_server_tuple = asio::as_tuple(asio::use_awaitable);
}

struct FakeWsServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    unsigned refuse = 0;
    std::string protocol;
    bool hold = false;
    std::size_t openings = 0;
    std::size_t sent = 0;
    std::optional<Opening> opening;
    std::vector<Message> messages;
    std::optional<std::pair<std::uint16_t, std::string>> close;
    bool ended = false;

    // Only the server's thread touches these.
    std::shared_ptr<bws::stream<tcp::socket>> ws;
    asio::steady_timer release{io, asio::steady_timer::time_point::max()};
    // The upgrade's answer is written: the client may have it before the accept has ended, and
    // the WebSocket takes no write before then.
    bool accepted = false;
    asio::steady_timer accepting{io, asio::steady_timer::time_point::max()};

    // The WebSocket once its accept has ended; none when there is no connection.
    asio::awaitable<std::shared_ptr<bws::stream<tcp::socket>>> open_ws() {
        if (!ws) co_return nullptr;
        if (!accepted) (void)co_await accepting.async_wait(ws_server_tuple);
        co_return accepted ? ws : nullptr;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(ws_server_tuple);
            if (ec) co_return;
            co_await serve(std::move(socket));
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(socket, buffer, req, ws_server_tuple);
        (void)n;
        if (ec) co_return;
        unsigned refusal;
        std::string chosen;
        bool held;
        {
            std::lock_guard lock(mu);
            ++openings;
            Opening o;
            o.target = std::string(req.target());
            for (const auto& f : req) {
                std::string name(f.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                o.headers.emplace_back(name, std::string(f.value()));
            }
            opening = std::move(o);
            refusal = refuse;
            chosen = protocol;
            held = hold;
            ended = false;
            close.reset();
        }
        if (refusal != 0) {
            http::response<http::string_body> res{static_cast<http::status>(refusal), 11};
            res.set(http::field::location, "/elsewhere");
            res.body() = "no";
            res.prepare_payload();
            (void)co_await http::async_write(socket, res, ws_server_tuple);
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        accepted = false;
        accepting.expires_at(asio::steady_timer::time_point::max());
        ws = std::make_shared<bws::stream<tcp::socket>>(std::move(socket));
        ws->read_message_max(64u << 20);
        ws->set_option(bws::stream_base::decorator([chosen](bws::response_type& r) {
            if (!chosen.empty()) r.set(http::field::sec_websocket_protocol, chosen);
        }));
        auto [aec] = co_await ws->async_accept(req, ws_server_tuple);
        if (aec) {
            accepting.cancel();
            co_return;
        }
        accepted = true;
        accepting.cancel();
        if (held) (void)co_await release.async_wait(ws_server_tuple);
        auto mine = ws;
        for (;;) {
            beast::flat_buffer in;
            auto [rec, rn] = co_await mine->async_read(in, ws_server_tuple);
            (void)rn;
            std::lock_guard lock(mu);
            if (rec) {
                if (rec == bws::error::closed)
                    close = std::pair{static_cast<std::uint16_t>(mine->reason().code),
                                      std::string(mine->reason().reason.data(), mine->reason().reason.size())};
                ended = true;
                break;
            }
            messages.push_back(Message{mine->got_text(), beast::buffers_to_string(in.data())});
        }
    }

    // Runs `f` on the server's thread.
    template <class F>
    void on_thread(F f) {
        asio::co_spawn(io, std::move(f), asio::detached);
    }
};

FakeWsServer::FakeWsServer() : impl_(std::make_unique<Impl>()) {
    impl_->port = listen_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeWsServer::~FakeWsServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }

void FakeWsServer::refuse_with(unsigned status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse = status;
}
void FakeWsServer::choose_protocol(std::string protocol) {
    std::lock_guard lock(impl_->mu);
    impl_->protocol = std::move(protocol);
}
void FakeWsServer::hold_reads() {
    std::lock_guard lock(impl_->mu);
    impl_->hold = true;
}
void FakeWsServer::release_reads() {
    asio::post(impl_->io, [impl = impl_.get()] { impl->release.cancel(); });
}

void FakeWsServer::send_text(std::string text) {
    impl_->on_thread([impl = impl_.get(), text = std::move(text)]() -> asio::awaitable<void> {
        auto ws = co_await impl->open_ws();
        if (!ws) co_return;
        ws->text(true);
        (void)co_await ws->async_write(asio::buffer(text), ws_server_tuple);
        std::lock_guard lock(impl->mu);
        ++impl->sent;
    });
}
void FakeWsServer::send_binary(std::string bytes) {
    impl_->on_thread([impl = impl_.get(), bytes = std::move(bytes)]() -> asio::awaitable<void> {
        auto ws = co_await impl->open_ws();
        if (!ws) co_return;
        ws->binary(true);
        (void)co_await ws->async_write(asio::buffer(bytes), ws_server_tuple);
        std::lock_guard lock(impl->mu);
        ++impl->sent;
    });
}
void FakeWsServer::close(std::optional<std::uint16_t> code) {
    impl_->on_thread([impl = impl_.get(), code]() -> asio::awaitable<void> {
        auto ws = co_await impl->open_ws();
        if (!ws) co_return;
        bws::close_reason why;
        if (code) why = bws::close_reason(*code);
        (void)co_await ws->async_close(why, ws_server_tuple);
    });
}

std::size_t FakeWsServer::sent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sent;
}
std::size_t FakeWsServer::openings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->openings;
}
std::optional<FakeWsServer::Opening> FakeWsServer::last_opening() const {
    std::lock_guard lock(impl_->mu);
    return impl_->opening;
}
std::vector<FakeWsServer::Message> FakeWsServer::messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}
std::optional<std::pair<std::uint16_t, std::string>> FakeWsServer::close_received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->close;
}
bool FakeWsServer::ended() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

}  // namespace orvane::fakes
