// Our strict reader against Boost.JSON's parser on a configuration-like document of about 1 MiB.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace {

// Profiles with model lists and environments, connects with tokens and kept keys: the shapes of
// config.json, repeated until the text passes 1 MiB.
std::string config_like_document() {
    boost::json::array profiles, connects;
    for (int i = 0; profiles.size() < 400; ++i) {
        boost::json::object p;
        p["id"] = "profile-" + std::to_string(i);
        p["name"] = "Profile 名前 " + std::to_string(i);
        p["runtime"] = i % 2 ? "claude" : "codex";
        p["access"] = {{"kind", "anthropic-api"}, {"key", "sk-ant-api03-" + std::string(40, 'x')}};
        p["home"] = "homes/profile-" + std::to_string(i);
        p["env"] = {{"ANTHROPIC_BASE_URL", "https://example.invalid/v1"}, {"PATH_EXTRA", "/opt/bin:/usr/local/bin"}};
        boost::json::array models;
        for (int m = 0; m < 12; ++m) models.emplace_back("claude-sonnet-4-5-2025" + std::to_string(1000 + m) + "[1m]");
        p["models"] = std::move(models);
        p["backgroundOnMessage"] = i % 3 == 0;
        profiles.emplace_back(std::move(p));
    }
    for (int i = 0; connects.size() < 400; ++i) {
        boost::json::object c;
        c["id"] = "connect-" + std::to_string(i);
        c["enabled"] = true;
        c["mode"] = "multi-session";
        c["slack"] = {{"appToken", "xapp-1-" + std::string(60, 'a')},
                      {"botToken", "xoxb-" + std::string(50, 'b')},
                      {"team", {{"id", "T0123"}, {"name", "Team \"quoted\"\n"}}}};
        c["bind"] = {{"runtime", "claude"}, {"model", "claude-opus-4-1"}, {"effort", "high"}};
        c["extra"] = {{"weights", {0.25, 1.5e-3, 42, -7}}, {"note", nullptr}};
        connects.emplace_back(std::move(c));
    }
    boost::json::object root{{"profiles", std::move(profiles)}, {"connects", std::move(connects)},
                             {"warmMinutes", 30.0}, {"maxNudges", 2}};
    std::string one = orvane::json::write_pretty(root);
    std::string text = "[";
    while (text.size() < (1u << 20)) {
        if (text.size() > 1) text += ",\n";
        text += one;
    }
    text += "]\n";
    return text;
}

const std::string& document() {
    static const std::string text = config_like_document();
    return text;
}

void BM_OurParse(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto v = orvane::json::parse(text);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurParse)->Unit(benchmark::kMicrosecond);

void BM_OurSkip(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        orvane::json::Reader r(text);
        if (!r.skip()) state.SkipWithError("skip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurSkip)->Unit(benchmark::kMicrosecond);

void BM_BoostParse(benchmark::State& state) {
    const auto& text = document();
    boost::json::parse_options opt;
    opt.max_depth = 127;
    for (auto _ : state) {
        boost::json::error_code ec;
        auto v = boost::json::parse(text, ec, {}, opt);
        if (ec) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
