// Cutting long posts into pieces, and the built-in chat's timestamps under contention.
#include <benchmark/benchmark.h>

#include <string>

#include "chat/chat.hpp"
#include "chat/internal.hpp"

namespace {

// About 1 MiB of prose-like text: lines of `unit`, a paragraph break every few lines.
std::string mib_of(std::string_view unit, std::size_t line_units) {
    std::string text;
    for (std::size_t line = 0; text.size() < (1u << 20); ++line) {
        for (std::size_t i = 0; i < line_units; ++i) text += unit;
        text += line % 5 == 4 ? "\n\n" : "\n";
    }
    return text;
}

void split(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto pieces = orvane::chat::split_for_slack(text, 3500);
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitAscii(benchmark::State& state) {
    static const std::string text = mib_of("word ", 16);
    split(state, text);
}
BENCHMARK(BM_SplitAscii)->Unit(benchmark::kMillisecond);

void BM_SplitChinese(benchmark::State& state) {
    static const std::string text = mib_of("中文字", 20);
    split(state, text);
}
BENCHMARK(BM_SplitChinese)->Unit(benchmark::kMillisecond);

// A text without any newline: every piece is a hard cut.
void BM_SplitAsciiOneLine(benchmark::State& state) {
    static const std::string text(1u << 20, 'a');
    split(state, text);
}
BENCHMARK(BM_SplitAsciiOneLine)->Unit(benchmark::kMillisecond);

void BM_NextTs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvane::chat::internal::next_ts());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextTs)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
