#pragma once
// The test door onto a station's admin entry, shared by orvane-station-test and the benchmarks
// that measure what a member's client reads over TCP: an HTTP/1.1 listener on 127.0.0.1 whose
// requests name their viewer in the header "x-test-viewer" (the six texts as compact JSON). The
// header is removed before the station sees the request, and a request without it is refused.
// Bodies are capped at 64 MiB. A failed entry answers as the mesh does: 502
// {"error":"station unreachable: <error>"}. Streamed answers are written chunked, frame by frame.
// Tests and benchmarks only; never installed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cloud.hpp"

namespace orvane::testing {

// Serves every connection the acceptor takes until it is closed, each in a coroutine of its own
// on the acceptor's executor.
boost::asio::awaitable<void> serve_test_door(boost::asio::ip::tcp::acceptor acceptor, station::AppSlot slot);

}  // namespace orvane::testing
