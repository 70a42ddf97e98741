// An echo endpoint in a process of its own, so that a test can stop (SIGSTOP) or kill the peer of
// a connection: it binds on 127.0.0.1 with a fresh key and the ALPNs given, prints
// "ID PORT" on one line, and echoes every stream of every connection back to its end.
//
//   mesh_peer_helper ALPN...
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "echo.hpp"
#include "endpoint.hpp"

namespace asio = boost::asio;
using namespace orvane::mesh;

namespace {

asio::awaitable<void> serve(Incoming in) {
    auto c = co_await std::move(in).complete();
    if (!c) co_return;
    // An echo for anyone.
    c->admit();
    for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, orvane::mesh::testing::echo_stream(std::move(*s)), asio::detached);
    }
}

asio::awaitable<void> accept_all(MeshEndpoint endpoint) {
    auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await endpoint.accept()) asio::co_spawn(ex, serve(std::move(*in)), asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
    asio::io_context io;
    EndpointOptions options;
    for (int i = 1; i < argc; ++i) options.alpns.emplace_back(argv[i]);
    auto seed = random_seed();
    if (!seed) return 1;
    options.secret = *seed;
    options.listen = DirectAddr{"127.0.0.1", 0};
    auto endpoint = MeshEndpoint::bind(io.get_executor(), options);
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", endpoint.error().full().c_str());
        return 1;
    }
    std::printf("%s %u\n", endpoint->id_text().c_str(), static_cast<unsigned>(endpoint->direct_addresses().at(0).port));
    std::fflush(stdout);
    asio::co_spawn(io, accept_all(*endpoint), asio::detached);
    io.run();
    return 0;
}
