#pragma once
// What the mesh tests share: endpoints on 127.0.0.1 with fresh keys on one test loop, an echo
// server, and a client exchange that writes and reads a stream at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_test.hpp"
#include "endpoint.hpp"
#include "eventually.hpp"
#include "helpers/echo.hpp"
#include "relay_process.hpp"

namespace orvane::mesh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kAdmin = "orvane/admin/1";

// Bytes that differ from position to position, so that a reordering or a lost chunk shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Writes `body` on a fresh stream and reads the answer to its end, both at once.
inline asio::awaitable<Result<std::string>> exchange(Connection c, std::string body, std::size_t limit = 64u << 20) {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await c.open_bi();
    if (!s) co_return fail(std::move(s.error()));
    auto write = [](SendStream& send, std::string b) -> asio::awaitable<Status> {
        if (auto w = co_await send.write_all(b); !w) co_return w;
        co_return send.finish();
    };
    auto writing = write(s->send, std::move(body));
    auto reading = s->recv.read_to_end(limit);
    auto [written, answer] = co_await (std::move(writing) && std::move(reading));
    if (!written) co_return fail(std::move(written.error()));
    co_return answer;
}

class MeshTest : public ::testing::Test {
protected:
    // The transport with limits short enough for tests that wait for them to pass.
    // Accepted connections start admitted: these tests' servers serve anyone (the admission's own
    // tests switch it on).
    static TransportConfig config() {
        TransportConfig c;
        c.relay_retry_first = 20ms;
        c.relay_retry_max = 200ms;
        c.close_limit = 1s;
        c.admission = false;
        return c;
    }

    EndpointOptions options(std::vector<std::string> alpns = {std::string(kAdmin)}) {
        EndpointOptions o;
        o.secret = *random_seed();
        o.alpns = std::move(alpns);
        o.listen = DirectAddr{"127.0.0.1", 0};
        o.transport = config();
        return o;
    }

    MeshEndpoint bind(EndpointOptions o) {
        auto e = MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
        if (!e) throw std::runtime_error(e.error().full());
        endpoints.push_back(*e);
        return *e;
    }
    MeshEndpoint bind() { return bind(options()); }
    // An endpoint registered at the relay (and online there), serving the echo.
    MeshEndpoint echo_at(const orvane::testing::RelayProcess& relay, bool ip_transports = true) {
        auto o = options();
        o.relays = relay_map_of(*RelayUrl::parse(relay.url()));
        o.ip_transports = ip_transports;
        auto e = bind(std::move(o));
        serve_echo(e);
        if (!run(e.online(orvane::testing::kEventuallyLimit))) throw std::runtime_error("not online at the relay");
        return e;
    }

    // Accepts every connection, each in a coroutine of its own, and echoes every stream; the
    // connections accepted are kept in `accepted`, the handshakes' errors in `refused`.
    void serve_echo(MeshEndpoint e) {
        asio::co_spawn(loop.io, accept_echo(e, accepted, refused), asio::detached);
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return loop.run(std::move(a));
    }
    void run(asio::awaitable<void> a) { loop.run(std::move(a)); }

    // Runs the loop until `ready` holds (false when the test's generous limit passed first).
    template <class F>
    bool until(F ready) {
        return loop.until(std::move(ready), orvane::testing::kEventuallyLimit);
    }

    void TearDown() override {
        for (auto& e : endpoints) loop.run(e.close());
        endpoints.clear();
        accepted->clear();
    }

    orvane::testing::Loop loop;
    std::vector<MeshEndpoint> endpoints;
    std::shared_ptr<std::vector<Connection>> accepted = std::make_shared<std::vector<Connection>>();
    std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();

private:
    static asio::awaitable<void> serve(Incoming in, std::shared_ptr<std::vector<Connection>> kept,
                                       std::shared_ptr<std::vector<std::string>> refused) {
        auto c = co_await std::move(in).complete();
        if (!c) {
            refused->push_back(c.error().full());
            co_return;
        }
        kept->push_back(*c);
        for (;;) {
            auto s = co_await c->accept_bi();
            if (!s) co_return;
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
        }
    }
    static asio::awaitable<void> accept_echo(MeshEndpoint e, std::shared_ptr<std::vector<Connection>> kept,
                                             std::shared_ptr<std::vector<std::string>> refused) {
        auto ex = co_await asio::this_coro::executor;
        while (auto in = co_await e.accept()) asio::co_spawn(ex, serve(std::move(*in), kept, refused), asio::detached);
    }
};

}  // namespace orvane::mesh::testing
