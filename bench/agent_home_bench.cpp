// The homes and skills pass that runs at start and on every configuration change, on a data
// directory that is already up to date (the common case: nothing is written).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent_home.hpp"

namespace {

namespace fs = std::filesystem;

void BM_LinkHomesUpToDate(benchmark::State& state) {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    fs::path dir = tmpl;
    std::vector<orvane::agent_home::ProfileHome> homes;
    for (int i = 0; i < state.range(0); ++i) {
        std::string id = "p" + std::to_string(i);
        homes.push_back({id, {orvane::RuntimeKind::claude, orvane::RuntimeKind::codex}, dir / "homes" / id});
    }
    auto pass = [&] {
        bool ok = orvane::agent_home::link_agent_home(dir / "agent", homes).has_value();
        ok = orvane::agent_home::write_builtin_skills(dir / "agent", true).has_value() && ok;
        return orvane::agent_home::link_transcripts(dir, homes).has_value() && ok;
    };
    if (!pass()) state.SkipWithError("first pass failed");
    for (auto _ : state) benchmark::DoNotOptimize(pass());
    fs::remove_all(dir);
}
BENCHMARK(BM_LinkHomesUpToDate)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
