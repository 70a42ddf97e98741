// A large configuration: 200 profiles of 200 models each, and connects. Reading, checking,
// writing, one edit through the settings holder (file write included) and a read of the
// published configuration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "config.hpp"
#include "settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

config::RawConfig large_config() {
    config::RawConfig raw;
    raw.profiles.emplace();
    for (int i = 0; i < 200; ++i) {
        config::RawProfile p;
        p.id = "profile-" + std::to_string(i);
        p.name = "Profile " + std::to_string(i);
        p.home = "homes/" + p.id;
        p.access = config::RawProfileAccess{i % 2 ? AccessKind::opencode_go : AccessKind::subscription, "key-" + p.id};
        p.runtime = RuntimeKind::codex;
        p.env = profiles::Env{{"EXTRA_PATH", "/opt/bin"}, {"MODE", "fast"}};
        p.models.emplace();
        for (int m = 0; m < 200; ++m) p.models->push_back("vendor/model-" + std::to_string(m) + "-20250101");
        raw.profiles->push_back(std::move(p));
    }
    raw.connects.emplace();
    for (int i = 0; i < 50; ++i) {
        config::RawConnect c;
        c.id = "connect-" + std::to_string(i);
        c.slack = config::RawSlack{.app_token = "xapp", .bot_token = "xoxb", .app_id = "A1", .team = std::nullopt,
                                   .bot_name = "Bot", .bot_image = std::nullopt};
        c.bind.runtime = RuntimeKind::claude;
        c.bind.effort = "high";
        raw.connects->push_back(std::move(c));
    }
    raw.warm_minutes = 30.0;
    return raw;
}

const std::string& large_text() {
    static const std::string text = config::render(large_config());
    return text;
}

void BM_ConfigRead(benchmark::State& state) {
    const auto& text = large_text();
    for (auto _ : state) {
        auto raw = config::parse_raw(text);
        if (!raw) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(raw);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigRead)->Unit(benchmark::kMillisecond);

void BM_ConfigCheck(benchmark::State& state) {
    auto raw = large_config();
    for (auto _ : state) {
        auto c = config::parse_config(raw, "/data");
        if (!c) state.SkipWithError("check failed");
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ConfigCheck)->Unit(benchmark::kMillisecond);

void BM_ConfigRender(benchmark::State& state) {
    auto raw = large_config();
    for (auto _ : state) benchmark::DoNotOptimize(config::render(raw));
    state.counters["bytes"] = static_cast<double>(large_text().size());
}
BENCHMARK(BM_ConfigRender)->Unit(benchmark::kMillisecond);

struct Holder {
    fs::path dir;
    std::shared_ptr<settings::Settings> settings;
    Holder() {
        char tmpl[] = "/tmp/config-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        (void)files::write_atomic(dir / "config.json", large_text());
        settings = *settings::Settings::open(dir / "config.json", dir);
    }
    ~Holder() { fs::remove_all(dir); }
};

void BM_SettingsEdit(benchmark::State& state) {
    Holder h;
    std::uint32_t n = 0;
    for (auto _ : state) {
        auto r = h.settings->edit([&](config::RawConfig& raw) -> Status {
            raw.max_nudges = ++n;
            return {};
        });
        if (!r) state.SkipWithError("edit failed");
    }
}
BENCHMARK(BM_SettingsEdit)->Unit(benchmark::kMillisecond);

void BM_SettingsConfig(benchmark::State& state) {
    Holder h;
    for (auto _ : state) benchmark::DoNotOptimize(h.settings->config());
}
BENCHMARK(BM_SettingsConfig);

}  // namespace

BENCHMARK_MAIN();
