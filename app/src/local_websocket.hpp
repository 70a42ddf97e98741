#pragma once
// The client WebSocket a preview opens to a web server on this machine. It differs from the
// general client (base/websocket.hpp) in one thing: sending its close does not end its reading.
// What the local server sends after the station's close (the rest of an answer, then its own
// close) is still read and relayed, for as long as the relay gives it.
//
// Invariants:
// 1. At most one read is in flight; writes (the caller's messages and close, the pongs the reader
//    sends) go out one whole frame at a time, in the order they were asked for.
// 2. Only plain TCP to a local port, on the loopback addresses themselves: no resolver, no TLS, no
//    extensions, no compression.
// 3. A close is sent at most once, whether the caller or the peer starts the closing handshake.
// 4. `drop` may be called at any time: every operation ends at once with an error.
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>

#include "base/websocket.hpp"

namespace orvane::local_websocket {

// Where a preview reaches a port of this machine: 127.0.0.1, then ::1. Never a name: the resolver
// (a hosts file, a search domain) could send a member's request off the machine.
std::array<boost::asio::ip::tcp::endpoint, 2> loopback(std::uint16_t port);

// `open` connects to `loopback` of its port, whatever host it is given: the host names only the
// request's Host header. A port that is not a number from 1 to 65535 fails the opening.
std::unique_ptr<websocket::WebSocket> local_websocket(const boost::asio::any_io_executor& executor);

}  // namespace orvane::local_websocket
