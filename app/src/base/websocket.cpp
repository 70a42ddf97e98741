// The WebSocket itself, built once over the byte stream that plain TCP or TLS gives it.
#include "base/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/utf8.hpp"
#include "base/websocket_stream.hpp"

#include <boost/beast/http/error.hpp>

namespace orvane::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using boost::system::error_code;

class BeastWebSocket : public WebSocket {
public:
    explicit BeastWebSocket(std::unique_ptr<detail::ByteStream> bytes) : ws_(std::move(bytes)) {}

    void handshake_headers(Headers headers) override { headers_ = std::move(headers); }

    void read_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

    asio::awaitable<error_code> open(std::string host, std::string port, std::string target,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::seconds close_limit) override {
        for (const auto& [name, value] : headers_)
            if (!carriable(name) || !carriable(value)) co_return beast::http::error::bad_value;
        ws_.set_option(bws::stream_base::decorator([headers = headers_](bws::request_type& req) {
            for (const auto& [name, value] : headers) req.insert(name, value);
        }));
        auto& bytes = ws_.next_layer().get();
        if (auto ec = co_await bytes.connect(host, port, deadline)) co_return ec;
        bws::response_type answer;
        auto [ec] = co_await ws_.async_handshake(answer, host, target, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == bws::error::upgrade_declined) refused_ = static_cast<unsigned>(answer.result_int());
            co_return ec;
        }
        if (auto p = answer.find(beast::http::field::sec_websocket_protocol); p != answer.end())
            protocol_ = std::string(p->value());
        bytes.expires_never();
        ws_.set_option(bws::stream_base::timeout{close_limit, bws::stream_base::none(), false});
        co_return error_code{};
    }

    asio::awaitable<error_code> read(std::string& frame) override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!ec) frame = beast::buffers_to_string(buffer_.data());
        co_return ec;
    }

    bool got_text() const override { return ws_.got_text(); }

    asio::awaitable<error_code> write_text(std::string_view text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                                asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    asio::awaitable<error_code> write_binary(std::string_view bytes) override {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    asio::awaitable<error_code> ping() override {
        auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<error_code> close() override {
        auto [ec] = co_await ws_.async_close(bws::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<error_code> close_without_code() override {
        auto [ec] = co_await ws_.async_close(bws::close_reason{}, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<error_code> close_with(std::uint16_t code, std::string_view reason) override {
        // A close frame holds at most 123 bytes of reason: a longer one is cut at a character's start.
        reason = utf8::first_bytes(reason, 123);
        bws::close_reason why(static_cast<bws::close_code>(code), beast::string_view(reason.data(), reason.size()));
        auto [ec] = co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    unsigned refused_status() const override { return refused_; }
    std::uint16_t close_code() const override { return static_cast<std::uint16_t>(ws_.reason().code); }
    std::string close_reason() const override { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }
    std::string chosen_protocol() const override { return protocol_; }

    void drop() override { ws_.next_layer().get().drop(); }

    void on_control(std::function<void()> callback) override {
        ws_.control_callback(
            [callback = std::move(callback)](bws::frame_type, beast::string_view) { callback(); });
    }

private:
    // No per-message compression: it is never offered, so its code need not be built.

    bws::stream<detail::Bytes, false> ws_;
    beast::flat_buffer buffer_;
    Headers headers_;
    unsigned refused_ = 0;
    std::string protocol_;
};

}  // namespace

bool WebSocket::ended_cleanly(const error_code& ec) {
    return ec == bws::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool WebSocket::closed_by_peer(const error_code& ec) { return ec == bws::error::closed; }

bool WebSocket::carriable(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::unique_ptr<WebSocket> plain_websocket(const asio::any_io_executor& executor) {
    return std::make_unique<BeastWebSocket>(detail::plain_bytes(executor));
}

std::unique_ptr<WebSocket> tls_websocket(const asio::any_io_executor& executor) {
    return std::make_unique<BeastWebSocket>(detail::tls_bytes(executor));
}

}  // namespace orvane::websocket
