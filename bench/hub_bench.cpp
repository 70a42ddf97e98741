// The hub's own costs: accepting a chat message with the real store (one thread, and 100 threads
// in turn), and choosing a profile and trimming warm runtimes with 2,000 warm sessions.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "../tests/support/script_driver.hpp"
#include "../tests/support/session_deps.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "store.hpp"

namespace {

using namespace orvane;

struct Bench {
    explicit Bench(std::size_t profiles = 2) {
        dir = std::filesystem::temp_directory_path() / ("hub-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        store = *store::Store::open((dir / "tovik.db").string());
        config->data_dir = dir / "data";
        config->agent_home = dir / "agents";
        config->max_warm_claude = 4;
        for (std::size_t i = 0; i < profiles; ++i) {
            config::Profile p;
            p.id = "p" + std::to_string(i);
            p.name = p.id;
            p.runtimes = {RuntimeKind::claude};
            config->profiles.push_back(p);
        }
        config::Connect c;
        c.id = "c1";
        c.kind = "slack";
        config->connects = {c};
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.drivers = {driver};
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        wiring.chats = [this](std::string_view id) -> std::shared_ptr<chat::ChatSurface> {
            return id == "c1" ? chat : nullptr;
        };
        hub = hub::Hub::create(std::move(wiring));
    }
    ~Bench() {
        hub.reset();
        io.stop();
        std::filesystem::remove_all(dir);
    }

    // Runs the loop until the message was accepted.
    void accept(chat::InboundMessage m) {
        bool done = false;
        boost::asio::co_spawn(io, hub->inbound("c1", chat::ChatEvent(std::move(m))), [&](std::exception_ptr, Status s) {
            if (!s) throw std::runtime_error(s.error().full());
            done = true;
        });
        while (!done) io.run_one();
    }

    std::filesystem::path dir;
    boost::asio::io_context io;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<testing::ScriptDriver> driver = std::make_shared<testing::ScriptDriver>();
    std::shared_ptr<testing::RecordingChat> chat = std::make_shared<testing::RecordingChat>();
    std::shared_ptr<hub::Hub> hub;
};

// Each message is stored and handed to the thread's session; the hub is held, so that the kick
// costs only its command.
void accept_over(benchmark::State& state, int threads) {
    Bench b;
    b.hub->hold(hub::HoldReason::Workspace);
    for (int t = 0; t < threads; ++t) {
        auto ts = std::to_string(1700000000 + t) + ".000100";
        b.accept(chat::InboundMessage{"C1", ts, ts, "U1", "<@UBOT> start", true});
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t = n % threads;
        auto thread = std::to_string(1700000000 + t) + ".000100";
        auto ts = std::to_string(1700000000 + t) + "." + std::to_string(200000 + n);
        b.accept(chat::InboundMessage{"C1", thread, ts, "U1", "more", false});
        ++n;
    }
}

void BM_AcceptOneThread(benchmark::State& state) { accept_over(state, 1); }
void BM_AcceptHundredThreads(benchmark::State& state) { accept_over(state, 100); }

// 2,000 sessions with an open, idle runtime session each.
struct Warm : Bench {
    Warm() : Bench(8) {
        for (int i = 0; i < 2000; ++i) {
            store::SessionRow row;
            row.key = "c1:C1:" + std::to_string(i) + ".0";
            row.connect = "c1";
            row.runtime = "claude";
            row.profile = "p" + std::to_string(i % 8);
            row.workspace = dir.string();
            row.token = "t" + std::to_string(i);
            (void)store->insert_session(row);
            (void)(*hub->actor(row))->warm();
        }
        while (driver->open_count() < 2000) io.run_one();
        for (int i = 0; i < 1000; ++i) io.poll();
    }
};

void BM_PickWith2000Warm(benchmark::State& state) {
    Warm w;
    auto candidates = hub::profiles_of(*w.config, RuntimeKind::claude);
    for (auto _ : state) {
        auto picked = w.hub->pick(candidates, std::nullopt, false);
        benchmark::DoNotOptimize(picked);
    }
}

// The warm time has not passed, so the trim reads every actor and evicts none.
void BM_TrimWarmWith2000Warm(benchmark::State& state) {
    Warm w;
    for (auto _ : state) w.hub->trim_warm();
}

// Warming one more session beside 2,000 warm ones: its actor, its store reads and the driver's
// open, until the runtime session is open.
void BM_WarmOneMoreWith2000Warm(benchmark::State& state) {
    Warm w;
    int i = 2000;
    for (auto _ : state) {
        store::SessionRow row;
        row.key = "c1:C1:" + std::to_string(i) + ".0";
        row.connect = "c1";
        row.runtime = "claude";
        row.profile = "p" + std::to_string(i % 8);
        row.workspace = w.dir.string();
        row.token = "t" + std::to_string(i);
        state.PauseTiming();
        (void)w.store->insert_session(row);
        state.ResumeTiming();
        (void)(*w.hub->actor(row))->warm();
        ++i;
        while (w.driver->open_count() < static_cast<std::size_t>(i)) w.io.run_one();
    }
}

}  // namespace

BENCHMARK(BM_WarmOneMoreWith2000Warm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_AcceptOneThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptHundredThreads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickWith2000Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimWarmWith2000Warm)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
