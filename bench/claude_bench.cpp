// Reading a Claude Code child's stream-JSON output: lines per second through the live decoding
// and the turn tracking, over a 100,000-line stream made of a turn recorded from the real tool
// (a Bash call, its result, a reply, then a failed model call).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/claude.hpp"

namespace {

using namespace orvane::runtime;

const std::vector<std::string>& recorded_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> one, all;
        std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/claude_stream.jsonl");
        for (std::string l; std::getline(in, l);) one.push_back(l);
        if (one.empty()) return all;
        while (all.size() < 100'000) all.push_back(one[all.size() % one.size()]);
        return all;
    }();
    return lines;
}

// The decoding alone, on lines parsed beforehand.
void BM_FeedAndTrack(benchmark::State& state) {
    std::vector<boost::json::value> parsed;
    for (auto& l : recorded_lines()) parsed.push_back(boost::json::parse(l));
    std::vector<orvane::live::LiveEvent> out;
    for (auto _ : state) {
        claude::LiveFromClaude live;
        claude::Turn turn;
        for (auto& v : parsed) {
            out.clear();
            live.feed(v, out);
            auto step = claude::track_turn(v, turn);
            benchmark::DoNotOptimize(step);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parsed.size()));
}
BENCHMARK(BM_FeedAndTrack)->Unit(benchmark::kMillisecond);

// What the line handler does per line: parse, decode, track.
void BM_ParseFeedAndTrack(benchmark::State& state) {
    const auto& lines = recorded_lines();
    std::size_t bytes = 0;
    for (auto& l : lines) bytes += l.size() + 1;
    std::vector<orvane::live::LiveEvent> out;
    claude::LineParser parser;
    for (auto _ : state) {
        claude::LiveFromClaude live;
        claude::Turn turn;
        for (auto& l : lines) {
            auto* v = parser.parse(l);
            if (!v) continue;
            out.clear();
            live.feed(*v, out);
            auto step = claude::track_turn(*v, turn);
            benchmark::DoNotOptimize(step);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseFeedAndTrack)->Unit(benchmark::kMillisecond);

}  // namespace


BENCHMARK_MAIN();
