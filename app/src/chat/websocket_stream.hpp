#pragma once
// The WebSocket interface over one Beast stream type. Only websocket_plain.cpp and
// websocket_tls.cpp include this: each instantiates it once, for its own stream type.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "chat/websocket.hpp"

namespace orvane::chat::detail {

// `Ws` is a `websocket::stream` over a `beast::tcp_stream`, directly or through TLS; `prepare`
// runs between the TCP connect and the WebSocket handshake (the TLS handshake, for wss).
template <class Ws>
class BeastWebSocket : public WebSocket {
public:
    template <class... Args>
    explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<boost::system::error_code> open(std::string host, std::string port, std::string target,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::seconds close_limit) override {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(executor);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return rec;
        auto& tcp_layer = boost::beast::get_lowest_layer(ws_);
        tcp_layer.expires_at(deadline);
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        (void)ep;
        if (cec) co_return cec;
        if (auto pec = co_await prepare(host)) co_return pec;
        auto [wec] = co_await ws_.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
        tcp_layer.expires_never();
        ws_.set_option(boost::beast::websocket::stream_base::timeout{
            close_limit, boost::beast::websocket::stream_base::none(), false});
        co_return boost::system::error_code{};
    }

    boost::asio::awaitable<boost::system::error_code> read(std::string& frame) override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (!ec) frame = boost::beast::buffers_to_string(buffer_.data());
        co_return ec;
    }

    bool got_text() const override { return ws_.got_text(); }

    boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    boost::asio::awaitable<boost::system::error_code> ping() override {
        auto [ec] = co_await ws_.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
    }

    boost::asio::awaitable<boost::system::error_code> close() override {
        auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
    }

    void drop() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void on_control(std::function<void()> callback) override {
        ws_.control_callback([callback = std::move(callback)](boost::beast::websocket::frame_type,
                                                              boost::beast::string_view) { callback(); });
    }

private:
    boost::asio::awaitable<boost::system::error_code> prepare(const std::string& host);

    Ws ws_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace orvane::chat::detail
