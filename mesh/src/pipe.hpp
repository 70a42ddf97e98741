#pragma once
// The bytes under a mesh connection or a talk with a relay: a non-blocking TCP socket, with a TLS
// session to the relay inside it when the relay's URL is https. Reads and writes are tried at once
// and wait for the socket only when it has nothing to give or take, so that TLS sessions can be
// driven on top of it by hand. Bytes are never read ahead: what follows a relay's answer stays in
// the socket for the TLS session that comes next.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "tls.hpp"

namespace orvane::mesh::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTimedOut = "timed out";

// The result of `op`, or an error "{what} timed out" (tagged kTimedOut) once `deadline` passes on
// `time`'s clock. `what` is a literal's text. (Callers name every value of a class type before a
// co_await: GCC 12 may end or destroy twice a temporary made inside a co_await expression.)
template <class R>
boost::asio::awaitable<R> within(const SteadyTime& time, Clock::time_point deadline, boost::asio::awaitable<R> op,
                                 std::string_view what) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - time.now());
    auto waiting = time.sleep(std::max(left, std::chrono::milliseconds(0)));
    auto r = co_await (std::move(op) || std::move(waiting));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    Error e(std::string(what) + " timed out");
    e.tag(kTimedOut);
    co_return R(std::unexpect, std::move(e));
}

class Pipe {
public:
    explicit Pipe(boost::asio::ip::tcp::socket socket);
    Pipe(Pipe&&) noexcept = default;
    Pipe& operator=(Pipe&&) noexcept = default;
    ~Pipe();

    // A TCP connection to host:port (a name is resolved first).
    static boost::asio::awaitable<Result<Pipe>> connect(boost::asio::any_io_executor executor, std::string host,
                                                         std::uint16_t port);
    // The TLS handshake with an https relay at `host`; from then on bytes go through it.
    boost::asio::awaitable<Status> start_relay_tls(const std::string& host);

    int fd() { return socket_.native_handle(); }
    ssl_st* outer() const { return outer_.get(); }
    bool is_open() const { return socket_.is_open(); }
    // The peer's address as ip:port (empty when unknown).
    std::string remote() const;

    // One try, without waiting.
    IoResult read(char* into, std::size_t size);
    IoResult peek(char* into, std::size_t size);
    IoResult write(const char* data, std::size_t size);
    // Waits until the socket can be read (want_read) or written (want_write); an error once the
    // socket was closed.
    boost::asio::awaitable<boost::system::error_code> wait(Io want);

    // Reads what is there, waiting until something is: 0 at the end.
    boost::asio::awaitable<Result<std::size_t>> read_some(char* into, std::size_t size);
    boost::asio::awaitable<Status> write_all(std::string_view bytes);
    // An HTTP/1.1 head up to and with its blank line, not a byte more; at most `limit` bytes.
    boost::asio::awaitable<Result<std::string>> read_head(std::size_t limit);

    // Closes the socket: every wait ends.
    void close();
    // Ends every wait with an error and keeps the socket (a TLS session may still refer to it).
    void cancel();

private:
    boost::asio::ip::tcp::socket socket_;
    Ssl outer_;
};

}  // namespace orvane::mesh::detail
