#pragma once
// The bytes under a WebSocket, behind virtual calls: the WebSocket's own code (framing, handshake,
// pings, the close) is built once, in websocket.cpp, whatever carries the bytes; plain TCP and TLS
// each build only their reads, writes, connect and teardown (websocket_plain.cpp,
// websocket_tls.cpp). Only those three files include this.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane::websocket::detail {

using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using WriteHandler = ReadHandler;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual boost::asio::any_io_executor get_executor() = 0;
    // Resolves and connects (and shakes hands, for TLS); every operation, also the WebSocket
    // handshake that follows, ends by `deadline` until `expires_never`.
    virtual boost::asio::awaitable<boost::system::error_code> connect(std::string host, std::string port,
                                                                      std::chrono::steady_clock::time_point deadline) = 0;
    virtual void expires_never() = 0;
    virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers, ReadHandler handler) = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) = 0;
    // The end of the connection after a WebSocket close.
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    // Closes the socket: every operation ends at once.
    virtual void drop() = 0;
};

std::unique_ptr<ByteStream> plain_bytes(const boost::asio::any_io_executor& executor);
std::unique_ptr<ByteStream> tls_bytes(const boost::asio::any_io_executor& executor);

// A ByteStream as a Beast stream (the layer under `websocket::stream`).
class Bytes {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit Bytes(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    ByteStream& get() { return *stream_; }
    executor_type get_executor() { return stream_->get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<boost::asio::mutable_buffer>(&ByteStream::read_some, buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<boost::asio::const_buffer>(&ByteStream::write_some, buffers, std::forward<Token>(token));
    }

private:
    template <class Buffer, class Buffers, class Token>
    auto start(void (ByteStream::*op)(std::vector<Buffer>, ReadHandler), const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, ByteStream* s, auto op, std::vector<Buffer> b) {
                (s->*op)(std::move(b), ReadHandler(std::move(handler)));
            },
            token, stream_.get(), op,
            std::vector<Buffer>(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
    }

    std::unique_ptr<ByteStream> stream_;
};

// A ByteStream over a Beast stream whose lowest layer is a `beast::tcp_stream`; `prepare` runs
// between the TCP connect and the WebSocket handshake (the TLS handshake, for wss).
template <class Stream>
class ByteStreamOver : public ByteStream {
public:
    template <class... Args>
    explicit ByteStreamOver(Args&&... args) : stream_(std::forward<Args>(args)...) {}

    boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }

    boost::asio::awaitable<boost::system::error_code> connect(std::string host, std::string port,
                                                              std::chrono::steady_clock::time_point deadline) override {
        namespace asio = boost::asio;
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return rec;
        auto& tcp_layer = boost::beast::get_lowest_layer(stream_);
        tcp_layer.expires_at(deadline);
        auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        (void)ep;
        if (cec) co_return cec;
        co_return co_await prepare(host);
    }

    void expires_never() override { boost::beast::get_lowest_layer(stream_).expires_never(); }

    // The operations post completions through the handler's executor, which must be an I/O one (a
    // type-erased handler's own cannot be asked never to block): each handler is bound to the stream's.
    void read_some(std::vector<boost::asio::mutable_buffer> buffers, ReadHandler handler) override {
        stream_.async_read_some(buffers, boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
    }

    void write_some(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) override {
        stream_.async_write_some(buffers, boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
    }

    void teardown(boost::beast::role_type role, TeardownHandler handler) override {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream_, boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
    }

    void drop() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(stream_).socket().close(ec);
    }

private:
    boost::asio::awaitable<boost::system::error_code> prepare(const std::string& host);

    Stream stream_;
};

// Found by the WebSocket when it gives up on a connection (a timeout, a failed close).
inline void beast_close_socket(Bytes& bytes) { bytes.get().drop(); }

// Found by the WebSocket's close.
template <class Handler>
void async_teardown(boost::beast::role_type role, Bytes& bytes, Handler&& handler) {
    bytes.get().teardown(role, TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace orvane::websocket::detail
