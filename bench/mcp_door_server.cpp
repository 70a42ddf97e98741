// Serves the application's HTTP door with the benchmark's endpoint on 127.0.0.1 (a free port)
// from one event-loop thread, as the station does, until SIGTERM or SIGINT. Prints "port N".
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#include "app_door.hpp"
#include "mcp_fixture.hpp"
#include "ports.hpp"

int main() {
    using namespace orvane;
    bench::McpFixture fixture;
    boost::asio::io_context io(1);
    auto listener = ports::listen(io.get_executor(), "127.0.0.1", 0);
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().full().c_str());
        return 1;
    }
    const auto port = listener->local_endpoint().port();
    auto door = app_door::serve_mcp(std::move(*listener), fixture.endpoint, nullptr);
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    io.run();
    return 0;
}
