#include "ports.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/log.hpp"

namespace orvane::ports {

namespace asio = boost::asio;
using asio::ip::tcp;

Error port_taken(std::string_view what, std::string_view host, std::uint16_t port) {
    Error e(fmt::format("{} 的端口 {}:{} 已被别的程序占用（配置里指定了这个端口）。用 `lsof -nP -iTCP:{} -sTCP:LISTEN` "
                        "看是谁，或在配置里换一个端口。",
                        what, host, port, port));
    e.tag(kPortTaken);
    return e;
}

Result<tcp::acceptor> listen(asio::any_io_executor executor, const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail(Error::from(ec, "parsing the address " + host));
    tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(executor);
    auto failed = [&](const char* what) {
        Error e = Error::from(ec, fmt::format("{} {}:{}", what, host, port));
        return fail(std::move(e));
    };
    // Made close-on-exec in the same call: no child started meanwhile inherits the listener.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return failed("opening a socket for");
    }
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return failed("opening a socket for");
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return failed("binding");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listening on");
    return acceptor;
}

Result<tcp::acceptor> listen_or_free(asio::any_io_executor executor, const std::string& host, std::uint16_t port,
                                     bool port_given, Error taken, std::string_view warning) {
    auto listener = listen(executor, host, port);
    if (listener || listener.error().errnum() != EADDRINUSE) return listener;
    if (port_given) return fail(std::move(taken));
    log::warn(warning, {{"port", std::to_string(port)}});
    return listen(executor, host, 0);
}

}  // namespace orvane::ports
