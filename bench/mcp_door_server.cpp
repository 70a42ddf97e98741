// Serves the application's HTTP door with the benchmark's endpoint on 127.0.0.1 (a free port)
// from one event-loop thread, as the station does, until SIGTERM or SIGINT. Prints "port N".
// With MCP_DOOR_SESSIONS=N the store holds N sessions more and the hub's agent tools are served
// beside "echo", with the hub's blocking work on a pool of two threads as in the station.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_door.hpp"
#include "bench_hub.hpp"
#include "hub/hub.hpp"
#include "mcp_fixture.hpp"
#include "ports.hpp"

int main() {
    using namespace orvane;
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(2);
    const char* sessions = std::getenv("MCP_DOOR_SESSIONS");
    std::shared_ptr<hub::Hub> hub;
    auto with_hub = [&](std::shared_ptr<store::Store> store) {
        hub = bench::bare_hub(io.get_executor(), &pool, std::move(store));
        return hub::Hub::tools(hub);
    };
    bench::McpFixture fixture = sessions ? bench::McpFixture(std::clamp(std::atoi(sessions), 0, 100000), with_hub) : bench::McpFixture();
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
    pool.join();
    return 0;
}
