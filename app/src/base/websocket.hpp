#pragma once
// A client WebSocket connection, plain (ws) or TLS (wss), behind one interface: callers write their
// loops once, against this; the WebSocket's operations are built once, in websocket.cpp, over a
// byte stream that plain TCP and TLS each give. Used by the Slack socket and the presence socket.
//
// Invariants:
// 1. At most one read and one write (text, ping or close) are in flight at a time; the caller
//    orders the writes.
// 2. `drop` may be called at any time, also during an operation: it ends every operation at once
//    with an error, sends no close frame, and leaves the connection unusable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::websocket {

class WebSocket {
public:
    virtual ~WebSocket() = default;

    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Headers the opening handshake carries besides its own, in this order; set before `open`.
    // A name or value with a control character fails the opening with `http::error::bad_value`.
    virtual void handshake_headers(Headers headers) = 0;
    // The largest message `read` takes; a larger one fails the read (and the connection).
    virtual void read_limit(std::size_t bytes) = 0;

    // Resolves, connects and shakes hands (TLS with the peer's certificate and name checked against
    // the system's trust store for wss); operations end by `deadline`. Once open, a close handshake
    // may take up to `close_limit`.
    virtual boost::asio::awaitable<boost::system::error_code> open(std::string host, std::string port,
                                                                   std::string target,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   std::chrono::seconds close_limit) = 0;
    // The next message into `frame`; `got_text` then tells whether it was a text message.
    virtual boost::asio::awaitable<boost::system::error_code> read(std::string& frame) = 0;
    virtual bool got_text() const = 0;
    // One text message.
    virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;
    // One binary message.
    virtual boost::asio::awaitable<boost::system::error_code> write_binary(std::string_view bytes) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
    // The close handshake with the normal code.
    virtual boost::asio::awaitable<boost::system::error_code> close() = 0;
    // The close handshake with a close frame that carries no code.
    virtual boost::asio::awaitable<boost::system::error_code> close_without_code() = 0;
    // The close handshake with this code and reason.
    virtual boost::asio::awaitable<boost::system::error_code> close_with(std::uint16_t code, std::string_view reason) = 0;
    virtual void drop() = 0;
    // Called for each ping, pong or close frame of the peer.
    virtual void on_control(std::function<void()> callback) = 0;

    // The HTTP status of the answer that refused the opening handshake; 0 when none came.
    virtual unsigned refused_status() const = 0;
    // The code of the peer's close frame; 0 when it sent none (or no close frame came).
    virtual std::uint16_t close_code() const = 0;
    // The reason of the peer's close frame; empty when none came.
    virtual std::string close_reason() const = 0;
    // The subprotocol the server chose in its answer to the opening handshake; empty when none.
    virtual std::string chosen_protocol() const = 0;

    // Whether a handshake header's name or value can be carried: a line ends at CR or LF, so a text
    // holding one (or another control) could add a header of its own.
    static bool carriable(std::string_view text);
    // Whether a read's error means the peer ended the connection in order (close, end of stream).
    static bool ended_cleanly(const boost::system::error_code& ec);
    // Whether a read's error means the peer's close frame came.
    static bool closed_by_peer(const boost::system::error_code& ec);
};

std::unique_ptr<WebSocket> plain_websocket(const boost::asio::any_io_executor& executor);
std::unique_ptr<WebSocket> tls_websocket(const boost::asio::any_io_executor& executor);

}  // namespace orvane::websocket
