// Remote tasks in this process: station B's real remote-task service behind the real peer server,
// called by station A's PeerCaller through a relay in process, or over a direct connection to B's
// listener, all on one loop with B's blocking pool beside it. Measures a 256 MiB file moved with
// file.put and file.get (MB/s each way, through the relay and direct, and the record's bytes
// rewritten and synced per uploaded chunk), the round trips of describe and task.get over the
// cached connection (p50, p99), and a sweep over 1,000 incoming tasks (how long it holds the
// permit, and the longest stall of the loop meanwhile). Station A's own service on the same
// set-up: 1,000 undelivered outgoing records followed at the real 5 s rhythm (A's processor share
// and both stations', calls per second, A's loop's longest stall; B apart on a thread of its
// own), station_file moving 256 MiB each way (beside the raw figures above), and a station_list
// call's own cost through the MCP endpoint beyond the describe round trip it makes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <pthread.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "endpoint.hpp"
#include "jobs/jobs.hpp"
#include "mcp.hpp"
#include "mesh.hpp"
#include "peer.hpp"
#include "relay_server.hpp"
#include "remote/remote.hpp"
#include "remote/tools.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::station;
using orvane::bench::must;
using Clock = std::chrono::steady_clock;

namespace {

using bench::run;

// The processor time one thread has used so far, read from any thread.
std::chrono::nanoseconds cpu_of(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Stations {
    bench::Scratch scratch;
    // A's loop, and B's and the relay's too unless they run apart.
    asio::io_context io;
    // B's blocking pool, and A's too unless B runs apart.
    asio::thread_pool pool{2};
    // Apart: B and the relay on a loop of their own, on a thread of their own, and A with a
    // blocking pool of its own, so that A's processor time is its loop's and its pool's.
    const bool apart;
    asio::io_context b_io;
    asio::thread_pool a_pool{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> b_work;
    std::thread b_thread;
    std::shared_ptr<mesh::RelayServer> relay;
    std::optional<mesh::MeshEndpoint> a, b;
    std::shared_ptr<SharedCloud> cloud_a, cloud_b;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<jobs::Jobs> jobs;
    std::shared_ptr<remote::Remote> remote;
    std::optional<PeerCaller> caller;
    // A's connection to B's listener, not through the relay, once `go_direct` made it.
    std::optional<mesh::Connection> direct;
    // Station A's own service, which starts tasks on B and follows them (calling_side()): its data
    // directory with mesh/cloud.json, one session "s" with a workspace, and the calls its caller
    // made.
    fs::path a_data;
    std::shared_ptr<store::Store> a_store;
    std::shared_ptr<jobs::Jobs> a_jobs;
    std::shared_ptr<remote::Remote> a_remote;
    std::shared_ptr<std::atomic<std::size_t>> a_calls = std::make_shared<std::atomic<std::size_t>>(0);
    // Of those, the ones answered (or failed).
    std::shared_ptr<std::atomic<std::size_t>> a_answered = std::make_shared<std::atomic<std::size_t>>(0);

    explicit Stations(bool b_apart = false) : apart(b_apart) {
        asio::io_context& b_loop = apart ? b_io : io;
        relay = must(mesh::RelayServer::bind(b_loop.get_executor(), "127.0.0.1:0"));
        relay->start();
        auto endpoint = [&](asio::io_context& loop) {
            mesh::EndpointOptions o;
            o.secret = must(mesh::random_seed());
            o.alpns = {std::string(kStationAlpn)};
            o.relays = {must(mesh::RelayUrl::parse(relay->url()))};
            o.listen = mesh::DirectAddr{"127.0.0.1", 0};
            return must(mesh::MeshEndpoint::bind(loop.get_executor(), std::move(o)));
        };
        a = endpoint(io);
        b = endpoint(b_loop);

        const fs::path data = scratch.dir / "b";
        fs::create_directories(data);
        store = must(store::Store::open((data / "tovik.db").string()));
        jobs = must(jobs::Jobs::create(b_loop.get_executor(), store, pool, data, [](std::string_view, std::string_view) {},
                                       [](std::string_view, std::string_view) -> std::optional<std::string> {
                                           return std::nullopt;
                                       }));
        auto settings = must(settings::Settings::open(data / "config.json", data));
        must(settings->edit([&](config::RawConfig& raw) -> Status {
            raw.other_keys["remoteTasks"] = bj::object{{"allow", bj::array{a->id_text()}}};
            return {};
        }));
        remote = must(remote::Remote::create(b_loop.get_executor(), settings, store, jobs,
                                             [](std::string_view, std::string_view) -> Status { return {}; }, pool));

        bj::array peers{bj::object{{"id", a->id_text()}}, bj::object{{"id", b->id_text()}}};
        auto cloud = [&](const mesh::MeshEndpoint& e, PeerAnswerSlot answer) {
            CloudState s;
            s.station = e.id_text();
            s.workspace = "w1";
            s.relay_urls = {relay->url()};
            StationLinks links;
            links.peer_answer = std::move(answer);
            auto c = std::make_shared<SharedCloud>(scratch.dir / "nonexistent", std::move(links), std::move(s));
            c->apply_event(json::write(bj::object{{"type", "state"}, {"peers", peers}}));
            return c;
        };
        auto answer = std::make_shared<PeerAnswer>([service = remote](std::string caller, std::string workspace,
                                                                       bj::value request) {
            return service->answer(std::move(request), std::move(workspace), std::move(caller));
        });
        cloud_a = cloud(*a, nullptr);
        cloud_b = cloud(*b, answer);
        auto serving = [](mesh::MeshEndpoint e, std::shared_ptr<SharedCloud> c) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await e.accept();
                if (!incoming) co_return;
                asio::co_spawn(co_await asio::this_coro::executor, peer_connection(std::move(*incoming), c),
                               asio::detached);
            }
        };
        asio::co_spawn(b_loop, serving(*b, cloud_b), asio::detached);
        if (!run(b_loop, b->online(std::chrono::seconds(10)))) std::abort();
        if (apart) {
            b_work.emplace(b_io.get_executor());
            b_thread = std::thread([this] { b_io.run(); });
        }
        caller.emplace(*a, cloud_a);
    }
    ~Stations() {
        if (a_remote) run(io, a_remote->shutdown());
        caller.reset();
        direct.reset();
        if (apart) {
            b_work.reset();
            b_io.stop();
            b_thread.join();
        }
        a_pool.join();
        pool.join();
    }

    // The blocking pool of A's service.
    asio::thread_pool& a_side_pool() { return apart ? a_pool : pool; }
    // The processor clock of A's pool's one thread (apart only).
    clockid_t a_pool_clock() {
        std::promise<clockid_t> made;
        asio::post(a_pool, [&made] {
            clockid_t clock{};
            ::pthread_getcpuclockid(::pthread_self(), &clock);
            made.set_value(clock);
        });
        return made.get_future().get();
    }

    fs::path a_workspace() const { return a_data / "ws"; }

    // Makes A's service and gives it B through the same caller as `call`, counted.
    void calling_side() {
        a_data = scratch.dir / "a";
        fs::create_directories(a_data / "mesh");
        fs::create_directories(a_workspace());
        CloudState state;
        state.station = a->id_text();
        state.workspace = "w1";
        must(write_cloud_json(a_data, state));
        a_store = must(store::Store::open((a_data / "tovik.db").string()));
        store::SessionRow row{.key = "s", .connect = "c1", .runtime = "claude", .profile = "p1",
                              .workspace = a_workspace().string(), .token = "token-s"};
        must(a_store->insert_session(row));
        a_jobs = must(jobs::Jobs::create(io.get_executor(), a_store, a_side_pool(), a_data,
                                         [](std::string_view, std::string_view) {},
                                         [](std::string_view, std::string_view) -> std::optional<std::string> {
                                             return std::nullopt;
                                         }));
        auto settings = must(settings::Settings::open(a_data / "config.json", a_data));
        a_remote = must(remote::Remote::create(io.get_executor(), settings, a_store, a_jobs,
                                               [](std::string_view, std::string_view) -> Status { return {}; },
                                               a_side_pool()));
    }
    void attach_a() {
        a_remote->attach([this](std::string station, bj::value request) -> asio::awaitable<Result<bj::value>> {
            a_calls->fetch_add(1);
            auto answer = co_await caller->call(std::move(station), std::move(request));
            a_answered->fetch_add(1);
            co_return answer;
        });
    }


    // Connects A to B's listener alone (no relay in the address), as a station that found a
    // direct path would; false when the connection's path is not direct.
    bool go_direct() {
        mesh::EndpointAddr addr;
        addr.id = b->id();
        addr.direct = b->direct_addresses();
        direct = must(run(io, a->connect(std::move(addr), std::string(kStationAlpn))));
        const auto paths = direct->paths();
        return std::ranges::any_of(paths, [](const mesh::Path& p) { return p.selected && p.kind == mesh::Path::Kind::direct; });
    }

    asio::awaitable<Result<bj::value>> direct_call(bj::value request) {
        co_return co_await peer_request(*direct, "w1", request);
    }

    bj::value call(bj::value request) {
        if (direct) return must(run(io, direct_call(std::move(request))));
        return must(run(io, caller->call(b->id_text(), std::move(request))));
    }
    static bj::object task(std::string_view method, std::string_view key = "k") {
        return bj::object{{"method", method}, {"session", "s"}, {"key", key}};
    }
};

double percentile(std::vector<double> v, double p) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Goal: downloads over 50 MB/s direct. Argument 0 goes through the relay, 1 direct.
void BM_RemoteTransfer256MiB(benchmark::State& state) {
    Stations s;
    if (state.range(0) == 1 && !s.go_direct()) state.SkipWithError("the connection did not go direct");
    auto prepare = Stations::task("task.prepare");
    prepare["spec"] = bj::object{{"command", "true"}};
    s.call(prepare);
    const std::string chunk(remote::kChunkBytes, 'x');
    const std::string encoded = base64::encode(chunk);
    constexpr std::uint64_t total = 256ull << 20;
    double put_s = 0, get_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (std::uint64_t offset = 0; offset < total; offset += chunk.size()) {
            auto put = Stations::task("file.put");
            put["path"] = "big";
            put["offset"] = offset;
            put["data"] = encoded;
            put["final"] = offset + chunk.size() == total;
            s.call(std::move(put));
        }
        auto t1 = Clock::now();
        std::uint64_t offset = 0;
        for (bool eof = false; !eof;) {
            auto get = Stations::task("file.get");
            get["path"] = "big";
            get["offset"] = offset;
            auto got = s.call(std::move(get));
            offset += base64::decode(got.at("data").as_string())->size();
            eof = got.at("eof").as_bool();
        }
        auto t2 = Clock::now();
        put_s += std::chrono::duration<double>(t1 - t0).count();
        get_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double mb = static_cast<double>(total) / 1e6 * static_cast<double>(state.iterations());
    state.counters["put_MB_per_s"] = mb / put_s;
    state.counters["get_MB_per_s"] = mb / get_s;
    const auto record = fs::file_size(s.remote->dir().task_json(remote::hash(bj::array{"w1", s.a->id_text(), "s", "k"})));
    state.counters["record_bytes_synced_per_chunk"] = static_cast<double>(record);
    state.counters["record_share_of_chunk"] = static_cast<double>(record) / static_cast<double>(chunk.size());
}
BENCHMARK(BM_RemoteTransfer256MiB)->ArgName("direct")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RemoteRoundTrips(benchmark::State& state) {
    Stations s;
    auto prepare = Stations::task("task.prepare");
    prepare["spec"] = bj::object{{"command", "true"}};
    s.call(prepare);
    s.call(Stations::task("task.start"));
    s.call(bj::object{{"method", "describe"}});
    std::vector<double> describe, get;
    for (auto _ : state) {
        auto t0 = Clock::now();
        s.call(bj::object{{"method", "describe"}});
        auto t1 = Clock::now();
        s.call(Stations::task("task.get"));
        auto t2 = Clock::now();
        describe.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        get.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    state.counters["describe_p50_us"] = percentile(describe, 0.5);
    state.counters["describe_p99_us"] = percentile(describe, 0.99);
    state.counters["get_p50_us"] = percentile(get, 0.5);
    state.counters["get_p99_us"] = percentile(get, 0.99);
}
BENCHMARK(BM_RemoteRoundTrips)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> timed_sweep(remote::Remote& remote, std::vector<std::string> peers, double& held_ms) {
    auto t0 = Clock::now();
    co_await remote.sweep("w1", std::move(peers), true);
    held_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Goal: the permit held under 100 ms, no loop stall over 1 ms. The loop is watched by a 1 ms
// ticker: its longest lateness as it was, less the time the loop's thread waited for a processor
// (other work on a loaded machine), and the most processor time the loop used between two ticks.
void BM_RemoteSweep1000(benchmark::State& state) {
    Stations s;
    const std::string a = s.a->id_text();
    for (int i = 0; i < 1000; ++i) {
        auto prepare = Stations::task("task.prepare", "k" + std::to_string(i));
        prepare["spec"] = bj::object{{"command", "true"}};
        s.call(std::move(prepare));
    }
    double held = 0;
    bench::Stalls stalls;
    for (auto _ : state) {
        double held_ms = 0;
        bench::run_watched(s.io, timed_sweep(*s.remote, {a, s.b->id_text()}, held_ms), stalls);
        held = std::max(held, held_ms);
    }
    state.counters["permit_held_ms_max"] = held;
    state.counters["loop_stall_ms_max"] = static_cast<double>(stalls.worst_us) / 1000;
    state.counters["loop_stall_less_run_delay_ms_max"] = static_cast<double>(stalls.worst_own_us) / 1000;
    state.counters["loop_cpu_between_ticks_ms_max"] = static_cast<double>(stalls.worst_work_us) / 1000;
}
BENCHMARK(BM_RemoteSweep1000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 outgoing records of tasks prepared on B and not ended, followed by A's delivery tasks at
// the real rhythm: the attach that follows them all again (watched by the 1 ms ticker), then,
// once every record was asked and answered, three passes' worth of time for the
// processor shares and the calls, then two more with the 1 ms ticker that finds the stalls (its
// own work, a thousand wakeups a second, is kept out of the shares). B and the relay run on a
// thread of their own: A's share is the processor time of its loop and its blocking pool, and the
// stalls are those of A's loop. Goal: A under 5% of a core, no stall of its loop over 1 ms.
void BM_Outgoing1000Undelivered(benchmark::State& state) {
    for (auto _ : state) {
        Stations s(true);
        s.calling_side();
        const std::string b = s.b->id_text();
        for (int i = 0; i < 1000; ++i) {
            const std::string key = "k" + std::to_string(i);
            auto prepare = Stations::task("task.prepare", key);
            prepare["spec"] = bj::object{{"command", "true"}};
            s.call(std::move(prepare));
            must(remote::write(s.a_remote->outgoing("w1", "s", b, key),
                               bj::object{{"workspace", "w1"}, {"session", "s"}, {"station", b}, {"key", key},
                                          {"delivered", false}}));
        }
        // The attach follows every record again, as after a restart: watched too.
        bench::Stalls attaching;
        s.attach_a();
        bench::drive_watched(s.io, [&] { return s.a_answered->load() >= 1000; }, attaching);
        const clockid_t a_pool_clock = s.a_pool_clock();
        const auto calls0 = s.a_calls->load();
        const auto cpu0 = bench::process_cpu();
        const auto a_cpu0 = bench::thread_cpu() + cpu_of(a_pool_clock);
        const auto t0 = Clock::now();
        const auto until = t0 + 3 * remote::kDeliveryPass;
        bench::drive(s.io, [&] { return Clock::now() >= until; });
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = std::chrono::duration<double>(bench::process_cpu() - cpu0).count();
        const double a_cpu =
            std::chrono::duration<double>(bench::thread_cpu() + cpu_of(a_pool_clock) - a_cpu0).count();
        const auto calls = s.a_calls->load() - calls0;
        bench::Stalls stalls;
        const auto watched_until = Clock::now() + 2 * remote::kDeliveryPass;
        bench::drive_watched(s.io, [&] { return Clock::now() >= watched_until; }, stalls);
        state.counters["cpu_percent_of_core_both_stations"] = 100 * cpu / wall;
        state.counters["cpu_percent_of_core_a"] = 100 * a_cpu / wall;
        state.counters["peer_calls_per_s"] = static_cast<double>(calls) / wall;
        state.counters["followed"] = static_cast<double>(s.a_remote->watching());
        state.counters["stall_us_max"] = static_cast<double>(stalls.worst_us);
        state.counters["stall_own_us_max"] = static_cast<double>(stalls.worst_own_us);
        state.counters["loop_work_us_max"] = static_cast<double>(stalls.worst_work_us);
        state.counters["attach_stall_own_us_max"] = static_cast<double>(attaching.worst_own_us);
        state.counters["attach_loop_work_us_max"] = static_cast<double>(attaching.worst_work_us);
        // The same ticker for as long on an idle loop, beside two busy threads: the machine's own.
        const auto machine = bench::machine_stalls(
            std::chrono::duration_cast<std::chrono::milliseconds>(2 * remote::kDeliveryPass));
        state.counters["machine_stall_own_us_max"] = static_cast<double>(machine.worst_own_us);
        state.counters["machine_loop_work_us_max"] = static_cast<double>(machine.worst_work_us);
    }
}
BENCHMARK(BM_Outgoing1000Undelivered)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The agent's station_file: 256 MiB from A's session workspace into the task on B, and back.
void BM_StationFile256MiB(benchmark::State& state) {
    Stations s;
    s.calling_side();
    s.attach_a();
    const std::string b = s.b->id_text();
    auto prepare = Stations::task("task.prepare", "file");
    prepare["spec"] = bj::object{{"command", "true"}};
    s.call(prepare);
    constexpr std::uint64_t total = 256ull << 20;
    {
        std::ofstream out(s.a_workspace() / "big.in", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::uint64_t at = 0; at < total; at += block.size()) out << block;
    }
    auto tool = [&](std::string_view direction, std::string_view local) {
        auto answer = run(s.io, remote::station_file(*s.a_remote, "s",
                                                     bj::object{{"station", b}, {"key", "file"},
                                                                {"direction", direction}, {"path", "big"},
                                                                {"local", local}}));
        if (!answer) {
            std::fprintf(stderr, "station_file: %s\n", answer.error().full().c_str());
            std::abort();
        }
    };
    double up_s = 0, down_s = 0;
    for (auto _ : state) {
        fs::remove(s.a_workspace() / "big.out");
        auto t0 = Clock::now();
        tool("upload", "big.in");
        auto t1 = Clock::now();
        tool("download", "big.out");
        auto t2 = Clock::now();
        up_s += std::chrono::duration<double>(t1 - t0).count();
        down_s += std::chrono::duration<double>(t2 - t1).count();
    }
    if (fs::file_size(s.a_workspace() / "big.out") != total) std::abort();
    const double mb = static_cast<double>(total) / 1e6 * static_cast<double>(state.iterations());
    state.counters["upload_MB_per_s"] = mb / up_s;
    state.counters["download_MB_per_s"] = mb / down_s;
}
BENCHMARK(BM_StationFile256MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// station_list {"station": B} through A's MCP endpoint beside the raw describe it sends, each
// iteration one of each; the tool's own cost is the difference of their medians.
void BM_StationToolCallOwnCost(benchmark::State& state) {
    Stations s;
    s.calling_side();
    s.attach_a();
    const mcp::McpEndpoint endpoint(s.a_store, remote::Remote::tools(s.a_remote));
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"station_list",)"
                             R"("arguments":{"station":")" + s.b->id_text() + R"("}}})";
    s.call(bj::object{{"method", "describe"}});
    std::vector<double> tool, raw;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto answer = run(s.io, endpoint.handle("POST", "Bearer token-s", body));
        auto t1 = Clock::now();
        s.call(bj::object{{"method", "describe"}});
        auto t2 = Clock::now();
        const std::string said = answer.text ? *answer.text : answer.body ? json::write(*answer.body) : std::string();
        if (said.find("isError\":true") != std::string::npos || said.find("fileChunkBytes") == std::string::npos) {
            std::fprintf(stderr, "station_list answered: %s\n", said.c_str());
            std::abort();
        }
        tool.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        raw.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    state.counters["tool_p50_us"] = percentile(tool, 0.5);
    state.counters["describe_p50_us"] = percentile(raw, 0.5);
    state.counters["own_cost_us"] = percentile(tool, 0.5) - percentile(raw, 0.5);
}
BENCHMARK(BM_StationToolCallOwnCost)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
