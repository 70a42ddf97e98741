// Members' admin connections in this process, all on one loop: the offline credential check;
// admissions (a new connection, its credential stream and the admission reply each); the check a
// request stream passes with 10,000 revocations in the record; 1,000 idle admitted connections,
// whose processor time and resident memory are reported; and a keyless client's flood on a thread
// of its own: what one refused keyless connection costs the station, and a member's request
// latency while 1,000 are refused. The clients dial the station's direct address: the relay admits
// at most 64 connections to one endpoint at a time.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "admin_connection.hpp"
#include "base/json.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "credential_issuer.hpp"
#include "endpoint.hpp"
#include "handshake_threads.hpp"
#include "identity.hpp"
#include "keyless_flood.hpp"
#include "mesh.hpp"
#include "relay_server.hpp"
#include "request_stream.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using orvane::bench::must;
using orvane::bench::percentile;
using orvane::fakes::CredentialIssuer;

namespace {

// One line per admission would be what is measured.
const bool quiet = (spdlog::set_level(spdlog::level::warn), true);

std::vector<Revocation> revocations(std::size_t n) {
    std::vector<Revocation> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(Revocation{i % 2 ? "sid" : "sub", "member-" + std::to_string(i), 2'000'000'000});
    return out;
}

struct Station {
    asio::io_context io;
    // The station's handshake threads, as the station runs them.
    mesh::HandshakeThreads handshakes{2};
    std::shared_ptr<mesh::RelayServer> relay;
    std::optional<mesh::MeshEndpoint> station, client;
    std::shared_ptr<SharedCloud> cloud;
    CredentialIssuer issuer;
    TaskGroup group{io.get_executor(), "bench"};
    std::optional<AdminTimes> times;
    ConnectionShares shares = ConnectionShares::station();

    // `watch`: the credential watch's period (none: the station's own, through peer_connection).
    explicit Station(std::size_t revoked = 0, std::optional<AdminTimes> watch = std::nullopt) : times(watch) {
        relay = must(mesh::RelayServer::bind(io.get_executor(), "127.0.0.1:0"));
        relay->start();
        auto endpoint = [&](std::string alpn, bool ip) {
            mesh::EndpointOptions o;
            o.secret = must(mesh::random_seed());
            o.alpns = {std::move(alpn)};
            if (ip) o.relays = {must(mesh::RelayUrl::parse(relay->url()))};
            o.ip_transports = ip;
            o.listen = mesh::DirectAddr{"127.0.0.1", 0};
            o.crowded_code = admin_close::kBusy;
            o.crowded_reason = "station_busy";
            o.handshake_pool = &handshakes.pool();
            return must(mesh::MeshEndpoint::bind(io.get_executor(), std::move(o)));
        };
        station = endpoint(std::string(kAdminAlpn), true);
        client = endpoint("bench/client/1", true);
        CloudState s;
        s.station = station->id_text();
        s.workspace = "w1";
        s.name = "Laptop";
        s.relay_urls = {relay->url()};
        s.grant_keys = issuer.grant_keys();
        s.revocations = revocations(revoked);
        cloud = std::make_shared<SharedCloud>("/nonexistent", std::move(s));
        auto serving = [](Station& st) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await st.station->accept();
                if (!incoming) co_return;
                // As the station does: in the attempt's lane until it is admitted.
                const auto on = incoming->executor();
                if (!st.times) {
                    st.group.spawn(peer_connection(std::move(*incoming), st.cloud, {}, &st.group, st.shares), on);
                    continue;
                }
                auto serving = [](Station& st, mesh::Incoming in) -> asio::awaitable<void> {
                    auto c = co_await std::move(in).complete();
                    if (c) (void)co_await serve_admin(*c, st.cloud, &st.group, *st.times);
                };
                st.group.spawn(serving(st, std::move(*incoming)), on);
            }
        };
        group.spawn(serving(*this));
        if (!bench::run(io, station->online(std::chrono::seconds(10)))) std::abort();
    }

    std::string credential() const {
        return issuer.issue(CredentialIssuer::claims("w1", client->id_text(), now_secs() + 3'600));
    }

    // A connection admitted with its credential stream kept open.
    struct Admitted {
        mesh::Connection connection;
        mesh::BiStream stream;
    };
    asio::awaitable<Admitted> admit() {
        auto c = must(co_await client->connect(station->addr(), std::string(kAdminAlpn)));
        auto s = must(co_await c.open_bi());
        const std::string line = json::write(bj::object{{"credential", credential()}}) + "\n";
        must(co_await s.send.write_all(line));
        std::string buffer;
        auto reply = must(co_await read_line(s.recv, buffer));
        if (!reply || reply->find("\"ok\"") == std::string::npos) std::abort();
        co_return Admitted{c, std::move(s)};
    }

    // The station's direct address alone.
    mesh::EndpointAddr direct() const {
        mesh::EndpointAddr addr;
        addr.id = station->id();
        addr.direct = station->direct_addresses();
        return addr;
    }

    // A keyless client's flood of the direct address, 32 dials at once.
    std::unique_ptr<orvane::testing::KeylessFlood> flood() const {
        return std::make_unique<orvane::testing::KeylessFlood>(
            direct(), std::string(kAdminAlpn), 32,
            [](const asio::any_io_executor& executor) {
                mesh::EndpointOptions o;
                o.secret = must(mesh::random_seed());
                o.alpns = {"bench/flood/1"};
                return must(mesh::MeshEndpoint::bind(executor, std::move(o)));
            },
            admin_close::kBusy);
    }

    // Ends a flood: its endpoint closes on its own loop while the station's goes on, since its
    // connections' ends wait for the station's answers.
    void end(std::unique_ptr<orvane::testing::KeylessFlood> flood) {
        std::atomic<bool> ended{false};
        std::thread closing([&] {
            flood.reset();
            ended = true;
        });
        while (!ended) io.run_for(std::chrono::milliseconds(1));
        closing.join();
    }

    ~Station() {
        bench::run(io, group.shutdown(TaskGroup::kStopLimit));
        bench::run(io, client->close());
        bench::run(io, station->close());
    }
};

void BM_CheckCredential(benchmark::State& state) {
    CredentialIssuer issuer;
    const std::string device(64, 'd');
    const auto credential = issuer.issue(CredentialIssuer::claims("w1", device, 5'000));
    const auto keys = issuer.grant_keys();
    const auto revoked = revocations(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto m = check_member_credential(credential, keys, "w1", device, revoked, 1'000);
        if (!m) std::abort();
        benchmark::DoNotOptimize(m);
    }
    state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckCredential)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_Admission(benchmark::State& state) {
    Station st;
    for (auto _ : state) {
        auto admitted = bench::run(st.io, st.admit());
        admitted.connection.close(0, "done");
    }
    state.counters["admissions_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Admission)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a request stream's arrival costs the connection's task before the request starts: the copy
// of the member and the checks, the revocations run through under the lock.
void BM_RequestStreamCheck(benchmark::State& state) {
    CloudState s;
    s.revocations = revocations(static_cast<std::size_t>(state.range(0)));
    SharedCloud cloud("/nonexistent", std::move(s));
    MemberSlot slot;
    slot.member = Member{"u1", "a@x.test", "Ann", "owner", "w1", std::string(64, 'd'), "s1", now_secs() + 3'600, 500};
    for (auto _ : state) {
        Member copy = slot.member;
        auto closing = request_stream_check(copy, cloud);
        if (closing) std::abort();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_RequestStreamCheck)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

double resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// 1,000 admitted connections left idle for 20 s: the process's processor time over that span
// (both ends and the transport's keep-alive included) and its resident memory per connection (both
// ends included). The second argument is the watch's period in seconds: the difference between
// the station's 5 s and an hour is what the watches cost.
void BM_IdleAdmitted(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const AdminTimes times{.watch = std::chrono::seconds(state.range(1))};
    for (auto _ : state) {
        Station st(0, times);
        const double before = resident_kib();
        std::vector<Station::Admitted> open;
        for (std::size_t i = 0; i < n; ++i) open.push_back(bench::run(st.io, st.admit()));
        const double after = resident_kib();
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto idle = [](std::chrono::seconds d) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, d);
            co_await t.async_wait(asio::use_awaitable);
        };
        bench::run(st.io, idle(std::chrono::seconds(20)));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        state.counters["idle_cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["rss_kib_per_conn"] = (after - before) / static_cast<double>(n);
        for (auto& a : open) a.connection.close(0, "done");
    }
}
BENCHMARK(BM_IdleAdmitted)->Args({1'000, 3'600})->Args({1'000, 5})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What one refused keyless connection costs: a client with no credential keeps every connection
// it gets, and the station closes the oldest waiting one ("station_busy") for each newcomer past
// its places; the station's processor time (its loop is this thread; the flood has its own) and
// the wall time for each of 2,000 pushed out, its TLS handshake and HTTP/2 set-up included.
void BM_KeylessRefused(benchmark::State& state) {
    constexpr int kRefused = 2'000;
    Station st;
    for (auto _ : state) {
        auto flood = st.flood();
        bench::drive(st.io, [&] { return flood->pushed_out() >= 1; });
        const int from = flood->pushed_out();
        const auto cpu0 = bench::thread_cpu();
        const auto t0 = std::chrono::steady_clock::now();
        bench::drive(st.io, [&] { return flood->pushed_out() >= from + kRefused; });
        const auto wall = std::chrono::steady_clock::now() - t0;
        const auto cpu = bench::thread_cpu() - cpu0;
        const double refused = flood->pushed_out() - from;
        state.counters["station_cpu_us_per_refused"] = std::chrono::duration<double, std::micro>(cpu).count() / refused;
        state.counters["wall_us_per_refused"] = std::chrono::duration<double, std::micro>(wall).count() / refused;
        st.end(std::move(flood));
    }
}
BENCHMARK(BM_KeylessRefused)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An admitted member's small requests one after another, p50 and p99, on a quiet station (0) and
// while a keyless flood has 1,000 connections refused (1): at least 2,000 requests, and as many
// more as the refusals take. The station's application does not run here, so each request is
// answered by the dispatch ("not started"): what is measured is the mesh, the stream's checks and
// the dispatch, what the flood competes for. Goal: the flood's p99 within twice the quiet one's.
// Beside them, the 99th percentiles of what a request's time was made of: the loop's own processor
// time (work_p99_us, strangers' work on the loop included) and the time the loop waited for a
// processor (wait_p99_us: the flood's and the handshake threads' share, and the machine's load).
void BM_MemberLatencyUnderKeylessFlood(benchmark::State& state) {
    constexpr int kRefused = 1'000;
    constexpr std::size_t kRequests = 2'000;
    Station st;
    auto member = bench::run(st.io, st.admit());
    auto ask = [&]() -> asio::awaitable<void> {
        auto s = must(co_await member.connection.open_bi());
        must(co_await s.send.write_all(std::string_view("{\"path\":\"/admin/api/overview\"}\n")));
        must(s.send.finish());
        auto answer = must(co_await s.recv.read_to_end(1 << 20));
        if (!answer.starts_with(R"({"status":)")) std::abort();
    };
    for (int i = 0; i < 50; ++i) bench::run(st.io, ask());
    for (auto _ : state) {
        std::unique_ptr<orvane::testing::KeylessFlood> flood;
        int from = 0;
        if (state.range(0) == 1) {
            flood = st.flood();
            bench::drive(st.io, [&] { return flood->pushed_out() >= 1; });
            from = flood->pushed_out();
        }
        std::vector<double> took, worked, waited;
        const bench::RunDelay delay;
        while (took.size() < kRequests || (flood && flood->pushed_out() < from + kRefused)) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto c0 = bench::thread_cpu();
            const auto w0 = delay.now();
            bench::run(st.io, ask());
            took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            worked.push_back(std::chrono::duration<double, std::micro>(bench::thread_cpu() - c0).count());
            waited.push_back(std::chrono::duration<double, std::micro>(delay.now() - w0).count());
        }
        state.counters["work_p99_us"] = percentile(worked, 0.99);
        state.counters["wait_p99_us"] = percentile(waited, 0.99);
        state.counters["p50_us"] = percentile(took, 0.50);
        state.counters["p99_us"] = percentile(took, 0.99);
        state.counters["requests"] = static_cast<double>(took.size());
        state.counters["refused"] = flood ? flood->pushed_out() - from : 0;
        if (flood) st.end(std::move(flood));
    }
    member.connection.close(0, "done");
}
BENCHMARK(BM_MemberLatencyUnderKeylessFlood)->ArgName("flood")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
