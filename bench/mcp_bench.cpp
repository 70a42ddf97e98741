// One MCP exchange in the endpoint, without the network: the token lookup in the store, parsing,
// the call of a trivial tool and the answer's JSON text.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "mcp_fixture.hpp"

namespace {

using namespace orvane;

void run_exchange(benchmark::State& state, std::string_view body) {
    bench::McpFixture fixture;
    boost::asio::io_context io(1);
    const std::string authorization = std::string("Bearer ") + bench::kBenchToken;
    std::size_t answered = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Named: see base/gcc12_await.hpp.
                auto exchange = fixture.endpoint->handle("POST", authorization, body);
                auto answer = co_await std::move(exchange);
                std::string text = answer.text ? std::move(*answer.text) : json::write(*answer.body);
                benchmark::DoNotOptimize(text);
                ++answered;
            },
            boost::asio::detached);
        io.run();
        io.restart();
    }
    if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an exchange did not finish");
}

void BM_ToolsCall(benchmark::State& state) {
    run_exchange(state, R"({"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}},"jsonrpc":"2.0","id":1})");
}
BENCHMARK(BM_ToolsCall);

void BM_Ping(benchmark::State& state) { run_exchange(state, R"({"method":"ping","jsonrpc":"2.0","id":1})"); }
BENCHMARK(BM_Ping);

}  // namespace

BENCHMARK_MAIN();
