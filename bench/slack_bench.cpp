// The Slack side's costs against the loopback Slack Web API:
// - one Web API call with keep-alive: wall time, and the station's CPU (event loop plus the
//   blocking pool's thread; the fake's own thread is not counted), goal under 100 us a call;
// - 1,000 threads whose status changes every 100 ms: Slack calls a second, goal at most 500;
// - 5,000 sessions and 1,000 names learned within 1 s: change callback runs and file writes,
//   goal at most 5 runs and one write per 2 s.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "chat/names.hpp"
#include "chat/status.hpp"
#include "chat/web_api.hpp"
#include "fake_slack.hpp"
#include "store.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::chat;
using std::chrono::milliseconds;

namespace {

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU clock of the (single) thread of a pool.
clockid_t pool_clock(asio::thread_pool& pool) {
    std::promise<pthread_t> thread;
    asio::post(pool, [&thread] { thread.set_value(::pthread_self()); });
    auto id = thread.get_future().get();
    clockid_t clock{};
    ::pthread_getcpuclockid(id, &clock);
    return clock;
}

// User-space CPU seconds of the calling thread.
double user_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

double pool_user_seconds(asio::thread_pool& pool) {
    std::promise<double> seconds;
    asio::post(pool, [&seconds] { seconds.set_value(user_seconds()); });
    return seconds.get_future().get();
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

void BM_WebApiKeepAlive(benchmark::State& state) {
    fakes::FakeSlack slack;
    ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
    asio::io_context io;
    asio::thread_pool pool(1);
    const clockid_t worker = pool_clock(pool);
    const web_api::Fields fields{{"channel", "C0123456789"}, {"thread_ts", "1700000000.000100"}, {"text", "你好 & hello"}};
    double station = 0, user = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // One call first: the connection is open before the measured ones.
            auto first = co_await web_api::call(pool, "chat.postMessage", fields, "xoxb-bench");
            if (!first) state.SkipWithError(first.error().full().c_str());
            double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) + cpu_seconds(worker);
            double user_start = user_seconds() + pool_user_seconds(pool);
            for (auto _ : state) {
                auto r = co_await web_api::call(pool, "chat.postMessage", fields, "xoxb-bench");
                benchmark::DoNotOptimize(r);
            }
            station = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) + cpu_seconds(worker) - start;
            user = user_seconds() + pool_user_seconds(pool) - user_start;
        },
        asio::detached);
    io.run();
    pool.join();
    ::unsetenv("ORVANE_SLACK_API");
    const auto calls = static_cast<double>(state.iterations());
    state.counters["station_cpu_us"] = station * 1e6 / calls;
    // Of that, the part outside the kernel (the rest is mostly the loopback's TCP).
    state.counters["station_user_us"] = user * 1e6 / calls;
    state.counters["connections"] = static_cast<double>(slack.connections());
}
BENCHMARK(BM_WebApiKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatusOfManyThreads(benchmark::State& state) {
    constexpr int kThreads = 1000;
    constexpr auto kEvery = milliseconds(100);
    // The first second holds every thread's first status, sent at once; the rate is taken over
    // the whole 2 s periods after it.
    constexpr auto kFirst = std::chrono::seconds(1);
    constexpr auto kSteady = std::chrono::seconds(6);
    const std::string_view texts[] = {"正在思考…", "正在查看文件…", "正在运行命令…", "正在修改文件…"};
    for (auto _ : state) {
        asio::io_context io;
        std::atomic<long> calls{0};
        auto caller = [&calls](std::string, web_api::Fields) -> asio::awaitable<Status> {
            ++calls;
            co_return Status{};
        };
        std::vector<std::shared_ptr<status::ThreadStatus>> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.push_back(status::ThreadStatus::create(io.get_executor(), caller, "C1", std::to_string(i) + ".0"));
        double cpu = 0;
        long first = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
                auto begin = std::chrono::steady_clock::now();
                for (std::size_t round = 0; std::chrono::steady_clock::now() < begin + kFirst + kSteady; ++round) {
                    if (first == 0 && std::chrono::steady_clock::now() >= begin + kFirst) first = calls.load();
                    for (int i = 0; i < kThreads; ++i)
                        status::ThreadStatus::say(threads[i], std::string(texts[(round + i) % 4]), std::nullopt);
                    co_await sleep_for(kEvery);
                }
                cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
                io.stop();
            },
            asio::detached);
        io.run();
        state.counters["first_second_calls"] = static_cast<double>(first);
        state.counters["slack_calls_per_s"] =
            static_cast<double>(calls.load() - first) / std::chrono::duration<double>(kSteady).count();
        state.counters["loop_cpu_share"] = cpu / std::chrono::duration<double>(kFirst + kSteady).count();
    }
}
BENCHMARK(BM_StatusOfManyThreads)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_NamesBurst(benchmark::State& state) {
    constexpr int kSessions = 5000;
    constexpr int kNames = 1000;
    fakes::FakeSlack slack;
    for (int i = 0; i < kNames; ++i) slack.person("U" + std::to_string(i), {{"name", "person " + std::to_string(i)}});
    ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
    fs::path dir = fs::temp_directory_path() / ("slack-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto store = *store::Store::open((dir / "tovik.db").string());
    for (int i = 0; i < kSessions; ++i) {
        store::SessionRow row;
        row.key = "c1:C1:" + std::to_string(i);
        row.connect = "c1";
        row.runtime = "claude";
        row.profile = "p1";
        row.workspace = "/w";
        row.token = "token-" + std::to_string(i);
        (void)store->insert_session(row);
    }
    for (auto _ : state) {
        asio::io_context io;
        asio::thread_pool pool(4);
        fs::path file = dir / "slack-names.json";
        fs::remove(file);
        auto book = names::NameBook::open(file, io.get_executor(), pool);
        book->attach(store);
        auto rx = store->changes().subscribe(io.get_executor());
        long notices = 0, writes = 0;
        double span = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // 1,000 new names over one second, ten every 10 ms on a fixed schedule (a sleep after
                // each ten would add every timer's lateness and stretch the burst past the second),
                // then 2.5 s for the last save.
                auto begin = std::chrono::steady_clock::now();
                asio::steady_timer pace(io);
                for (int i = 0; i < kNames; ++i) {
                    book->person("u:T1:U" + std::to_string(i), "U" + std::to_string(i), "xoxb");
                    if (i % 10 == 9) {
                        pace.expires_at(begin + milliseconds(10 * (i + 1) / 10));
                        co_await pace.async_wait(asio::use_awaitable);
                    }
                }
                ino_t seen = 0;
                auto end = std::chrono::steady_clock::now() + milliseconds(3500);
                while (std::chrono::steady_clock::now() < end) {
                    struct stat st{};
                    if (::stat(file.c_str(), &st) == 0 && st.st_ino != seen) {
                        seen = st.st_ino;
                        ++writes;
                    }
                    while (auto got = rx->try_recv()) notices += *got ? 1 : static_cast<long>(got->error().missed);
                    if (span == 0 && book->entries().size() == kNames)
                        span = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                    co_await sleep_for(milliseconds(5));
                }
                io.stop();
            },
            asio::detached);
        io.run();
        pool.join();
        state.counters["callback_runs"] = static_cast<double>(notices) / kSessions;
        state.counters["writes"] = static_cast<double>(writes);
        state.counters["names"] = static_cast<double>(book->entries().size());
        // From the first question to the last name learned.
        state.counters["changes_span_s"] = span;
    }
    ::unsetenv("ORVANE_SLACK_API");
    fs::remove_all(dir);
}
BENCHMARK(BM_NamesBurst)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
