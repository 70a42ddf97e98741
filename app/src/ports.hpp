#pragma once
// Binding listening TCP sockets, and the error for a configured port that is taken.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace orvane::ports {

inline constexpr std::string_view kPortTaken = "PortTaken";

// The error shown when a port the configuration names is in use.
Error port_taken(std::string_view what, std::string_view host, std::uint16_t port);

// A listening socket on host:port (close-on-exec, non-blocking, address reuse on). The error
// keeps errno, so callers can tell EADDRINUSE apart.
Result<boost::asio::ip::tcp::acceptor> listen(boost::asio::any_io_executor executor, const std::string& host,
                                              std::uint16_t port);

// `listen` on host:port; when the port is in use, fails with `taken` if the port was named
// (`port_given`), else logs `warning` (field port: the port asked for) and listens on a free port
// of the same host. Other failures are returned as they are.
Result<boost::asio::ip::tcp::acceptor> listen_or_free(boost::asio::any_io_executor executor, const std::string& host,
                                                      std::uint16_t port, bool port_given, Error taken,
                                                      std::string_view warning);

}  // namespace orvane::ports
