// What archiving costs the event loop: an auto-archive run over a large store where nothing is
// due, one over a backlog of 400 idle chats, and archiving a session with a 100 MB transcript while a timer measures the loop's
// longest stall.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench_loop.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "store.hpp"
#include "bench_support.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
namespace asio = boost::asio;

using bench::must;
using bench::Scratch;

struct Station {
    Scratch scratch;
    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = must(store::Store::open((scratch.dir / "tovik.db").string()));
    std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
    std::shared_ptr<hub::Hub> hub;

    Station() {
        config->data_dir = scratch.dir / "data";
        config::Profile p;
        p.id = "p1";
        p.name = "First";
        p.runtimes = {RuntimeKind::claude};
        p.home = scratch.dir / "home";
        config->profiles = {p};
        hub::Hub::Wiring wiring;
        wiring.executor = io.get_executor();
        wiring.config = [this] { return std::shared_ptr<const config::Config>(config); };
        wiring.store = store;
        wiring.pool = &pool;
        hub = hub::Hub::create(std::move(wiring));
    }
    ~Station() { pool.join(); }

    void add(const std::string& key, std::int64_t active) {
        store::SessionRow row;
        row.key = key;
        row.connect = "c1";
        row.runtime = "claude";
        row.profile = "p1";
        row.workspace = (config->data_dir / "sessions" / key / "workspace").string();
        row.token = "t-" + key;
        row.created_at = active;
        row.last_active_at = active;
        must(store->insert_session(row));
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return bench::run(io, std::move(a));
    }

    // The same with a 1 ms ticker on the loop: how late it fires is how long the loop stalled.
    // Raises `worst` to the longest stalls.
    template <class T>
    T run_watched(asio::awaitable<T> a, bench::Stalls& worst) {
        return bench::run_watched(io, std::move(a), worst);
    }
};

// The longest stall as it was, less the loop's waits for a processor (a loaded machine), and the
// most processor time the loop spent between two ticks.
void count_stalls(benchmark::State& state, const bench::Stalls& worst) {
    state.counters["worst_loop_stall_us"] = static_cast<double>(worst.worst_us);
    state.counters["worst_own_stall_us"] = static_cast<double>(worst.worst_own_us);
    state.counters["worst_loop_work_us"] = static_cast<double>(worst.worst_work_us);
}

void BM_AutoArchiveNoneDue(benchmark::State& state) {
    Station s;
    const auto now = store::now_ms();
    for (int i = 0; i < 10'000; ++i) s.add("s" + std::to_string(i), now);
    for (int i = 0; i < 10'000; ++i)
        must(s.store->open_thread("tovik", "TOVIK", std::to_string(i) + ".0", std::nullopt, std::string("ann")));
    bench::Stalls worst;
    for (auto _ : state) must(s.run_watched(s.hub->auto_archive(now + 1000), worst));
    count_stalls(state, worst);
}
BENCHMARK(BM_AutoArchiveNoneDue)->Unit(benchmark::kMillisecond)->Iterations(5);

// A backlog of 400 idle built-in chats of their own, each archived by the pass (its archive file
// written and synced), and the loop's longest stall meanwhile.
void BM_AutoArchiveBacklog400Chats(benchmark::State& state) {
    bench::Stalls worst;
    for (auto _ : state) {
        state.PauseTiming();
        Station s;
        for (int i = 0; i < 400; ++i) {
            auto chat = must(s.store->open_thread("tovik", "TOVIK", std::to_string(i) + ".0", std::nullopt, std::nullopt));
            must(s.store->insert_message(store::NewMessage(chat.id, std::to_string(i) + ".1", store::AuthorKind::Person,
                                                           "ann", "an idle chat")));
        }
        s.config->auto_archive_ms = 1000;
        const auto later = store::now_ms() + 60'000;
        state.ResumeTiming();
        must(s.run_watched(s.hub->auto_archive(later), worst));
        state.PauseTiming();
        if (must(s.store->chats_of_their_own()).size() != 0) state.SkipWithError("chats were left unarchived");
        state.ResumeTiming();
    }
    count_stalls(state, worst);
}
BENCHMARK(BM_AutoArchiveBacklog400Chats)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ArchiveLargeTranscript(benchmark::State& state) {
    Station s;
    s.add("big", 1);
    must(s.store->update_session("UPDATE sessions SET runtime_session_id = 'rs-big' WHERE key = ?1",
                                 {sqlite::Value(std::string("big"))}, "big"));
    const auto path = s.config->profiles[0].home / "projects" / "-w" / "rs-big.jsonl";
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
        line.append(200, 'x');
        line += "\"}]}}\n";
        for (std::size_t written = 0; written < 100u << 20; written += line.size()) out << line;
    }
    bench::Stalls worst;
    for (auto _ : state) {
        must(s.run_watched(s.hub->archive_by("big", true, "manual"), worst));
        state.PauseTiming();
        must(s.store->set_archived("big", false, "manual"));
        state.ResumeTiming();
    }
    count_stalls(state, worst);
}
BENCHMARK(BM_ArchiveLargeTranscript)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
