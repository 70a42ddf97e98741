// The Slack administration's costs:
// - an edit of a fresh manifest followed by Socket Mode off, goal under 50 us;
// - the new-app link, goal under 50 us;
// - 50 callers needing one expiring configuration token at once, against the loopback Slack:
//   goal one rotate call a round;
// - a connect edit on a configuration of 200 profiles and 200 connects: the copy, the change and
//   the configuration's checks, goal under 2 ms; and the same through the settings holder with
//   the file written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "admin/edits.hpp"
#include "admin/slack/slack.hpp"
#include "bench_support.hpp"
#include "big_config.hpp"
#include "chat/slack_app_calls.hpp"
#include "chat/slack_apps.hpp"
#include "fake_slack.hpp"
#include "settings.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::chat::slack_apps;
using namespace orvane::chat::slack_app_calls;

namespace {

void BM_ApplySettingsThenSocketModeOff(benchmark::State& state) {
    const bj::value fresh = slack_manifest("orvane");
    const SlackAppEdit edit = bench::must(read_edit(R"({"name":" Helper ","description":"Runs our agents",)"
                                                    R"("groups":{"files":false,"dm":false,"search":true}})"));
    for (auto _ : state) {
        auto m = with_socket_mode(apply_settings(fresh, edit), false);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ApplySettingsThenSocketModeOff)->Unit(benchmark::kMicrosecond);

void BM_CreateAppUrl(benchmark::State& state) {
    for (auto _ : state) {
        auto url = create_app_url("orvane");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_CreateAppUrl)->Unit(benchmark::kMicrosecond);

// Each round: the member's token has expired, 50 callers ask for it at once on the event loop.
void BM_FiftyCallersOneExpiringToken(benchmark::State& state) {
    fakes::FakeSlack slack;
    ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
    asio::thread_pool pool(4);
    std::mutex mutex;
    std::vector<config::ConfigToken> tokens;
    SlackApps apps(
        pool,
        [&] {
            std::lock_guard lock(mutex);
            return tokens;
        },
        [&](config::ConfigToken t) {
            std::lock_guard lock(mutex);
            tokens = admin::slack::upsert_token(std::move(tokens), std::move(t));
        });
    std::size_t round = 0, got = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string refresh = "r" + std::to_string(++round);
        slack.config_token("T1", "a", refresh);
        {
            std::lock_guard lock(mutex);
            tokens = {config::ConfigToken{"a", refresh, 0, "T1", "m@x.y", std::nullopt}};
        }
        asio::io_context io;
        // The answers come back from the pool: the loop is kept until every caller has one.
        auto keep = asio::make_work_guard(io);
        int ended = 0;
        state.ResumeTiming();
        for (int i = 0; i < 50; ++i)
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto t = co_await apps.token("m@x.y", "T1");
                    if (t) ++got;
                    if (++ended == 50) keep.reset();
                },
                asio::detached);
        io.run();
    }
    pool.join();
    ::unsetenv("ORVANE_SLACK_API");
    const auto rounds = static_cast<double>(round);
    state.counters["rotates_per_round"] = static_cast<double>(slack.calls("tooling.tokens.rotate").size()) / rounds;
    state.counters["tokens_per_round"] = static_cast<double>(got) / rounds;
}
BENCHMARK(BM_FiftyCallersOneExpiringToken)->Unit(benchmark::kMillisecond)->Iterations(50);

const access::Viewer kAdmin{"boss@x.y", "Boss", "admin"};
const bj::object kRequest = bj::parse(R"({"enabled":false,"slack":{"botToken":"xoxb-new"},)"
                                      R"("bind":{"effort":"high","model":"claude-sonnet-4-5"}})")
                                .as_object();
std::vector<std::string> levels(RuntimeKind, std::optional<std::string_view>, std::optional<std::string_view>) {
    return {"low", "medium", "high"};
}

// What the settings holder does under its lock, the file write aside.
void BM_ConnectEditOf200(benchmark::State& state) {
    const auto raw = bench::must(config::parse_raw(bench::big_config()));
    for (auto _ : state) {
        config::RawConfig copy = raw;
        bench::must(admin::edits::put_connect(copy, "c150", kRequest, kAdmin, levels));
        auto parsed = bench::must(config::parse_config(copy, "/data"));
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ConnectEditOf200)->Unit(benchmark::kMicrosecond);

void BM_ConnectEditOf200WithTheFile(benchmark::State& state) {
    bench::Scratch scratch;
    const auto path = scratch.dir / "config.json";
    bench::must(settings::write(path, bench::must(config::parse_raw(bench::big_config()))));
    auto holder = bench::must(settings::Settings::open(path, scratch.dir));
    for (auto _ : state) {
        auto r = holder->edit(
            [](config::RawConfig& raw) { return admin::edits::put_connect(raw, "c150", kRequest, kAdmin, levels); });
        bench::must(std::move(r));
    }
}
BENCHMARK(BM_ConnectEditOf200WithTheFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
