// The cloud link against the loopback cloud: a flood of 10,000 notices published at once while the
// sender waits on the cloud (each publish's time, and the station's processor time per notice
// sent), a state event of a large workspace (how long `apply_event` holds the loop), and the
// presence socket's return after the cloud closed it. Reports wall and processor time: the
// machine may be loaded by other work.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "admin/notify.hpp"
#include "base/json.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "cloud.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "log_capture.hpp"
#include "notify.hpp"
#include "presence.hpp"

namespace {

using namespace orvane;
using namespace orvane::station;
namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kNotify = "/v1/stations/notify";

double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double us_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::size_t lines_with(const orvane::testing::LogCapture& logs, std::string_view part) {
    auto lines = logs.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A station enrolled at the loopback cloud: its key, its record naming the fake's origin, written.
struct Enrolled {
    bench::Scratch scratch;
    fakes::FakeCloud cloud;
    SecretKey key = bench::must(load_or_create_secret_key(scratch.dir));
    std::string id = station_id(key);
    CloudState record;

    Enrolled() {
        cloud.expect_station(id);
        record.origin = cloud.origin();
        record.station = id;
        record.workspace = "w1";
        record.workspace_name = "Workspace";
        record.name = "mac";
        record.relay_url = "http://127.0.0.1:9";
        bench::must(write_cloud_json(scratch.dir, record));
    }
};

// The processor time a thread of a pool has used, read from this thread.
class PoolThreadCpu {
public:
    explicit PoolThreadCpu(asio::thread_pool& pool) {
        std::promise<pthread_t> self;
        asio::post(pool, [&] { self.set_value(::pthread_self()); });
        if (::pthread_getcpuclockid(self.get_future().get(), &clock_) != 0) std::abort();
    }
    std::chrono::nanoseconds now() const {
        timespec ts{};
        ::clock_gettime(clock_, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

private:
    clockid_t clock_{};
};

// One notice as the application publishes it.
bj::value notice(int n) {
    return bj::object{{"to", bj::array{"a@x.test", "b@x.test"}},
                      {"kind", "message"},
                      {"session", "s-" + std::to_string(n % 50)},
                      {"thread", n % 200},
                      {"title", "Fix the login page"},
                      {"by", "Ann"},
                      {"text", "the agent answered: the tests pass now and the branch is pushed"},
                      {"at", 1'765'000'000'000 + n}};
}

// Goal: a publish never waits, p99 under 10 µs while the sender is stalled. The sender is held in
// its first POST (the cloud answers it after 2 s) when the 10,000 are published from the loop's
// thread; it then finds that it lagged and sends what the outbox kept. Its processor time (the
// loop's thread and the cloud link's thread) from the flood to the last answer, per notice sent.
void BM_NoticeFlood10000(benchmark::State& state) {
    constexpr int kFlood = 10'000;
    spdlog::set_level(spdlog::level::info);
    for (auto _ : state) {
        Enrolled e;
        orvane::testing::LogCapture logs;
        asio::io_context io{1};
        asio::thread_pool threads{1};
        const PoolThreadCpu link_cpu(threads);
        auto shared = std::make_shared<SharedCloud>(e.scratch.dir, e.record);
        NoticeSettings settings;
        settings.client.pool = &threads;
        TaskGroup group{io.get_executor(), "notices"};
        const auto before = admin::notify::outbox().receiver_count();
        group.spawn(send_notices(e.key, shared, settings));
        bench::drive(io, [&] { return admin::notify::outbox().receiver_count() == before + 1; });

        e.cloud.answer(std::string(kNotify), 200, "{}", 2s);
        admin::notify::outbox().send(notice(0));
        bench::drive(io, [&] { return e.cloud.posts(kNotify).size() == 1; });
        e.cloud.answer(std::string(kNotify), 200, "{}");

        std::vector<bj::value> flood;
        for (int i = 1; i <= kFlood; ++i) flood.push_back(notice(i));
        std::vector<double> publish_us;
        publish_us.reserve(kFlood);
        const auto loop0 = bench::thread_cpu();
        const auto link0 = link_cpu.now();
        const auto wall0 = Clock::now();
        for (auto& n : flood) {
            const auto t = Clock::now();
            admin::notify::outbox().send(std::move(n));
            publish_us.push_back(us_of(Clock::now() - t));
        }
        const double publish_cpu_ms = ms_of(bench::thread_cpu() - loop0);

        // Every kept notice sent and answered: 256 of the flood, in batches of at most 50.
        const std::size_t batches = 1 + (admin::notify::kOutboxCapacity + 49) / 50;
        bench::drive(io, [&] { return lines_with(logs, "notices sent") == batches; });
        const double wall_ms = ms_of(Clock::now() - wall0);
        const double station_cpu_ms = ms_of(bench::thread_cpu() - loop0) - publish_cpu_ms + ms_of(link_cpu.now() - link0);
        std::size_t sent = 0;
        for (const auto& req : e.cloud.posts(kNotify)) sent += bj::parse(req.body()).at("notices").as_array().size();
        sent -= 1;
        (void)bench::run(io, group.shutdown(TaskGroup::kStopLimit));
        threads.join();

        std::ranges::sort(publish_us);
        state.counters["publish_p50_us"] = publish_us[publish_us.size() / 2];
        state.counters["publish_p99_us"] = publish_us[publish_us.size() * 99 / 100];
        state.counters["publish_max_us"] = publish_us.back();
        state.counters["publish_cpu_ms"] = publish_cpu_ms;
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["lost"] = kFlood - static_cast<double>(sent);
        state.counters["lag_logged"] =
            static_cast<double>(lines_with(logs, fmt::format("notices dropped n={}", kFlood - sent)));
        state.counters["sender_wall_ms"] = wall_ms;
        state.counters["station_cpu_ms"] = station_cpu_ms;
        state.counters["cpu_us_per_notice_sent"] = station_cpu_ms * 1000 / static_cast<double>(sent);
        if (!e.cloud.faults().empty()) state.SkipWithError(e.cloud.faults().front().c_str());
    }
}
BENCHMARK(BM_NoticeFlood10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A state event of a workspace of 1,000 stations with 10,000 revocations, as the cloud pushes it.
std::string large_state_event() {
    bj::array peers;
    for (int i = 0; i < 1'000; ++i)
        peers.push_back(bj::object{{"id", fmt::format("{:064x}", i)}, {"name", fmt::format("station-{}", i)}});
    bj::array revocations;
    for (int i = 0; i < 10'000; ++i)
        revocations.push_back(bj::object{{"kind", i % 2 ? "sid" : "sub"},
                                         {"id", fmt::format("{:08x}-4c1e-4b7a-9f2d-{:012x}", i, i * 7919)},
                                         {"at", 1'765'000'000 + i}});
    return json::write(bj::object{{"type", "state"},
                                  {"workspace", "w1"},
                                  {"workspace_name", "Workspace"},
                                  {"name", "mac"},
                                  {"relay_url", "https://relay.example"},
                                  {"relay_urls", bj::array{"https://relay.example", "https://relay2.example"}},
                                  {"grant_keys", bj::object{{"k1", "MCowBQYDK2VwAyEA"}}},
                                  {"peers", std::move(peers)},
                                  {"revocations", std::move(revocations)}});
}

// Goal: applying the event holds the loop under 1 ms. The presence socket's reader hands the text
// to `follow_event`, which reads it and writes cloud.json on the blocking pool and changes the
// record on the loop: the loop is watched meanwhile (its longest stall, as it was and less the
// time its thread waited for a processor, and the most processor time it used between two ticks).
// Beside it, on this thread alone: the whole of `apply_event` (reading, change and write, as the
// reader once ran it on the loop), reading the text as JSON, and the synced write of cloud.json.
void BM_StateEvent1000Peers10000Revocations(benchmark::State& state) {
    Enrolled e;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    SharedCloud shared(e.scratch.dir, e.record);
    const std::string event = large_state_event();
    std::vector<double> follow_ms, inline_ms, parse_ms, write_ms;
    bench::Stalls stalls;
    for (auto _ : state) {
        const auto t = Clock::now();
        bench::run_watched(io, shared.follow_event(event, &pool), stalls);
        follow_ms.push_back(ms_of(Clock::now() - t));

        state.PauseTiming();
        const auto i = Clock::now();
        shared.apply_event(event);
        inline_ms.push_back(ms_of(Clock::now() - i));
        const auto p = Clock::now();
        auto doc = json::parse(event);
        benchmark::DoNotOptimize(doc);
        parse_ms.push_back(ms_of(Clock::now() - p));
        const auto snapshot = shared.snapshot();
        const auto w = Clock::now();
        bench::must(write_cloud_json(e.scratch.dir, snapshot));
        write_ms.push_back(ms_of(Clock::now() - w));
        state.ResumeTiming();
    }
    pool.join();
    if (shared.snapshot().revocations.size() != 10'000 || !shared.roster_current())
        state.SkipWithError("the event was not taken");
    if (bench::must(read_cloud_json(e.scratch.dir)).revocations.size() != 10'000)
        state.SkipWithError("cloud.json lacks the revocations");
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    state.counters["loop_stall_max_us"] = static_cast<double>(stalls.worst_us);
    state.counters["loop_stall_less_run_delay_max_us"] = static_cast<double>(stalls.worst_own_us);
    state.counters["loop_cpu_between_ticks_max_us"] = static_cast<double>(stalls.worst_work_us);
    state.counters["follow_p50_ms"] = median(follow_ms);
    state.counters["inline_apply_p50_ms"] = median(inline_ms);
    state.counters["parse_p50_ms"] = median(parse_ms);
    state.counters["write_p50_ms"] = median(write_ms);
    state.counters["event_kib"] = static_cast<double>(event.size()) / 1024;
}
BENCHMARK(BM_StateEvent1000Peers10000Revocations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Report: the time from the fake's Close to "online at orvane cloud" again, with the product's
// settings (the first retry waits 1 s), and the part after that wait: from the socket's end being
// seen to online, less the back-off.
void BM_PresenceReturn(benchmark::State& state) {
    spdlog::set_level(spdlog::level::info);
    std::vector<double> back_ms, reconnect_ms, loop_cpu_ms;
    for (auto _ : state) {
        state.PauseTiming();
        Enrolled e;
        orvane::testing::LogCapture logs;
        asio::io_context io{1};
        watch::Sender<bool> up{std::make_shared<const bool>(true)};
        auto shared = std::make_shared<SharedCloud>(e.scratch.dir, StationLinks{nullptr, up.subscribe(), nullptr, nullptr},
                                                    e.record);
        TaskGroup group{io.get_executor(), "presence"};
        group.spawn(presence_task(e.key, shared, PresenceSettings{}));
        bench::drive(io, [&] { return lines_with(logs, "online at orvane cloud") == 1 && e.cloud.opened() == 1; });
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const auto c0 = bench::thread_cpu();
        e.cloud.close(1000);
        bench::drive(io, [&] { return lines_with(logs, "orvane cloud closed the presence socket") == 1; });
        const auto seen = Clock::now();
        bench::drive(io, [&] { return lines_with(logs, "online at orvane cloud") == 2; });
        const auto online = Clock::now();
        back_ms.push_back(ms_of(online - t0));
        reconnect_ms.push_back(ms_of(online - seen) - 1000);
        loop_cpu_ms.push_back(ms_of(bench::thread_cpu() - c0));

        state.PauseTiming();
        (void)bench::run(io, group.shutdown(TaskGroup::kStopLimit));
        if (!e.cloud.faults().empty()) state.SkipWithError(e.cloud.faults().front().c_str());
        state.ResumeTiming();
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    state.counters["close_to_online_p50_ms"] = median(back_ms);
    state.counters["close_to_online_max_ms"] = std::ranges::max(back_ms);
    state.counters["reconnect_after_backoff_p50_ms"] = median(reconnect_ms);
    state.counters["reconnect_after_backoff_max_ms"] = std::ranges::max(reconnect_ms);
    state.counters["loop_cpu_p50_ms"] = median(loop_cpu_ms);
}
BENCHMARK(BM_PresenceReturn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
