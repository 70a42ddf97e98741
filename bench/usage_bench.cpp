// Reading token usage from transcripts and listing the machine's conversations: the first pass
// of the usage reader over 1,000 sessions with 1 GB of transcripts (bytes per second), a later
// pass with 10 sessions active, and the listing of 100 conversations among those 1,000 files.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "former.hpp"
#include "machine_sessions.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "transcript_shapes.hpp"
#include "usage.hpp"

namespace {

using namespace orvane;
using namespace orvane::bench;

constexpr int kSessions = 1000;  // half Claude, half Codex
constexpr std::size_t kFileBytes = 1u << 20;

std::string codex_id(int n) { return fmt::format("0199a3b2-7c4d-7e8f-9a0b-{:012}", n); }

bool claude_session(int n) { return n % 2 == 0; }

// The session's transcript lines from turn `from` on, about `bytes` long, with answer ids of its own.
std::string turns_of(int n, int from, std::size_t bytes) {
    std::string out;
    for (int i = from; out.size() < bytes; ++i) {
        std::string turn = claude_session(n) ? claude_turn(i) : codex_turn(i);
        if (claude_session(n)) {
            const std::string own = fmt::format("\"msg_s{}_", n);
            for (std::size_t at = 0; (at = turn.find("\"msg_", at)) != std::string::npos; at += own.size())
                turn.replace(at, 5, own);
        }
        out += turn;
    }
    return out;
}

store::SessionRow session_row(int n) {
    store::SessionRow row;
    row.key = fmt::format("s{}", n);
    row.connect = "c1";
    row.runtime = claude_session(n) ? "claude" : "codex";
    row.profile = "p1";
    row.workspace = fmt::format("/Users/me/work/app{}", n);
    row.runtime_session_id = claude_session(n) ? fmt::format("5f0e8d46-35f8-4f8f-bdb2-{:012}", n) : codex_id(n);
    row.token = "token-" + row.key;
    row.created_at = row.last_active_at = 1;
    return row;
}

struct Data {
    fs::path dir = scratch() / "usage";
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    std::shared_ptr<settings::Settings> settings;

    Data() {
        fs::create_directories(dir);
        std::ofstream(dir / "config.json") << "{}";
        settings = *settings::Settings::open(dir / "config.json", dir);
        for (int n = 0; n < kSessions; ++n) {
            auto row = session_row(n);
            fs::path p;
            std::string body;
            if (claude_session(n)) {
                p = dir / "transcripts" / "claude" / former::claude_project_name(row.workspace) /
                    (*row.runtime_session_id + ".jsonl");
            } else {
                p = dir / "transcripts" / "codex" / "2026" / "03" / "01" /
                    fmt::format("rollout-2026-03-01T10-00-00-{}.jsonl", codex_id(n));
                body = fmt::format(
                    R"({{"timestamp":"2026-03-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","cwd":"{}","originator":"codex_cli_rs","cli_version":"0.80.0"}}}})"
                    "\n",
                    codex_id(n), row.workspace);
            }
            body += turns_of(n, 0, kFileBytes - body.size());
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
            files.push_back(p);
            bytes += body.size();
        }
    }

    // A store holding the 1,000 sessions and no usage yet.
    std::shared_ptr<store::Store> fresh_store(const std::string& name) const {
        auto path = dir / (name + ".db");
        fs::remove(path);
        auto store = *store::Store::open(path.string());
        for (int n = 0; n < kSessions; ++n) (void)store->insert_session(session_row(n));
        return store;
    }
};

const Data& data() {
    static const Data d;
    return d;
}

void BM_UsageFirstPass(benchmark::State& state) {
    const Data& d = data();
    boost::asio::thread_pool pool(1);
    std::int64_t rows = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = d.fresh_store(fmt::format("first-{}", round++));
        auto usage = usage::Usage::create(store, d.settings, pool);
        state.ResumeTiming();
        rows = usage->read().value_or(-1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["GB"] = static_cast<double>(d.bytes) / 1e9;
    pool.join();
}
BENCHMARK(BM_UsageFirstPass)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UsagePassTenActive(benchmark::State& state) {
    const Data& d = data();
    boost::asio::thread_pool pool(1);
    auto store = d.fresh_store("active");
    auto usage = usage::Usage::create(store, d.settings, pool);
    (void)usage->read();
    for (int n = 0; n < 10; ++n) (void)store->start_turn_for(fmt::format("t{}", n), fmt::format("s{}", n), "input", {});
    std::int64_t rows = 0;
    int turn = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < 10; ++n) std::ofstream(d.files[n], std::ios::binary | std::ios::app) << turns_of(n, turn, 1);
        ++turn;
        state.ResumeTiming();
        rows = usage->read().value_or(-1);
    }
    state.counters["rows"] = static_cast<double>(rows);
    pool.join();
}
BENCHMARK(BM_UsagePassTenActive)->Unit(benchmark::kMillisecond);

void BM_MachineList100(benchmark::State& state) {
    const Data& d = data();
    machine_sessions::MachineRoots roots{d.dir / "transcripts" / "claude", d.dir / "transcripts" / "codex"};
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = machine_sessions::list(roots, 100).size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_MachineList100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
