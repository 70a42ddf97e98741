// orvane-relay: the relay of a workspace's mesh, for endpoints without a direct path to each other.
//
//   orvane-relay --listen ADDR:PORT
//
// Port 0 takes a port the system picks. The first line on standard output is the relay's URL; log
// lines follow. SIGINT and SIGTERM stop it. The wire form is in mesh/src/relay_wire.hpp; an
// https:// relay URL is a TLS terminator in front of this program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_output.hpp"
#include "relay_server.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--listen" && i + 1 < argc && listen.empty()) listen = argv[++i];
        else if (a.starts_with("--listen=") && listen.empty()) listen = std::string(a.substr(9));
        else {
            std::fprintf(stderr, "usage: orvane-relay --listen ADDR:PORT\n");
            return 2;
        }
    }
    if (listen.empty()) {
        std::fprintf(stderr, "usage: orvane-relay --listen ADDR:PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    orvane::log::setup();
    asio::io_context io;
    auto relay = orvane::mesh::RelayServer::bind(io.get_executor(), listen);
    if (!relay) {
        std::fprintf(stderr, "orvane-relay: %s\n", relay.error().full().c_str());
        return 1;
    }
    std::printf("%s\n", (*relay)->url().c_str());
    std::fflush(stdout);
    orvane::log::write_in_background();
    orvane::log::info("relay listening", {{"url", (*relay)->url()}});
    (*relay)->start();

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        asio::co_spawn(io, [](std::shared_ptr<orvane::mesh::RelayServer> r) -> asio::awaitable<void> {
            co_await r->stop();
        }(*relay), [&](std::exception_ptr) { io.stop(); });
    });
    io.run();
    orvane::log::drain(std::chrono::seconds(2));
    return 0;
}
