// The admin API's request frame: GET /footprint through the station's admin entry on a running
// application (with its log line and without), the route table's matcher over every path it
// holds, and a keyed POST while 10,000 kept answers live (the prune walks them all each time).
// Reports CPU time; the keyed request also its p50 and p99.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.hpp"
#include "base/percent.hpp"
#include "admin/routes.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "local.hpp"
#include "server.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const access::Viewer kMember{.sub = "u1", .email = "a@x.test", .name = "Ann", .role = "member",
                             .workspace = "w1", .device = "d1"};

handoff::Request footprint_request() {
    handoff::Request r{http::verb::get, "/admin/api/footprint", 11};
    r.set("host", "orvane");
    return r;
}

void footprint(benchmark::State& state, bool logged) {
    bench::Scratch scratch;
    std::ofstream(scratch.dir / "config.json") << R"({"http":{"port":0}})";
    asio::io_context io(1);
    asio::thread_pool pool(2);
    auto slot = std::make_shared<std::shared_ptr<server::App>>();
    {
        auto quiet = spdlog::default_logger()->level();
        spdlog::set_level(spdlog::level::warn);
        server::StartArgs args{scratch.dir, scratch.dir / "app" / "dist" / "admin", scratch.dir / "config.json", &pool};
        *slot = bench::must(bench::run(io, server::App::start(std::move(args))));
        spdlog::set_level(quiet);
    }
    // The log line goes to a null sink either way: what is measured is making it, not the terminal.
    auto previous = spdlog::default_logger();
    auto null = std::make_shared<spdlog::logger>("null");
    null->set_level(logged ? spdlog::level::info : spdlog::level::warn);
    spdlog::set_default_logger(null);
    for (auto _ : state) {
        auto answer = bench::run(io, station::local::to_app(slot, footprint_request(), kMember));
        benchmark::DoNotOptimize(answer);
    }
    spdlog::set_default_logger(previous);
    spdlog::set_level(spdlog::level::warn);
    bench::run(io, (*slot)->shutdown());
    pool.join();
}
void BM_FootprintLogged(benchmark::State& state) { footprint(state, true); }
void BM_FootprintUnlogged(benchmark::State& state) { footprint(state, false); }
BENCHMARK(BM_FootprintLogged)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FootprintUnlogged)->MeasureProcessCPUTime()->UseRealTime();

// Every exact path of the table with its own method, and one path no row has.
void BM_MatchEveryPath(benchmark::State& state) {
    std::vector<admin::Asked> asked;
    for (const auto& row : admin::routes::table().exact) {
        handoff::Request r;
        r.method_string(row.method);
        r.target("/admin/api" + std::string(row.path));
        asked.push_back(admin::asked_of(r));
    }
    handoff::Request miss{http::verb::get, "/admin/api/sessions/a%2Fb/timeline", 11};
    asked.push_back(admin::asked_of(miss));
    for (auto _ : state) {
        for (const auto& a : asked) {
            auto segments = percent::path_segments(a.path);
            auto found = admin::routes::match(admin::routes::table(), a, segments, kMember, false);
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * asked.size()));
}
BENCHMARK(BM_MatchEveryPath);

// A keyed request with a new key while 10,000 answers are kept.
void BM_KeyedWith10000Kept(benchmark::State& state) {
    asio::io_context io(1);
    admin::once::Table table;
    auto route = []() -> asio::awaitable<answers::Answer> {
        co_return answers::json_response(200, boost::json::object{{"ok", true}});
    };
    for (int i = 0; i < 10'000; ++i) bench::run(io, admin::once::run(table, "kept-" + std::to_string(i), route));
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        // Each measured request adds one kept answer; the oldest extra is dropped to stay at 10,000.
        const auto start = Clock::now();
        auto answer = bench::run(io, admin::once::run(table, "new-" + std::to_string(n++), route));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(answer);
        state.PauseTiming();
        table.slots.erase("new-" + std::to_string(n - 1));
        state.ResumeTiming();
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_KeyedWith10000Kept)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
