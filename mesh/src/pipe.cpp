#include "pipe.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>

#include <cerrno>
#include <cstring>

namespace orvane::mesh::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

IoResult plain_outcome(ssize_t rc) {
    if (rc > 0) return {Io::done, static_cast<std::size_t>(rc), {}};
    if (rc == 0) return {Io::eof, 0, {}};
    return {Io::failed, 0, std::strerror(errno)};
}

}  // namespace

Pipe::Pipe(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
}

Pipe::~Pipe() {
    // The TLS session goes before the socket it uses.
    outer_.reset();
}

asio::awaitable<Result<Pipe>> Pipe::connect(asio::any_io_executor executor, std::string host, std::uint16_t port) {
    tcp::resolver resolver(executor);
    boost::system::error_code not_ip;
    auto address = asio::ip::make_address(host, not_ip);
    tcp::socket socket(executor);
    if (!not_ip) {
        auto [ec] = co_await socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::from(ec, "connecting to " + host + ":" + std::to_string(port)));
    } else {
        auto service = std::to_string(port);
        auto [rec, found] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail(Error::from(rec, "resolving " + host));
        auto [ec, ep] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
        (void)ep;
        if (ec) co_return fail(Error::from(ec, "connecting to " + host + ":" + std::to_string(port)));
    }
    co_return Pipe(std::move(socket));
}

asio::awaitable<Status> Pipe::start_relay_tls(const std::string& host) {
    auto ssl = relay_client(fd(), host);
    if (!ssl) co_return fail(std::move(ssl.error()));
    for (;;) {
        auto r = handshake(ssl->get());
        if (r.io == Io::done) break;
        if (r.io == Io::want_read || r.io == Io::want_write) {
            if (auto ec = co_await wait(r.io)) co_return fail(Error::from(ec, "TLS with the relay"));
            continue;
        }
        co_return fail(r.io == Io::eof ? "the relay closed the connection during TLS" : "TLS with the relay: " + r.error);
    }
    outer_ = std::move(*ssl);
    co_return Status{};
}

std::string Pipe::remote() const {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

IoResult Pipe::read(char* into, std::size_t size) {
    if (outer_) return detail::read(outer_.get(), into, size);
    for (;;) {
        ssize_t rc = ::recv(socket_.native_handle(), into, size, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::want_read, 0, {}};
        return plain_outcome(rc);
    }
}

IoResult Pipe::peek(char* into, std::size_t size) {
    if (outer_) return detail::peek(outer_.get(), into, size);
    for (;;) {
        ssize_t rc = ::recv(socket_.native_handle(), into, size, MSG_PEEK);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::want_read, 0, {}};
        return plain_outcome(rc);
    }
}

IoResult Pipe::write(const char* data, std::size_t size) {
    if (outer_) return detail::write(outer_.get(), data, size);
    for (;;) {
        ssize_t rc = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::want_write, 0, {}};
        if (rc == 0) return {Io::want_write, 0, {}};
        return plain_outcome(rc);
    }
}

asio::awaitable<boost::system::error_code> Pipe::wait(Io want) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    auto w = want == Io::want_write ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await socket_.async_wait(w, asio::as_tuple(asio::use_awaitable));
    if (!ec && !socket_.is_open()) ec = asio::error::bad_descriptor;
    co_return ec;
}

asio::awaitable<Result<std::size_t>> Pipe::read_some(char* into, std::size_t size) {
    for (;;) {
        auto r = read(into, size);
        if (r.io == Io::done) co_return r.n;
        if (r.io == Io::eof) co_return std::size_t{0};
        if (r.io == Io::failed) co_return fail(r.error);
        if (auto ec = co_await wait(r.io)) co_return fail(Error::from(ec, "reading"));
    }
}

asio::awaitable<Status> Pipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto r = write(bytes.data(), bytes.size());
        if (r.io == Io::done) {
            bytes.remove_prefix(r.n);
            continue;
        }
        if (r.io == Io::eof) co_return fail("the peer closed the connection");
        if (r.io == Io::failed) co_return fail(r.error);
        if (auto ec = co_await wait(r.io)) co_return fail(Error::from(ec, "writing"));
    }
    co_return Status{};
}

asio::awaitable<Result<std::string>> Pipe::read_head(std::size_t limit) {
    // What is there is looked at first: a part that holds the blank line is taken only up to it,
    // and a part that does not is taken whole (all of it belongs to the head).
    std::string head;
    std::string buf(limit, '\0');
    for (;;) {
        auto r = peek(buf.data(), limit - head.size());
        if (r.io == Io::want_read || r.io == Io::want_write) {
            if (auto ec = co_await wait(r.io)) co_return fail(Error::from(ec, "reading"));
            continue;
        }
        if (r.io == Io::eof) co_return fail("the connection ended before the answer");
        if (r.io == Io::failed) co_return fail(r.error);
        std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        std::string seen = head;
        seen.append(buf.data(), r.n);
        auto end = seen.find("\r\n\r\n", from);
        std::size_t take = end == std::string::npos ? r.n : end + 4 - head.size();
        std::size_t got = 0;
        while (got < take) {
            auto t = read(buf.data() + got, take - got);
            if (t.io != Io::done) co_return fail(t.io == Io::failed ? t.error : "the connection ended before the answer");
            got += t.n;
        }
        head.append(buf.data(), take);
        if (end != std::string::npos) co_return head;
        if (head.size() >= limit) co_return fail("the answer's head is too large");
    }
}

void Pipe::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

void Pipe::cancel() {
    boost::system::error_code ec;
    socket_.cancel(ec);
}

}  // namespace orvane::mesh::detail
