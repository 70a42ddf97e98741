#pragma once
// The echo of the mesh tests' peers: one stream read to its end and written back, then the wait
// until the peer has it all.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string_view>

#include "endpoint.hpp"

namespace orvane::mesh::testing {

inline boost::asio::awaitable<void> echo_stream(BiStream s) {
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto n = co_await s.recv.read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        if (!co_await s.send.write_all(std::string_view(buf.data(), *n))) co_return;
    }
    if (s.send.finish()) (void)co_await s.send.received();
}

}  // namespace orvane::mesh::testing
