// The store's costs, and its own overhead over the bare SQLite statements it runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "store/inner.hpp"
#include "bench_support.hpp"

namespace {

using namespace orvane;
using namespace orvane::store;
namespace fs = std::filesystem;

using bench::must;
using bench::Scratch;

EntryRow sample_entry(std::int64_t thread, std::int64_t n) {
    EntryRow e;
    e.thread = thread;
    e.n = n;
    e.ts = "1700000000." + std::to_string(100000 + n);
    e.author_kind = n % 3 ? AuthorKind::Person : AuthorKind::Agent;
    e.author = n % 3 ? "U0123456" : "slack:C1:1700000000.000100";
    e.text = "A message of ordinary length, with a link https://example.com/x and \"quotes\" and 中文字符 " +
             std::to_string(n);
    if (n % 10 == 0) e.attachments = {Attachment{"shot.png", "/data/uploads/shot.png", 123456, 800, 600, "abcd"}};
    e.at = 1700000000000 + n;
    return e;
}

// ---- Thread find-or-create

void BM_OpenThreadExisting(benchmark::State& state) {
    Scratch s;
    auto store = must(Store::open((s.dir / "tovik.db").string()));
    must(store->open_thread("slack:T", "C1", "1.0", std::string("t"), std::string("u")));
    for (auto _ : state) benchmark::DoNotOptimize(must(store->open_thread("slack:T", "C1", "1.0", std::nullopt, std::nullopt)));
}
BENCHMARK(BM_OpenThreadExisting);

// The same two statements through the C library with statements prepared once: the floor.
void BM_OpenThreadExistingBare(benchmark::State& state) {
    Scratch s;
    auto path = (s.dir / "tovik.db").string();
    { auto store = must(Store::open(path)); must(store->open_thread("slack:T", "C1", "1.0", std::string("t"), std::string("u"))); }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO threads (surface, channel, thread_ts, title, created_by, created_at, home) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM threads WHERE surface = ? AND channel = ? AND thread_ts = ?", -1, &sel, nullptr);
    for (auto _ : state) {
        sqlite3_bind_text(ins, 1, "slack:T", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, "C1", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, "1.0", -1, SQLITE_TRANSIENT);
        sqlite3_bind_null(ins, 4);
        sqlite3_bind_null(ins, 5);
        sqlite3_bind_int64(ins, 6, now_ms());
        sqlite3_bind_null(ins, 7);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_bind_text(sel, 1, "slack:T", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(sel, 2, "C1", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(sel, 3, "1.0", -1, SQLITE_TRANSIENT);
        if (sqlite3_step(sel) == SQLITE_ROW) {
            ThreadRow t;
            t.id = sqlite3_column_int64(sel, 0);
            t.surface = reinterpret_cast<const char*>(sqlite3_column_text(sel, 1));
            t.channel = reinterpret_cast<const char*>(sqlite3_column_text(sel, 2));
            t.thread_ts = reinterpret_cast<const char*>(sqlite3_column_text(sel, 3));
            if (auto* p = sqlite3_column_text(sel, 4)) t.title = reinterpret_cast<const char*>(p);
            if (auto* p = sqlite3_column_text(sel, 5)) t.created_by = reinterpret_cast<const char*>(p);
            t.created_at = sqlite3_column_int64(sel, 6);
            benchmark::DoNotOptimize(t);
        }
        sqlite3_reset(sel);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_OpenThreadExistingBare);

void BM_OpenThreadNew(benchmark::State& state) {
    Scratch s;
    auto store = must(Store::open((s.dir / "tovik.db").string()));
    std::int64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(store->open_thread("slack:T", "C1", std::to_string(i++), std::nullopt, std::nullopt)));
}
BENCHMARK(BM_OpenThreadNew);

// ---- Entry JSON

void BM_EntryEncode(benchmark::State& state) {
    auto e = sample_entry(1, 10);
    for (auto _ : state) benchmark::DoNotOptimize(to_text(e));
}
BENCHMARK(BM_EntryEncode);

void BM_EntryDecode(benchmark::State& state) {
    auto text = to_text(sample_entry(1, 10));
    for (auto _ : state) benchmark::DoNotOptimize(must(entry_from_text(text)));
}
BENCHMARK(BM_EntryDecode);

// ---- Archive of a 5,000-entry thread

struct ArchiveFixture {
    Scratch s;
    std::string path = (s.dir / "tovik.db").string();
    std::shared_ptr<Store> store = must(Store::open(path));
    Store::Inner in{must(sqlite::Db::open(path)), s.dir / "archive"};
    std::int64_t id = must(store->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt)).id;

    ArchiveFixture() {
        must(in.db.transaction([&]() -> Status {
            for (int n = 1; n <= 5000; ++n) TRY(insert_entry(in.db, sample_entry(id, n)));
            return {};
        }));
    }
};

void BM_ArchiveWrite5000(benchmark::State& state) {
    ArchiveFixture f;
    for (auto _ : state) {
        must(f.in.archive_thread(f.id));
        state.PauseTiming();
        must(f.in.restore_thread(f.id));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ArchiveWrite5000)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead5000(benchmark::State& state) {
    ArchiveFixture f;
    must(f.in.archive_thread(f.id));
    for (auto _ : state) {
        f.in.drop_cached(f.id);
        benchmark::DoNotOptimize(must(f.in.archived_entries(f.id)));
    }
}
BENCHMARK(BM_ArchiveRead5000)->Unit(benchmark::kMillisecond);

void BM_ArchiveRestore5000(benchmark::State& state) {
    ArchiveFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        must(f.in.archive_thread(f.id));
        state.ResumeTiming();
        must(f.in.restore_thread(f.id));
    }
}
BENCHMARK(BM_ArchiveRestore5000)->Unit(benchmark::kMillisecond);


// ---- Messages: insert_message and deliver to 3 sessions, 10,000 messages over 100 threads

// Records the wall time of each store call; a call holds the lock for at most this long.
// Thread CPU time too: a wall time far above it is waiting (the disk, or other processes), not work.
struct CallTimes {
    std::vector<double> us;
    std::vector<double> cpu_us;
    static double cpu_now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }
    template <class F>
    auto time(F&& f) {
        auto t0 = std::chrono::steady_clock::now();
        auto c0 = cpu_now();
        auto r = f();
        cpu_us.push_back(cpu_now() - c0);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        return r;
    }
    void report(benchmark::State& state) {
        std::sort(us.begin(), us.end());
        auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = us.back();
        state.counters["over_1ms"] = static_cast<double>(std::count_if(us.begin(), us.end(), [](double x) { return x > 1000; }));
        std::sort(cpu_us.begin(), cpu_us.end());
        state.counters["cpu_max_us"] = cpu_us.back();
        state.counters["cpu_over_1ms"] =
            static_cast<double>(std::count_if(cpu_us.begin(), cpu_us.end(), [](double x) { return x > 1000; }));
    }
};

void insert_and_deliver(benchmark::State& state, int archived_percent) {
    for (auto _ : state) {
        state.PauseTiming();
        Scratch s;
        auto store = must(Store::open((s.dir / "tovik.db").string()));
        std::vector<std::int64_t> threads;
        std::vector<std::string> sessions{"s1", "s2", "s3"};
        for (const auto& k : sessions) {
            SessionRow row;
            row.key = k;
            row.connect = "c1";
            row.runtime = "claude";
            row.profile = "p";
            row.workspace = "/w";
            row.token = "t" + k;
            must(store->insert_session(row));
        }
        for (int i = 0; i < 100; ++i) {
            auto t = must(store->open_thread("slack:T", "C", std::to_string(i), std::nullopt, std::nullopt)).id;
            for (const auto& k : sessions) must(store->join_thread(t, k, "c1"));
            // Some history, so that archived threads have something to bring back.
            for (int n = 0; n < 20; ++n)
                must(store->insert_message(NewMessage(t, "h" + std::to_string(n), AuthorKind::Person, "U1", "earlier")));
            threads.push_back(t);
        }
        for (int i = 0; i < archived_percent; ++i) must(store->set_thread_hidden(threads[static_cast<std::size_t>(i)], true, "auto"));
        CallTimes calls;
        state.ResumeTiming();
        for (int m = 0; m < 10000; ++m) {
            auto t = threads[static_cast<std::size_t>(m % 100)];
            auto text = "message " + std::to_string(m) + " with some words in it";
            auto got = must(calls.time([&] {
                return store->insert_message(NewMessage(t, "m" + std::to_string(m), AuthorKind::Person, "U1", text));
            }));
            must(calls.time([&] { return store->deliver(t, got.n, sessions); }));
        }
        state.PauseTiming();
        calls.report(state);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_InsertAndDeliver(benchmark::State& state) { insert_and_deliver(state, 0); }
BENCHMARK(BM_InsertAndDeliver)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_InsertAndDeliverTenPercentArchived(benchmark::State& state) { insert_and_deliver(state, 10); }
BENCHMARK(BM_InsertAndDeliverTenPercentArchived)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- The write-ahead log under a continuous writer: inbound messages (open_thread, insert_message,
// deliver) into 100 threads for ORVANE_WRITER_SECONDS seconds (default 60); the log file's largest
// size against the checkpoint threshold (1,000 pages), sampled every 100 messages.

void BM_ContinuousWriterLog(benchmark::State& state) {
    const char* env = std::getenv("ORVANE_WRITER_SECONDS");
    const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
    for (auto _ : state) {
        Scratch s;
        const auto path = (s.dir / "tovik.db").string();
        auto store = must(Store::open(path));
        SessionRow row{.key = "s1", .connect = "c1", .runtime = "claude", .profile = "p", .workspace = "/w", .token = "t"};
        must(store->insert_session(row));
        const auto page = static_cast<double>(must(must(sqlite::Db::open(path)).one_value<std::int64_t>("PRAGMA page_size")));
        std::uintmax_t largest = 0;
        std::int64_t messages = 0;
        const auto end = std::chrono::steady_clock::now() + seconds;
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 100; ++i, ++messages) {
                auto t = must(store->open_thread("slack:T", "C", std::to_string(messages % 100), std::nullopt, std::nullopt)).id;
                auto got = must(store->insert_message(NewMessage(t, "m" + std::to_string(messages), AuthorKind::Person,
                                                                 "U1", "message " + std::to_string(messages))));
                must(store->deliver(t, got.n, {"s1"}));
            }
            std::error_code ec;
            largest = std::max(largest, fs::file_size(path + "-wal", ec));
        }
        state.counters["messages"] = static_cast<double>(messages);
        state.counters["log_max_MB"] = static_cast<double>(largest) / 1e6;
        state.counters["log_max_x_threshold"] = static_cast<double>(largest) / (1000 * page);
    }
}
BENCHMARK(BM_ContinuousWriterLog)->Unit(benchmark::kSecond)->Iterations(1);

// ---- messages_before(limit 50) on a 10,000-entry thread with 1,000 edits

struct LongThread {
    Scratch s;
    std::string path = (s.dir / "tovik.db").string();
    std::shared_ptr<Store> store = must(Store::open(path));
    std::int64_t id = must(store->open_thread("slack:T", "C", "1", std::nullopt, std::nullopt)).id;
    LongThread() {
        Store::Inner in{must(sqlite::Db::open(path)), s.dir / "archive"};
        must(in.db.transaction([&]() -> Status {
            std::int64_t n = 0;
            for (int i = 0; i < 9000; ++i) {
                TRY(insert_entry(in.db, sample_entry(id, ++n)));
                if (i % 9 == 0) {  // 1,000 edits spread over the thread
                    EntryRow e = sample_entry(id, ++n);
                    e.kind = EntryKind::Edit;
                    e.target = n - 1;
                    e.ts.reset();
                    TRY(insert_entry(in.db, e));
                }
            }
            return {};
        }));
    }
};

void BM_MessagesBeforeNewest50(benchmark::State& state) {
    LongThread f;
    CallTimes calls;
    for (auto _ : state) benchmark::DoNotOptimize(must(calls.time([&] { return f.store->messages_before(f.id, std::nullopt, 50); })));
    calls.report(state);
}
BENCHMARK(BM_MessagesBeforeNewest50);

void BM_MessagesBeforeMiddle50(benchmark::State& state) {
    LongThread f;
    CallTimes calls;
    for (auto _ : state) benchmark::DoNotOptimize(must(calls.time([&] { return f.store->messages_before(f.id, 5000, 50); })));
    calls.report(state);
}
BENCHMARK(BM_MessagesBeforeMiddle50);

void BM_MessagesBeforeArchived50(benchmark::State& state) {
    LongThread f;
    must(f.store->set_thread_hidden(f.id, true, "auto"));
    CallTimes calls;
    for (auto _ : state) benchmark::DoNotOptimize(must(calls.time([&] { return f.store->messages_before(f.id, std::nullopt, 50); })));
    calls.report(state);
}
BENCHMARK(BM_MessagesBeforeArchived50);


// ---- An agent's token checked among 1,000 sessions (every call through the MCP door)

void BM_TokenLookup1000(benchmark::State& state) {
    Scratch s;
    auto store = must(Store::open((s.dir / "tovik.db").string()));
    for (int i = 0; i < 1000; ++i) {
        SessionRow row{.key = "s" + std::to_string(i), .connect = "c1", .runtime = "claude", .profile = "p",
                       .workspace = "/w", .token = "token-" + std::to_string(i)};
        must(store->insert_session(row));
    }
    for (auto _ : state) benchmark::DoNotOptimize(must(store->session_key_by_token("token-500")));
}
BENCHMARK(BM_TokenLookup1000);

// ---- Listings: list_threads over 500, 2,000 and 5,000 threads (10% archived), 20 entries each

struct ManyThreads {
    Scratch s;
    std::string path = (s.dir / "tovik.db").string();
    std::shared_ptr<Store> store = must(Store::open(path));

    // Every tenth thread archived unless `archived` is false.
    explicit ManyThreads(int threads, bool archived = true) {
        Store::Inner in{must(sqlite::Db::open(path)), s.dir / "archive"};
        std::vector<std::int64_t> ids;
        must(in.db.transaction([&]() -> Status {
            for (int i = 0; i < threads; ++i) {
                TRY(in.db.run("INSERT INTO threads (surface, channel, thread_ts, created_at) VALUES (?, 'C', ?, ?)",
                              i % 5 ? "slack:T" : "tovik", std::to_string(i), std::int64_t{1000 + i}));
                auto id = TRY(in.db.one_value<std::int64_t>("SELECT last_insert_rowid()"));
                ids.push_back(id);
                TRY(in.db.run("INSERT INTO thread_sessions VALUES (?, ?, 'c1', 1)", id, "s" + std::to_string(i % 50)));
                for (int n = 1; n <= 20; ++n) {
                    EntryRow e = sample_entry(id, n);
                    e.author = n % 3 ? "U" + std::to_string(n % 4) : "s" + std::to_string(i % 50);
                    TRY(insert_entry(in.db, e));
                }
                if (i % 3 == 0) TRY(in.db.run("INSERT INTO reads VALUES ('viewer', ?, 10, 1)", id));
            }
            TRY(in.db.run("INSERT INTO identities VALUES ('viewer', 'U1', 1)"));
            return {};
        }));
        if (archived)
            for (std::size_t i = 0; i < ids.size(); i += 10) must(store->set_thread_hidden(ids[i], true, "auto"));
    }
};

// A running station has listed before: the first listing of a store, which reads every archive and
// every thread's facts once, is measured on its own below. Left in the timed loop it is one
// iteration of a few dozen and moves their mean by milliseconds from run to run.
void BM_ListThreads(benchmark::State& state) {
    ManyThreads f(static_cast<int>(state.range(0)), state.range(1) != 0);
    must(f.store->list_threads("viewer", std::nullopt, std::nullopt));
    for (auto _ : state) benchmark::DoNotOptimize(must(f.store->list_threads("viewer", std::nullopt, std::nullopt)));
}
BENCHMARK(BM_ListThreads)
    ->ArgNames({"threads", "archived"})
    ->Args({500, 1})
    ->Args({2000, 1})
    ->Args({5000, 1})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond);

// The first listing after the store opened: every archive read, every thread's facts.
void BM_ListThreadsFirst(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ManyThreads> f;
        f.emplace(2000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(must(f->store->list_threads("viewer", std::nullopt, std::nullopt)));
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ListThreadsFirst)->Iterations(3)->Unit(benchmark::kMillisecond);

// The newest 20 of them, as chat_list reads them.
void BM_ListThreadsNewest20(benchmark::State& state) {
    ManyThreads f(static_cast<int>(state.range(0)));
    must(f.store->list_threads("viewer", std::nullopt, std::nullopt, 20));
    for (auto _ : state) benchmark::DoNotOptimize(must(f.store->list_threads("viewer", std::nullopt, std::nullopt, 20)));
}
BENCHMARK(BM_ListThreadsNewest20)->ArgNames({"threads"})->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ListOneThread(benchmark::State& state) {
    ManyThreads f(2000);
    for (auto _ : state) benchmark::DoNotOptimize(must(f.store->list_threads("viewer", std::nullopt, 1000)));
}
BENCHMARK(BM_ListOneThread)->Unit(benchmark::kMicrosecond);

// ---- session_stats for 1,000 sessions (2,000 threads' deliveries and turns)

void BM_SessionStats1000(benchmark::State& state) {
    ManyThreads f(2000);
    {
        Store::Inner in{must(sqlite::Db::open(f.path)), f.s.dir / "archive"};
        must(in.db.transaction([&]() -> Status {
            for (int k = 0; k < 1000; ++k) {
                auto key = "s" + std::to_string(k);
                TRY(in.db.run("INSERT INTO sessions (key, connect, scope, runtime, profile, workspace, token, "
                              "created_at, last_active_at) VALUES (?, 'c1', 'thread', 'claude', 'p', '/w', ?, 1, 1)",
                              key, "t" + key));
                for (int t = 0; t < 5; ++t)
                    TRY(in.db.run("INSERT INTO turns (id, session_key, kind, started_at) VALUES (?, ?, 'input', ?)",
                                  key + "-" + std::to_string(t), key, std::int64_t{t}));
                for (int n = 1; n <= 10; ++n)
                    TRY(in.db.run("INSERT INTO deliveries (thread, n, session) VALUES (?, ?, ?)",
                                  std::int64_t{k % 2000 + 1}, std::int64_t{n}, key));
            }
            return {};
        }));
    }
    for (auto _ : state) benchmark::DoNotOptimize(must(f.store->session_stats(std::nullopt)));
}
BENCHMARK(BM_SessionStats1000)->Unit(benchmark::kMillisecond);

// ---- Usage: record_usage of 5,000 records; usage_groups over 1,000,000 rows

std::vector<UsageRecord> usage_batch(int count, int offset) {
    std::vector<UsageRecord> out;
    for (int i = 0; i < count; ++i) {
        UsageRecord r;
        r.id = "call-" + std::to_string(offset + i);
        r.at = 1700000000000 + static_cast<std::int64_t>(offset + i) * 20'000;  // 1,000,000 calls over 231 days
        // A station's worth of keys: calls spread over 40 threads, 8 people, 3 profiles, 2 models.
        int k = (offset + i) / 97;
        r.turn = "turn-" + std::to_string((offset + i) / 10);
        r.thread = k % 40;
        r.person = "slack:c1:U" + std::to_string(k % 8);
        r.profile = "p" + std::to_string(k % 3);
        r.model = k % 2 ? "model-a" : "model-b";
        r.tokens.input = 1000;
        r.tokens.cache_read = 5000;
        r.tokens.output = 300;
        out.push_back(std::move(r));
    }
    return out;
}

void BM_RecordUsage5000(benchmark::State& state) {
    Scratch s;
    auto store = must(Store::open((s.dir / "tovik.db").string()));
    int round = 0;
    auto batch = usage_batch(5000, 0);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& r : batch) r.id = "r" + std::to_string(round) + "-" + r.id.substr(r.id.find('-') + 1);
        ++round;
        state.ResumeTiming();
        must(store->record_usage("/t/" + std::to_string(round), UsageFile{std::string("s"), 1, std::nullopt}, "claude", batch));
    }
}
BENCHMARK(BM_RecordUsage5000)->Unit(benchmark::kMillisecond);

void BM_UsageGroupsMillion(benchmark::State& state) {
    Scratch s;
    auto store = must(Store::open((s.dir / "tovik.db").string()));
    for (int i = 0; i < 1'000'000; i += 50'000)
        must(store->record_usage("/t", UsageFile{std::string("s" + std::to_string(i % 20)), 1, std::nullopt}, "claude",
                                 usage_batch(50'000, i)));
    const std::int64_t from = 1700000000000, to = from + 1'000'000LL * 20'000;
    std::size_t groups = 0;
    for (auto _ : state) groups = must(store->usage_groups(from, to, 60)).size();
    state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_UsageGroupsMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
