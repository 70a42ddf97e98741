// Our strict reader against Boost.JSON's parser on a configuration-like document of about 1 MiB;
// our writer against Boost.JSON's serializer on it and on many short values.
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

// Writing: our writer on the document as a value, and on many short values (an admin answer's
// lists of ids), each beside Boost.JSON's serializer.
const boost::json::value& document_value() {
    static const boost::json::value v = boost::json::parse(document());
    return v;
}

const boost::json::value& short_values() {
    static const boost::json::value v = [] {
        boost::json::array entries;
        for (int i = 0; i < 300; ++i) {
            boost::json::array ids;
            for (int c = 0; c < 200; ++c) ids.emplace_back("c" + std::to_string(c));
            entries.emplace_back(boost::json::object{{"id", "p" + std::to_string(i)}, {"homeExists", true},
                                                     {"quota", nullptr}, {"usedBy", std::move(ids)}});
        }
        return boost::json::value(std::move(entries));
    }();
    return v;
}

template <class Write>
void write_bench(benchmark::State& state, const boost::json::value& v, Write write) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = write(v);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
auto ours = [](const boost::json::value& v) { return orvane::json::write(v); };
auto boosts = [](const boost::json::value& v) { return boost::json::serialize(v); };
void BM_OurWrite(benchmark::State& state) { write_bench(state, document_value(), ours); }
void BM_BoostSerialize(benchmark::State& state) { write_bench(state, document_value(), boosts); }
void BM_OurWriteShortValues(benchmark::State& state) { write_bench(state, short_values(), ours); }
void BM_BoostSerializeShortValues(benchmark::State& state) { write_bench(state, short_values(), boosts); }
BENCHMARK(BM_OurWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurWriteShortValues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostSerializeShortValues)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
