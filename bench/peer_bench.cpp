// Peer RPC between two stations of one workspace in this process, through a relay in process, all
// on one loop: a call's round trip with a 1 KiB and a 1 MiB envelope over the cached connection
// (the answer is small), and calls per second on that connection, which the answering station
// serves one at a time.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <memory>
#include <optional>

#include "base/json.hpp"
#include "bench_support.hpp"
#include "endpoint.hpp"
#include "endpoint_id.hpp"
#include "mesh.hpp"
#include "peer.hpp"
#include "relay_server.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using orvane::bench::must;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
}

struct Pair {
    asio::io_context io;
    std::shared_ptr<mesh::RelayServer> relay;
    std::optional<mesh::MeshEndpoint> a, b;
    std::shared_ptr<SharedCloud> cloud_a, cloud_b;
    std::optional<PeerCaller> caller;

    Pair() {
        relay = must(mesh::RelayServer::bind(io.get_executor(), "127.0.0.1:0"));
        relay->start();
        auto endpoint = [&] {
            mesh::EndpointOptions o;
            o.secret = must(mesh::random_seed());
            o.alpns = {std::string(kStationAlpn)};
            o.relays = {must(mesh::RelayUrl::parse(relay->url()))};
            o.listen = mesh::DirectAddr{"127.0.0.1", 0};
            return must(mesh::MeshEndpoint::bind(io.get_executor(), std::move(o)));
        };
        a = endpoint();
        b = endpoint();
        bj::array peers{bj::object{{"id", a->id_text()}}, bj::object{{"id", b->id_text()}}};
        auto cloud = [&](const mesh::MeshEndpoint& e, PeerAnswerSlot answer) {
            CloudState s;
            s.station = e.id_text();
            s.workspace = "w1";
            s.relay_urls = {relay->url()};
            StationLinks links;
            links.peer_answer = std::move(answer);
            auto c = std::make_shared<SharedCloud>("/nonexistent", std::move(links), std::move(s));
            c->apply_event(json::write(bj::object{{"type", "state"}, {"peers", peers}}));
            return c;
        };
        auto answer = std::make_shared<PeerAnswer>(
            [](std::string, std::string, bj::value) -> asio::awaitable<Result<bj::value>> { co_return bj::value("ok"); });
        cloud_a = cloud(*a, nullptr);
        cloud_b = cloud(*b, answer);
        auto serving = [](mesh::MeshEndpoint e, std::shared_ptr<SharedCloud> c) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await e.accept();
                if (!incoming) co_return;
                asio::co_spawn(co_await asio::this_coro::executor, peer_connection(std::move(*incoming), c),
                               asio::detached);
            }
        };
        asio::co_spawn(io, serving(*b, cloud_b), asio::detached);
        if (!run(io, b->online(std::chrono::seconds(10)))) std::abort();
        caller.emplace(*a, cloud_a);
    }
};

bj::value request_of(std::size_t envelope) {
    const std::size_t frame =
        json::write(bj::object{{"workspace", "w1"}, {"request", {{"method", "x"}, {"text", ""}}}}).size();
    return bj::object{{"method", "x"}, {"text", std::string(envelope - frame, 'x')}};
}

void BM_PeerCall(benchmark::State& state) {
    Pair pair;
    const auto request = request_of(static_cast<std::size_t>(state.range(0)));
    // The first call connects; the measured ones reuse its connection.
    must(run(pair.io, pair.caller->call(pair.b->id_text(), request)));
    for (auto _ : state) must(run(pair.io, pair.caller->call(pair.b->id_text(), request)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerCall)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
