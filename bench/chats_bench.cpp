// The chats list, the open jobs view and the usage report through the admin entry with the
// blocking pool: GET /chats for one viewer over 2,000 sessions and 500 threads (200 built-in chats,
// 20 with an open card, 300 Slack threads), GET /jobs with one open job and with none, and GET
// /usage over 1,000,000 usage records beside the store's grouping alone. Each reports its longest
// loop step in CPU time ("loop_step_us").
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "admin/admin.hpp"
#include "bench_support.hpp"
#include "chats_seed.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace http = boost::beast::http;

struct ChatsStation {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<admin::AdminApi> api;
    std::chrono::nanoseconds longest_step{};

    ChatsStation() {
        spdlog::set_level(spdlog::level::warn);
        std::ofstream(scratch.dir / "config.json")
            << R"({"profiles":[{"id":"p1","name":"One","home":"homes/p1","runtime":"claude"}]})";
        settings = bench::must(settings::Settings::open(scratch.dir / "config.json", scratch.dir));
        admin::AdminWiring parts;
        parts.store = store;
        parts.settings = settings;
        parts.pool = &pool;
        parts.usage = usage::Usage::create(store, settings, pool);
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~ChatsStation() { pool.join(); }

    unsigned get(const std::string& target) {
        handoff::Request r{http::verb::get, "/admin/api" + target, 11};
        std::optional<unsigned> status;
        access::Viewer viewer{.email = "a@x.test", .role = "member"};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto answer = co_await api->handle(std::move(r), std::move(viewer));
                status = answer.status();
            },
            asio::detached);
        while (!status) {
            if (io.stopped()) io.restart();
            const auto before = bench::thread_cpu();
            io.run_one();
            longest_step = std::max(longest_step, bench::thread_cpu() - before);
        }
        return *status;
    }

    void seed_chats() { bench::seed_chats(*store); }
    void job(std::string id, std::string state, std::optional<std::int64_t> port) {
        store::JobRow row{.id = id, .session = "s5", .name = id, .command = "true", .cwd = "/w", .port = port,
                          .token = "token-" + id, .state = std::move(state), .started_at = 1};
        bench::must(store->insert_job(row));
    }
};

void report(benchmark::State& state, const ChatsStation& s) {
    state.counters["loop_step_us"] = std::chrono::duration<double, std::micro>(s.longest_step).count();
}

void BM_Chats2000Sessions500Threads(benchmark::State& state) {
    ChatsStation s;
    s.seed_chats();
    for (auto _ : state)
        if (s.get("/chats") != 200) state.SkipWithError("not 200");
    report(state, s);
}
BENCHMARK(BM_Chats2000Sessions500Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_JobsOneOpen(benchmark::State& state) {
    ChatsStation s;
    s.seed_chats();
    s.job("done", "stopped", std::nullopt);
    s.job("up", "running", std::nullopt);
    for (auto _ : state)
        if (s.get("/jobs") != 200) state.SkipWithError("not 200");
    report(state, s);
}
BENCHMARK(BM_JobsOneOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_JobsNoneOpen(benchmark::State& state) {
    ChatsStation s;
    s.seed_chats();
    s.job("done", "stopped", std::nullopt);
    s.job("plain", "exited", std::nullopt);
    for (auto _ : state)
        if (s.get("/jobs") != 200) state.SkipWithError("not 200");
    report(state, s);
}
BENCHMARK(BM_JobsNoneOpen)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// 1,000,000 records over 100 days, 50 sessions, 20 threads, 10 people and four models.
void seed_usage(ChatsStation& s) {
    const char* models[] = {"claude-opus-4-5", "claude-sonnet-4-5", "gpt-5", "unknown-model"};
    for (int session = 0; session < 50; ++session) {
        std::vector<store::UsageRecord> batch;
        batch.reserve(20'000);
        for (int i = 0; i < 20'000; ++i) {
            store::UsageRecord r;
            r.id = std::to_string(session) + "-" + std::to_string(i);
            r.at = static_cast<std::int64_t>(i % 100) * 86'400'000 + i;
            r.thread = (session + i) % 20;
            r.person = "p" + std::to_string(i % 10) + "@x.test";
            r.profile = std::string("p1");
            r.model = std::string(models[i % 4]);
            r.fast = i % 7 == 0;
            r.tokens = {.input = 100, .cache_read = 2000, .cache_write = 50, .cache_write_long = 0, .output = 300};
            batch.push_back(std::move(r));
        }
        store::UsageFile file{"u" + std::to_string(session), 1, std::nullopt};
        bench::must(s.store->record_usage("/t/" + std::to_string(session), file, "claude", batch));
    }
}

void BM_Usage1M(benchmark::State& state) {
    ChatsStation s;
    seed_usage(s);
    for (auto _ : state)
        if (s.get("/usage?tz=480") != 200) state.SkipWithError("not 200");
    report(state, s);
}
BENCHMARK(BM_Usage1M)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_UsageGroups1M(benchmark::State& state) {
    ChatsStation s;
    seed_usage(s);
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::must(s.store->usage_groups(0, std::numeric_limits<std::int64_t>::max(), 480)));
}
BENCHMARK(BM_UsageGroups1M)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
