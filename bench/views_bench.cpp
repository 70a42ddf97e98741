// The thread, entry and session views and the notifier: GET /threads over 500 threads of 2,000
// sessions for one viewer, the default entries page and "after"=0 of a thread of 100,000 entries,
// GET /sessions over 2,000 sessions, one session summary, and a Thread change for the notifier
// with no outbox receiver and with one. The views run through the admin entry with the blocking
// pool; each reports its longest loop step in CPU time ("loop_step_us": what the loop itself spent
// in one handler, the rest waits on the pool). GET /chats over the same, and what a caller on the
// loop waits for while both views are built.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>

#include "admin/admin.hpp"
#include "admin/notify.hpp"
#include "admin/views.hpp"
#include "bench_support.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace http = boost::beast::http;

store::SessionRow session(std::string key) {
    auto s = testing::session_row(std::move(key), "tovik");
    s.created_by = "b@x.test";
    return s;
}

struct Station {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
    std::shared_ptr<admin::AdminApi> api;
    std::chrono::nanoseconds longest_step{};

    Station() {
        spdlog::set_level(spdlog::level::warn);
        admin::AdminWiring parts;
        parts.store = store;
        parts.pool = &pool;
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~Station() { pool.join(); }

    // Runs the request to its end, noting the loop's longest step in CPU time.
    unsigned get(const std::string& target) {
        handoff::Request r{http::verb::get, "/admin/api" + target, 11};
        std::optional<unsigned> status;
        // Named: see base/gcc12_await.hpp.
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

    void seed_threads(int threads, int sessions_per_thread) {
        int made = 0;
        for (int t = 0; t < threads; ++t) {
            auto id = bench::must(store->open_thread("tovik", "tovik", std::to_string(t) + ".0", std::nullopt,
                                                     std::string("a@x.test")))
                          .id;
            for (int s = 0; s < sessions_per_thread; ++s) {
                const auto key = "s" + std::to_string(made++);
                bench::must(store->insert_session(session(key)));
                bench::must(store->join_thread(id, key, "tovik"));
            }
            store::NewMessage m(id, "1." + std::to_string(t), store::AuthorKind::Person, "c@x.test", "hello there");
            bench::must(store->insert_message(m));
            store::NewMessage a(id, "2." + std::to_string(t), store::AuthorKind::Agent, "s" + std::to_string(made - 1),
                                "an answer");
            bench::must(store->insert_message(a));
        }
    }
};

void report(benchmark::State& state, const Station& s) {
    state.counters["loop_step_us"] = std::chrono::duration<double, std::micro>(s.longest_step).count();
}

void BM_Threads500Of2000Sessions(benchmark::State& state) {
    Station s;
    s.seed_threads(500, 4);
    for (auto _ : state)
        if (s.get("/threads") != 200) state.SkipWithError("not 200");
    report(state, s);
}
BENCHMARK(BM_Threads500Of2000Sessions)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void entries(benchmark::State& state, const std::string& query) {
    Station s;
    s.seed_threads(1, 1);
    bench::must(s.store->insert_session(session("big")));
    const auto id = bench::must(s.store->open_thread("tovik", "tovik", "big", std::nullopt, std::nullopt)).id;
    bench::must(s.store->join_thread(id, "big", "tovik"));
    for (int i = 0; i < 100'000; ++i) {
        store::NewMessage m(id, "e" + std::to_string(i), store::AuthorKind::Person, "a@x.test", "entry text");
        bench::must(s.store->insert_message(m));
    }
    const auto target = "/threads/" + std::to_string(id) + "/entries" + query;
    for (auto _ : state)
        if (s.get(target) != 200) state.SkipWithError("not 200");
    report(state, s);
}
void BM_EntriesDefaultPageOf100k(benchmark::State& state) { entries(state, ""); }
void BM_EntriesAfter0Of100k(benchmark::State& state) { entries(state, "?after=0"); }
BENCHMARK(BM_EntriesDefaultPageOf100k)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_EntriesAfter0Of100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A view over 2,000 sessions in 500 threads.
void of_2000_sessions(benchmark::State& state, const std::string& target) {
    Station s;
    s.seed_threads(500, 4);
    for (auto _ : state)
        if (s.get(target) != 200) state.SkipWithError("not 200");
    report(state, s);
}
void BM_Chats2000(benchmark::State& state) { of_2000_sessions(state, "/chats"); }
void BM_Sessions2000(benchmark::State& state) { of_2000_sessions(state, "/sessions"); }
BENCHMARK(BM_Chats2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Sessions2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// What a caller on the loop waits for while the views are built on the pool: the longest of a
// token check (every agent's call) and of a short read (a session's row), made back to back on
// another thread while GET /chats and GET /sessions over 2,000 sessions are answered in turn.
void BM_LoopReadsWhileViewsAreBuilt(benchmark::State& state) {
    Station s;
    s.seed_threads(500, 4);
    std::atomic<bool> done = false;
    std::chrono::nanoseconds token_wait{}, read_wait{};
    std::thread caller([&] {
        while (!done) {
            auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(s.store->session_key_by_token("token-s1"));
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(s.store->get_session("s1"));
            auto t2 = std::chrono::steady_clock::now();
            token_wait = std::max(token_wait, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0));
            read_wait = std::max(read_wait, std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1));
        }
    });
    for (auto _ : state) {
        if (s.get("/chats") != 200) state.SkipWithError("not 200");
        if (s.get("/sessions") != 200) state.SkipWithError("not 200");
    }
    done = true;
    caller.join();
    state.counters["token_wait_max_us"] = std::chrono::duration<double, std::micro>(token_wait).count();
    state.counters["read_wait_max_us"] = std::chrono::duration<double, std::micro>(read_wait).count();
}
BENCHMARK(BM_LoopReadsWhileViewsAreBuilt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_OneSummary(benchmark::State& state) {
    Station s;
    s.seed_threads(500, 4);
    struct None final : admin::views::Sources {
        std::shared_ptr<const config::Config> config() const override { return nullptr; }
        bool has_chat(std::string_view) const override { return false; }
        std::optional<chat::Person> known_person(std::string_view, std::string_view) const override { return {}; }
        std::optional<std::string> known_channel(std::string_view, std::string_view) const override { return {}; }
        std::string process_state(std::string_view) const override { return "cold"; }
    } none;
    for (auto _ : state) benchmark::DoNotOptimize(admin::views::summary(s.api->workings().wiring, none, "s1000"));
}
BENCHMARK(BM_OneSummary)->Unit(benchmark::kMicrosecond);

void notifier(benchmark::State& state, bool listening) {
    Station s;
    s.seed_threads(1, 2);
    admin::notify::Notifier notifier(s.api->weak_wiring(), 0);
    store::NewMessage m(1, "p", store::AuthorKind::Person, "c@x.test", "a person's message");
    const auto n = bench::must(s.store->insert_message(m)).n;
    auto entries = bench::must(s.store->entries_between(1, n, n));
    auto receiver = listening ? admin::notify::outbox().subscribe(s.io.get_executor()) : nullptr;
    const store::Change change = store::Change::Thread{1, entries};
    for (auto _ : state) {
        bench::must(notifier.on_change(change));
        if (receiver)
            while (receiver->try_recv()) {
            }
    }
}
void BM_NotifierThreadNoReceiver(benchmark::State& state) { notifier(state, false); }
void BM_NotifierThreadOneReceiver(benchmark::State& state) { notifier(state, true); }
BENCHMARK(BM_NotifierThreadNoReceiver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifierThreadOneReceiver)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
