// Reading agent transcripts and framing messages for agents: a whole 100 MB transcript read by a
// fresh tail (bytes per second, and the process's peak memory), a 4 KiB append read by a tail
// that is at the end already, and the framing of 200 delivered messages with quotes and files.
//
// The transcripts are written once per run into a scratch directory, in the shapes the real tools
// write (lines of Claude Code and Codex as an end-to-end run records them: large context lines,
// thinking, answers, tool calls and their outputs, usage on every assistant line).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "instructions.hpp"
#include "transcript_shapes.hpp"
#include "transcript.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::bench;

constexpr std::uint64_t kTranscriptBytes = 100ull << 20;

// The transcript of the kind, 100 MB long, written once per run.
const fs::path& transcript_file(RuntimeKind kind) {
    auto make = [](RuntimeKind k) {
        fs::path p = scratch() / (k == RuntimeKind::claude ? "claude.jsonl" : "codex.jsonl");
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::uint64_t written = 0;
        for (int i = 0; written < kTranscriptBytes; ++i) {
            std::string turn = k == RuntimeKind::claude ? claude_turn(i) : codex_turn(i);
            out << turn;
            written += turn.size();
        }
        return p;
    };
    static const fs::path claude = make(RuntimeKind::claude);
    static const fs::path codex = make(RuntimeKind::codex);
    return kind == RuntimeKind::claude ? claude : codex;
}

double peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ReadWholeTranscript(benchmark::State& state) {
    const auto kind = static_cast<RuntimeKind>(state.range(0));
    const fs::path& path = transcript_file(kind);
    const auto size = fs::file_size(path);
    std::size_t entries = 0;
    for (auto _ : state) {
        transcript::TranscriptTail tail(kind, path);
        entries = tail.read().second.size();
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadWholeTranscript)
    ->ArgName("codex")
    ->Arg(static_cast<int>(RuntimeKind::claude))
    ->Arg(static_cast<int>(RuntimeKind::codex))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ReadAppend4KiB(benchmark::State& state) {
    const auto kind = static_cast<RuntimeKind>(state.range(0));
    fs::path path = scratch() / "append.jsonl";
    { std::ofstream(path, std::ios::trunc) << (kind == RuntimeKind::claude ? claude_turn(0) : codex_turn(0)); }
    transcript::TranscriptTail tail(kind, path);
    tail.read();
    // About 4 KiB of complete lines of the kind.
    std::string chunk;
    {
        std::string turn = kind == RuntimeKind::claude ? claude_turn(1) : codex_turn(1);
        for (std::size_t start = 0; start < turn.size() && chunk.size() < 4096;) {
            auto end = turn.find('\n', start);
            std::string line = turn.substr(start, end + 1 - start);
            start = end + 1;
            if (line.size() <= 4096 - chunk.size()) chunk += line;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (auto _ : state) {
        state.PauseTiming();
        out << chunk << std::flush;
        state.ResumeTiming();
        auto fresh = tail.read();
        benchmark::DoNotOptimize(fresh);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.counters["chunk_bytes"] = static_cast<double>(chunk.size());
}
BENCHMARK(BM_ReadAppend4KiB)
    ->ArgName("codex")
    ->Arg(static_cast<int>(RuntimeKind::claude))
    ->Arg(static_cast<int>(RuntimeKind::codex))
    ->Unit(benchmark::kMicrosecond);

void BM_FormatInbound200(benchmark::State& state) {
    std::vector<store::PendingMessage> pending;
    for (int i = 0; i < 200; ++i) {
        store::PendingMessage p;
        p.surface = i % 2 ? "tovik" : "slack:T1";
        p.channel = i % 2 ? "TOVIK" : "C0123ABCD";
        p.thread_ts = fmt::format("1700000000.{:06}", i / 10);
        p.connect = i % 2 ? "tovik" : "team";
        auto& m = p.message;
        m.thread = i / 10;
        m.n = i % 10 + 1;
        m.ts = fmt::format("1700000001.{:06}", i);
        m.author_kind = i % 5 ? store::AuthorKind::Person : store::AuthorKind::Agent;
        m.author = i % 5 ? fmt::format("U{:08}", i % 7) : "team:C0123ABCD:1700000000.000001";
        m.text = fmt::format("Message {} with \"quotes\" & <tags> and some words to read, about the build of step {}.",
                             i, i % 13);
        m.client = i % 2 ? std::optional<std::string>("orvane-desktop 1.4.2") : std::nullopt;
        m.quotes = {{"Ann", "an earlier line\nand its second line", "look here", "1700000000.000100", "page", "shot.png"},
                    {"Bo", "your answer", "", std::nullopt, "agent", std::nullopt}};
        m.attachments = {{"shot.png", "/Users/me/.orvane/sessions/s/uploads/2026-03-01T10-00-00-shot.png", 183'220},
                         {"report.pdf", "/Users/me/.orvane/sessions/s/uploads/2026-03-01T10-00-00-report.pdf", 91'002}};
        pending.push_back(std::move(p));
    }
    std::set<std::int64_t> unheard{1, 3, 5, 7};
    instructions::Names names;
    for (int u = 0; u < 7; ++u) names[fmt::format("U{:08}", u)] = fmt::format("Person {} & co", u);
    instructions::Names yous{{"team", "orv (<@B0001>)"}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = instructions::format_inbound(pending, unheard, names, yous);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatInbound200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
