// Claude logins and profile checks against loopback fakes:
// - `access_token` on a usable login: wall time a call, its file read on the blocking pool;
//   goal under 200 us;
// - 20 callers renewing one expired login at once: token requests (goal one) and how long after
//   the endpoint's answer the last caller had its token (goal under 100 ms);
// - 20 profile checks at once (keys against the fake vendors, logins through scripted status
//   commands): the event loop's longest stall, goal under 1 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "bench_support.hpp"
#include "claude_oauth.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "profile_check.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Runs the loop until `done` holds.
template <class F>
void run_until(asio::io_context& io, F done) {
    io.restart();
    while (!done()) io.run_one_for(std::chrono::milliseconds(10));
}

void BM_UsableAccessToken(benchmark::State& state) {
    bench::Scratch scratch;
    const fs::path dir = scratch.dir / "claude";
    fs::create_directories(dir);
    write(dir / ".credentials.json",
          R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt","expiresAt":4102444800000,"scopes":["user:inference"]}})");
    asio::io_context io;
    asio::thread_pool pool(2);
    claude_oauth::Renewals renewals(pool);
    profiles::Env env{{"HOME", scratch.dir.string()}};
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto got = co_await claude_oauth::access_token(renewals, dir, std::nullopt, "http://127.0.0.1:9", env);
            if (!got) state.SkipWithError(got.error().full().c_str());
            done = true;
        }, asio::detached);
        run_until(io, [&] { return done; });
    }
}
BENCHMARK(BM_UsableAccessToken)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwentyRenewers(benchmark::State& state) {
    bench::Scratch scratch;
    const fs::path dir = scratch.dir / "claude";
    fs::create_directories(dir);
    std::atomic<int> requests{0};
    std::mutex mutex;
    Clock::time_point answered;
    fakes::FakeHttp endpoint([&](const fakes::Request&) {
        ++requests;
        std::lock_guard lock(mutex);
        answered = Clock::now();
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"new","expires_in":3600})")};
    });
    asio::io_context io;
    asio::thread_pool pool(2);
    claude_oauth::Renewals renewals(pool);
    profiles::Env env{{"HOME", scratch.dir.string()}};
    double worst_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write(dir / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"rt","expiresAt":1}})");
        requests = 0;
        state.ResumeTiming();
        int done = 0;
        Clock::time_point last;
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto got = co_await claude_oauth::access_token(renewals, dir, std::nullopt,
                                                               endpoint.origin() + "/v1/oauth/token", env);
                if (!got || got->token != "new") state.SkipWithError("a caller got no renewed token");
                last = Clock::now();
                ++done;
            }, asio::detached);
        run_until(io, [&] { return done == 20; });
        std::lock_guard lock(mutex);
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(last - answered).count());
        state.counters["token_requests"] = requests.load();
    }
    state.counters["last_answered_after_ms"] = worst_ms;
}
BENCHMARK(BM_TwentyRenewers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TwentyChecks(benchmark::State& state) {
    bench::Scratch scratch;
    const fs::path bin = scratch.dir / "bin", home = scratch.dir / "home";
    fs::create_directories(bin);
    fs::create_directories(home);
    write(bin / "claude", "#!/bin/sh\necho '{\"loggedIn\": true, \"subscriptionType\": \"max\"}'\n");
    write(bin / "codex", "#!/bin/sh\necho 'Logged in using ChatGPT' >&2\n");
    write(home / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"at"}})");
    for (const char* name : {"claude", "codex"}) fs::permissions(bin / name, fs::perms(0755));
    fakes::FakeAnthropic anthropic([](const fakes::Call&) { return fakes::Reply::text("unused"); });
    anthropic.set_models(200, {"a", "b", "c"});
    fakes::FakeHttp opencode([](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"data":[{"id":"b"},{"id":"a"}]})")};
    });

    asio::io_context io;
    asio::thread_pool pool(2);
    claude_oauth::Renewals renewals(pool);
    auto origins = origins::Origins::at(anthropic.origin());
    origins.opencode_go = opencode.origin() + "/zen/go";
    fs::create_directories(scratch.dir / "tmp");
    profile_check::Checker checker{pool, renewals, origins, no_keychain::Keychain{.temp_dir = scratch.dir / "tmp"}};
    const profiles::Env env{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", scratch.dir.string()}};
    const AccessKind kinds[] = {AccessKind::anthropic_api, AccessKind::opencode_go, AccessKind::subscription,
                                AccessKind::subscription};
    std::int64_t worst_us = 0, worst_own_us = 0, worst_work_us = 0;
    for (auto _ : state) {
        int done = 0;
        bool ticking = true;
        bool ended = false;
        // How late each 1 ms tick comes, as it was and less the time the loop's thread waited for a
        // processor meanwhile (other work on the machine).
        auto ticker = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            const bench::RunDelay delay;
            while (ticking) {
                const auto due = Clock::now() + std::chrono::milliseconds(1);
                const auto waited = delay.now();
                const auto worked = bench::thread_cpu();
                t.expires_at(due);
                co_await t.async_wait(asio::use_awaitable);
                const auto work = std::chrono::duration_cast<std::chrono::microseconds>(bench::thread_cpu() - worked);
                worst_work_us = std::max<std::int64_t>(worst_work_us, work.count());
                auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due);
                auto own = late - std::chrono::duration_cast<std::chrono::microseconds>(delay.now() - waited);
                worst_us = std::max<std::int64_t>(worst_us, late.count());
                worst_own_us = std::max<std::int64_t>(worst_own_us, own.count());
            }
            ended = true;
        };
        asio::co_spawn(io, ticker(), asio::detached);
        for (int i = 0; i < 20; ++i) {
            profile_check::CheckInput in{.key = "k", .home = home, .environment = env, .access = kinds[i % 4],
                                    .runtime = i % 4 == 3 ? RuntimeKind::codex : RuntimeKind::claude};
            asio::co_spawn(io, [&, in]() -> asio::awaitable<void> {
                auto got = co_await profile_check::check(checker, in);
                if (!got || got->state != "ok") state.SkipWithError("a check did not come out ok");
                ++done;
            }, asio::detached);
        }
        run_until(io, [&] { return done == 20; });
        state.PauseTiming();
        ticking = false;
        run_until(io, [&] { return ended; });
        state.ResumeTiming();
    }
    state.counters["worst_loop_stall_us"] = static_cast<double>(worst_us);
    state.counters["less_run_delay_us"] = static_cast<double>(worst_own_us);
    // The most processor time the loop used between two ticks (its work, without its waits).
    state.counters["tick_cpu_us"] = static_cast<double>(worst_work_us);
}
BENCHMARK(BM_TwentyChecks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
