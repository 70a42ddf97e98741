// A Slack connect's Socket Mode connection against the loopback Slack:
// - the fake pushes 1,000 envelopes a second for 10 s to a handler that takes 200 ms: every one
//   acknowledged, no ping missed (largest gap between pings, goal about 5 s), acknowledgement
//   p99 from the envelope's sending (goal under 205 ms);
// - the resident memory one idle connected connect adds (goal under 1 MiB; the in-process fake's
//   side of the connection is counted too, so the figure is an upper bound).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "chat/slack.hpp"
#include "fake_slack.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Surfaces on one loop thread and one blocking pool, as in the station, connected to the fake.
struct Station {
    explicit Station(fakes::FakeSlack& slack, std::chrono::milliseconds handler_time) : slack_(slack) {
        ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
        thread = std::thread([this] { io.run(); });
        add(handler_time);
    }
    void add(std::chrono::milliseconds handler_time) {
        slack_.queue("auth.test", fakes::SlackAnswer::ok({{"team_id", "T1"}, {"user_id", "UBOT"}}));
        auto surface = *chat::slack::SlackSurface::create(io.get_executor(), pool, "xapp-1", "xoxb-1", nullptr);
        surfaces.push_back(surface);
        auto handler = std::make_shared<const chat::InboundFn>([handler_time](chat::ChatEvent) -> asio::awaitable<Status> {
            asio::steady_timer t(co_await asio::this_coro::executor, handler_time);
            co_await t.async_wait(asio::use_awaitable);
            co_return Status{};
        });
        asio::co_spawn(io, [surface, handler]() -> asio::awaitable<void> { (void)co_await surface->start(surface, handler); },
                       asio::detached);
    }
    ~Station() {
        std::promise<void> stopped;
        asio::co_spawn(io, [this, &stopped]() -> asio::awaitable<void> {
            for (auto& s : surfaces) co_await s->stop();
            stopped.set_value();
        }, asio::detached);
        stopped.get_future().wait();
        pool.join();
        io.stop();
        thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{2};
    fakes::FakeSlack& slack_;
    std::vector<std::shared_ptr<chat::slack::SlackSurface>> surfaces;
    std::thread thread;
};

void BM_EnvelopeFlood(benchmark::State& state) {
    for (auto _ : state) {
        fakes::FakeSlack slack;
        Station station(slack, 200ms);
        auto& socket = slack.socket();
        if (!wait_until([&] { return socket.opened() == 1; }, 10s)) {
            state.SkipWithError("no connection");
            return;
        }
        constexpr int kEnvelopes = 10'000;
        std::vector<Clock::time_point> sent(kEnvelopes);
        const auto begin = Clock::now();
        boost::json::object event{{"type", "message"}, {"channel", "C1"}, {"user", "U1"}, {"text", "hi"}, {"ts", "1.0"}};
        for (int i = 0; i < kEnvelopes; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1000) * i);
            sent[i] = Clock::now();
            socket.envelope(std::to_string(i), event);
        }
        bool all = wait_until([&] { return socket.frames().size() >= kEnvelopes; }, 20s);
        auto frames = socket.frames();
        auto arrivals = socket.arrivals();
        std::vector<double> latency_ms;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            auto v = boost::json::parse(frames[k]);
            auto i = v.at("envelope_id").to_number<int>();
            latency_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[k] - sent[i]).count());
        }
        std::ranges::sort(latency_ms);
        auto pings = socket.pings();
        double gap_ms = 0;
        for (std::size_t k = 1; k < pings.size(); ++k)
            gap_ms = std::max(gap_ms, std::chrono::duration<double, std::milli>(pings[k] - pings[k - 1]).count());
        state.counters["acknowledged"] = static_cast<double>(frames.size());
        state.counters["all_acknowledged"] = all ? 1 : 0;
        state.counters["ack_p99_ms"] = latency_ms.empty() ? -1 : latency_ms[latency_ms.size() * 99 / 100];
        state.counters["ack_max_ms"] = latency_ms.empty() ? -1 : latency_ms.back();
        state.counters["pings"] = static_cast<double>(pings.size());
        state.counters["max_ping_gap_ms"] = gap_ms;
    }
}
BENCHMARK(BM_EnvelopeFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleConnectMemory(benchmark::State& state) {
    for (auto _ : state) {
        fakes::FakeSlack slack;
        // A first connect warms the loop, the pool, the allocator and curl's handles.
        Station station(slack, 0ms);
        wait_until([&] { return slack.socket().opened() == 1; }, 10s);
        std::this_thread::sleep_for(500ms);
        const long before = resident_kib();
        station.add(0ms);
        wait_until([&] { return slack.socket().opened() == 2; }, 10s);
        std::this_thread::sleep_for(500ms);
        state.counters["added_rss_kib"] = static_cast<double>(resident_kib() - before);
    }
}
BENCHMARK(BM_IdleConnectMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
