// The profile checks, quotas and saves of the admin API:
// - PUT /profiles/{id} on a configuration of 200 profiles and 200 connects, through the admin
//   entry with its answer (the viewer's overview): its wall time less the write of config.json
//   (goal under 3 ms), with the write's own time beside it;
// - the start-up checks of 50 profiles with a checker that answers at once (the worst case for
//   the loop: every result lands together), each "ok" check followed by its first quota read:
//   the loop's longest stall (goal under 1 ms);
// - 100 POST /profiles/{id}/quota of one profile at once, the probe taking 50 ms: the probes made
//   (goal one) and how long after the probe's end the last caller was answered (goal under 1 ms);
// - the profile health the hub's pick reads (`admin::HealthRecords::get`, kept records), written
//   afresh (`admin::health_record`), and `admin::profile_health`, on tables of 200 profiles (goal
//   under 1 us).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/admin.hpp"
#include "admin/checks.hpp"
#include "admin_requests.hpp"
#include "base/files.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "big_config.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

asio::awaitable<profile_check::ProfileCheck> answered_check(config::Profile p) {
    co_return profile_check::ProfileCheck::make("ok", "可以运行", p.models);
}

quota::ProfileQuota ok_quota() {
    quota::ProfileQuota q;
    q.state = "ok";
    q.windows = {{"5 小时", 42, 1'800'000'000'000}, {"每周", 17, 1'800'100'000'000}};
    q.checked_at = store::now_ms();
    return q;
}

asio::awaitable<quota::ProfileQuota> answered_quota(config::Profile) { co_return ok_quota(); }

// The admin API over `config`, made with `parts`.
struct Station : bench::AdminStation {
    Station(const std::string& config, admin::AdminWiring parts) : AdminStation(config) { open(std::move(parts)); }
};

void put_profile() {
    admin::AdminWiring parts;
    parts.check = answered_check;
    parts.quota = answered_quota;
    Station s(bench::big_config(), std::move(parts));
    const int rounds = 200;
    std::vector<double> wall, cpu;
    bench::Stalls stalls;
    for (int i = 0; i < rounds; ++i) {
        const auto body = fmt::format(R"j({{"name":"Profile {} ({})","models":["claude-sonnet-4-5","gpt-5","m{}"],"env":{{"A":"1","B":"{}"}}}})j",
                                      i, i, i, i);
        const auto c0 = s.cpu.now();
        const auto t0 = Clock::now();
        auto reply = bench::ask_watched(s.io, *s.api, stalls, "PUT", fmt::format("/profiles/p{}", (i * 7) % 200), body);
        wall.push_back(bench::us_of(Clock::now() - t0));
        cpu.push_back(bench::us_of(s.cpu.now() - c0));
        if (reply.status != 200) {
            std::fprintf(stderr, "answer %u: %s\n", reply.status, reply.body.c_str());
            std::abort();
        }
        // The check the save starts runs to its end outside the measured request.
        s.settle();
    }
    // The write alone: the same bytes, written as the settings holder writes config.json.
    const auto [writes, size] = s.config_writes();
    const auto w = bench::spread(wall), c = bench::spread(cpu), f = bench::spread(writes);
    bench::figure("PUT /profiles/{id}, 200 profiles + 200 connects: wall p50 less the write p50", (w.p50 - f.p50) / 1000,
                  "ms", 3,
                  fmt::format("[wall p50 {:.2f} p99 {:.2f} ms; station CPU p50 {:.2f} ms; write of {} KB p50 {:.2f} "
                              "p99 {:.2f} ms; {} requests]",
                              w.p50 / 1000, w.p99 / 1000, c.p50 / 1000, size / 1024, f.p50 / 1000, f.p99 / 1000,
                              rounds)
                      .c_str());
    std::printf("%-72s %10.3f ms (loop CPU between 1 ms ticks; late tick %.3f ms, less waits for a processor %.3f ms)\n",
                "  the same: the loop's longest stall, the write included", stalls.worst_work_us / 1000.0,
                stalls.worst_us / 1000.0, stalls.worst_own_us / 1000.0);
}

void start_up_checks() {
    bj::array profiles;
    for (int i = 0; i < 50; ++i)
        profiles.push_back(bj::object{{"id", "p" + std::to_string(i)},
                                      {"runtime", i % 2 ? "codex" : "claude"},
                                      {"home", "homes/p" + std::to_string(i)},
                                      {"models", bj::array{"claude-sonnet-4-5", "gpt-5"}}});
    bench::Stalls stalls;
    std::size_t stored = 0;
    for (int round = 0; round < 5; ++round) {
        admin::AdminWiring parts;
        parts.check = answered_check;
        parts.quota = answered_quota;
        parts.check_on_start = true;
        parts.first_checks_after = std::chrono::milliseconds(20);
        Station s(bj::serialize(bj::object{{"profiles", profiles}}), std::move(parts));
        // Until every check and every first quota is stored.
        auto all_done = [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer t(s.io);
            for (;;) {
                auto status = bench::must(s.store->profile_status());
                std::size_t both = 0;
                for (const auto& p : status) both += p.check && p.quota ? 1 : 0;
                if (both == 50) co_return both;
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        stored = bench::run_watched(s.io, all_done(), stalls);
    }
    bench::figure("start-up checks of 50 profiles (5 starts): the loop's longest stall", stalls.worst_work_us / 1000.0,
                  "ms", 1,
                  fmt::format("[loop CPU between 1 ms ticks; late tick {:.3f} ms, less waits for a processor {:.3f} "
                              "ms; {} checks and quotas stored]",
                              stalls.worst_us / 1000.0, stalls.worst_own_us / 1000.0, stored)
                      .c_str());
}

void hundred_refreshes() {
    int probes = 0;
    Clock::time_point probe_end{};
    admin::AdminWiring parts;
    parts.quota = [&](config::Profile) -> asio::awaitable<quota::ProfileQuota> {
        ++probes;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        probe_end = Clock::now();
        co_return ok_quota();
    };
    Station s(bench::big_config(), std::move(parts));
    double latest_after_ms = 0;
    int before_end = 0, answered = 0;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Clock::time_point> at;
        std::vector<unsigned> statuses;
        for (int i = 0; i < 100; ++i)
            asio::co_spawn(
                s.io,
                [&]() -> asio::awaitable<void> {
                    auto answer = co_await s.api->handle(bench::admin_request("POST", "/profiles/p0/quota", ""),
                                                         bench::member_viewer());
                    at.push_back(Clock::now());
                    statuses.push_back(answer.status());
                },
                asio::detached);
        bench::drive(s.io, [&] { return at.size() == 100; });
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (statuses[i] != 200) std::abort();
            if (at[i] <= probe_end) ++before_end;
            latest_after_ms = std::max(latest_after_ms, std::chrono::duration<double, std::milli>(at[i] - probe_end).count());
        }
        answered += static_cast<int>(at.size());
    }
    bench::figure("100 quota refreshes of one profile at once: probes a round", static_cast<double>(probes) / rounds,
                  "probes", 1.01, fmt::format("[{} rounds]", rounds).c_str());
    bench::figure("  the same: the last answer after the probe's end", latest_after_ms, "ms", 1,
                  fmt::format("[{} of {} answered at once with the last quota, before the end]", before_end, answered)
                      .c_str());
}

// Tables of 200 profiles as a running station holds them: every check with its models (Codex
// ones with their efforts), every quota with two windows.
struct Tables {
    admin::Checks checks;
    admin::Quotas quotas;
    Tables() {
        for (int i = 0; i < 200; ++i) {
            auto c = profile_check::ProfileCheck::make("ok", "可以运行", std::vector<std::string>{"claude-sonnet-4-5", "gpt-5"});
            if (i % 2)
                c.model_efforts = profile_check::ModelEfforts{
                    {"codex", {{"gpt-5", {"low", "medium", "high"}}, {"gpt-5-codex", {"low", "medium", "high"}}}}};
            checks.emplace("p" + std::to_string(i), std::move(c));
            quotas.emplace("p" + std::to_string(i), ok_quota());
        }
    }
};

// Through the kept records, as the hub's health source reads them.
void BM_HealthRecordAsThePickReadsIt(benchmark::State& state) {
    Tables t;
    admin::HealthRecords records;
    int i = 0;
    for (auto _ : state) {
        auto h = records.get(t.checks, t.quotas, "p" + std::to_string(i++ % 200));
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HealthRecordAsThePickReadsIt);

// The records written from the tables, as every read did before they were kept.
void BM_HealthRecordWritten(benchmark::State& state) {
    Tables t;
    int i = 0;
    for (auto _ : state) {
        auto h = admin::health_record(t.checks, t.quotas, "p" + std::to_string(i++ % 200));
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HealthRecordWritten);

void BM_ProfileHealth(benchmark::State& state) {
    Tables t;
    int i = 0;
    for (auto _ : state) {
        auto h = admin::profile_health(t.checks, t.quotas, "p" + std::to_string(i++ % 200));
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_ProfileHealth);

}  // namespace

int main(int argc, char** argv) {
    bench::start_report();
    put_profile();
    start_up_checks();
    hundred_refreshes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
