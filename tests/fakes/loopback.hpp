#pragma once
// The listening side shared by the loopback fakes.
#include <boost/asio/ip/tcp.hpp>

namespace orvane::fakes {

// Opens the acceptor on 127.0.0.1 with a port of the system's choice, listening; answers the port.
inline unsigned short listen_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

}  // namespace orvane::fakes
