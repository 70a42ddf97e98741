// The mesh transport on loopback, each endpoint on a loop and thread of its own (as two processes
// would be), the relay in process on a third:
// - one 100 MiB stream against a bare TLS 1.3 socket between the same two threads with the same
//   cipher (goal: at least 0.8x of the bare socket), direct and through the relay, for a few
//   window and frame sizes (Args: stream window KiB, connection window KiB, frame KiB);
// - 1,000 concurrent streams on one connection, 1 KiB each way (goal: all complete, none starved):
//   the time, and the resident memory each open stream adds (both ends counted);
// - connection set-up from connect to the first stream's answer, p50 and p99 (goal: p99 under
//   10 ms direct, under 20 ms through the relay);
// - resident growth over 1,000 idle connections (goal: under 64 KiB each), the accepting side
//   alone (the dialler runs in a process of its own);
// - a small stream's round trip (open, 100 bytes each way, finish), p50 and p99.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/spawn.hpp"
#include "bench_support.hpp"
#include "endpoint.hpp"
#include "relay_server.hpp"
#include "tls_authority.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::mesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using orvane::bench::must;
using orvane::bench::percentile;

namespace {

constexpr std::string_view kAlpn = "orvane/admin/1";
constexpr std::size_t kBulk = 100u << 20;
constexpr std::size_t kChunk = 64 * 1024;

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (every thread), in ms: steadier than the rate on a busy machine.
double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// A loop on a thread of its own.
struct Side {
    Side() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~Side() {
        guard.reset();
        io.stop();
        thread.join();
    }
    // Runs the coroutine on this side's loop and waits for it.
    template <class T>
    T run(asio::awaitable<T> a) {
        // Through an optional: a coroutine's result must be default-constructible for a future.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(*asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get());
    }
    void run(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::use_future).get(); }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

EndpointOptions options(TransportConfig transport, std::vector<RelayUrl> relays = {}) {
    EndpointOptions o;
    o.secret = must(random_seed());
    o.alpns = {std::string(kAlpn)};
    o.listen = DirectAddr{"127.0.0.1", 0};
    o.relays = std::move(relays);
    o.transport = transport;
    return o;
}

// Reads every stream of every connection to its end and answers with what came, or, for a stream
// whose first byte is 's', with a short "ok" after reading it all (the bulk transfers).
asio::awaitable<void> answer_stream(BiStream s) {
    std::string all;
    std::array<char, kChunk> buf;
    std::size_t total = 0;
    bool sink = false;
    for (;;) {
        auto n = co_await s.recv.read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        if (total == 0) sink = buf[0] == 's';
        total += *n;
        if (!sink) {
            // Echo as it comes, so that a reader of the answer sees it before the end.
            if (!co_await s.send.write_all(std::string_view(buf.data(), *n))) co_return;
        }
    }
    if (sink && !co_await s.send.write_all("ok")) co_return;
    if (s.send.finish()) (void)co_await s.send.received();
}

asio::awaitable<void> serve_connection(Incoming in) {
    auto c = co_await std::move(in).complete();
    if (!c) co_return;
    // The transport alone is measured: anyone is served.
    c->admit();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
        asio::co_spawn(ex, answer_stream(std::move(*s)), asio::detached);
    }
}

asio::awaitable<void> serve(MeshEndpoint e) {
    auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await e.accept()) asio::co_spawn(ex, serve_connection(std::move(*in)), asio::detached);
}

struct Pair {
    explicit Pair(TransportConfig transport, bool with_relay = false) {
        if (with_relay) {
            relay = must(RelayServer::bind(relay_side.io.get_executor(), "127.0.0.1:0"));
            relay->start();
        }
        std::vector<RelayUrl> relays;
        if (relay) relays.push_back(must(RelayUrl::parse(relay->url())));
        server.emplace(must(MeshEndpoint::bind(server_side.io.get_executor(), options(transport, relays))));
        client.emplace(must(MeshEndpoint::bind(client_side.io.get_executor(), options(transport))));
        asio::co_spawn(server_side.io, serve(*server), asio::detached);
        if (relay && !server_side.run(server->online(10s))) std::abort();
    }
    ~Pair() {
        server_side.run(server->close());
        client_side.run(client->close());
        if (relay) relay_side.run(relay->stop());
    }
    EndpointAddr direct() const { return EndpointAddr{server->id(), {}, server->direct_addresses()}; }
    EndpointAddr relayed() const { return EndpointAddr{server->id(), server->relays(), {}}; }
    Connection connect(const EndpointAddr& addr) { return must(client_side.run(client->connect(addr, std::string(kAlpn)))); }

    Side server_side, client_side, relay_side;
    std::shared_ptr<RelayServer> relay;
    std::optional<MeshEndpoint> server, client;
};

// Sends `size` bytes on one stream and waits for the sink's "ok".
asio::awaitable<Status> bulk(Connection c, std::size_t size) {
    auto s = co_await c.open_bi();
    if (!s) co_return fail(std::move(s.error()));
    std::string chunk(kChunk, 's');
    for (std::size_t sent = 0; sent < size; sent += kChunk)
        if (auto w = co_await s->send.write_all(chunk); !w) co_return w;
    if (auto f = s->send.finish(); !f) co_return f;
    auto answer = co_await s->recv.read_to_end(16);
    if (!answer || *answer != "ok") co_return fail("no answer");
    co_return Status{};
}

// One exchange on a fresh stream; the answer must be the body.
asio::awaitable<Status> round_trip(Connection c, std::string body) {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await c.open_bi();
    if (!s) co_return fail(std::move(s.error()));
    if (auto w = co_await s->send.write_all(body); !w) co_return w;
    if (auto f = s->send.finish(); !f) co_return f;
    auto answer = co_await s->recv.read_to_end(body.size());
    if (!answer || *answer != body) co_return fail("wrong answer");
    co_return Status{};
}

TransportConfig config_of(const benchmark::State& state) {
    TransportConfig t;
    // Windows of one size from the start: the transfer's rate at that window, not its growth.
    t.stream_window = static_cast<std::uint32_t>(state.range(0)) * 1024;
    t.stream_start = t.stream_window;
    t.connection_window = static_cast<std::uint32_t>(state.range(1)) * 1024;
    t.max_frame_size = static_cast<std::uint32_t>(state.range(2)) * 1024;
    return t;
}

// The median rate of the runs, in MiB/s, and the CPU time (all threads) per run.
void report_rate(benchmark::State& state, std::vector<double> seconds, double cpu_start) {
    state.counters["cpu_ms_per_run"] = (cpu_ms() - cpu_start) / static_cast<double>(seconds.size());
    state.counters["MiB_per_s_median"] = static_cast<double>(kBulk >> 20) / percentile(std::move(seconds), 0.5);
}

void bulk_rate(benchmark::State& state, bool relayed) {
    Pair pair(config_of(state), relayed);
    auto c = pair.connect(relayed ? pair.relayed() : pair.direct());
    std::vector<double> times;
    auto cpu_start = cpu_ms();
    for (auto _ : state) {
        auto start = Clock::now();
        must(pair.client_side.run(bulk(c, kBulk)));
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    report_rate(state, times, cpu_start);
}

void BM_BulkDirect(benchmark::State& state) { bulk_rate(state, false); }
void BM_BulkRelayed(benchmark::State& state) { bulk_rate(state, true); }

// The anchor: a bare TLS 1.3 socket between the same two threads, the same cipher, the same
// chunks, the answer "ok" after the last byte.
void BM_BulkBareTls(benchmark::State& state) {
    fakes::TlsAuthority authority;
    auto identity = authority.issue("127.0.0.1");
    asio::ssl::context server_ctx(asio::ssl::context::tls_server), client_ctx(asio::ssl::context::tls_client);
    server_ctx.use_certificate_chain(asio::buffer(identity.certificate));
    server_ctx.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    for (auto* c : {&server_ctx, &client_ctx}) {
        ::SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_3_VERSION);
        ::SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
    Side server_side, client_side;
    tcp::acceptor acceptor(server_side.io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // Named: the coroutine runs on after this statement and uses the lambda's captures.
    auto sink = [&]() -> asio::awaitable<void> {
            auto s = co_await acceptor.async_accept(asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            asio::ssl::stream<tcp::socket> tls(std::move(s), server_ctx);
            co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            std::vector<char> buf(kChunk);
            for (;;) {
                std::size_t got = 0;
                while (got < kBulk) got += co_await tls.async_read_some(asio::buffer(buf), asio::use_awaitable);
                co_await asio::async_write(tls, asio::buffer("ok", 2), asio::use_awaitable);
            }
    };
    auto served = asio::co_spawn(server_side.io, sink(), asio::use_future);
    auto client = client_side.run([&]() -> asio::awaitable<std::shared_ptr<asio::ssl::stream<tcp::socket>>> {
        tcp::socket s(client_side.io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        s.set_option(tcp::no_delay(true));
        auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), client_ctx);
        co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_return tls;
    }());
    std::vector<double> times;
    auto cpu_start = cpu_ms();
    for (auto _ : state) {
        auto start = Clock::now();
        client_side.run([&]() -> asio::awaitable<void> {
            std::string chunk(kChunk, 's');
            for (std::size_t sent = 0; sent < kBulk; sent += kChunk)
                co_await asio::async_write(*client, asio::buffer(chunk), asio::use_awaitable);
            char ok[2];
            co_await asio::async_read(*client, asio::buffer(ok), asio::use_awaitable);
        }());
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["cipher_is_aes256gcm"] =
            std::string_view(::SSL_get_cipher_name(client->native_handle())) == "TLS_AES_256_GCM_SHA384";
    }
    report_rate(state, times, cpu_start);
    client_side.run([&]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        client->lowest_layer().close(ignored);
        co_return;
    }());
    acceptor.close();
    (void)served;
}

void BM_ThousandStreams(benchmark::State& state) {
    Pair pair(TransportConfig{});
    auto c = pair.connect(pair.direct());
    constexpr int kStreams = 1000;
    for (auto _ : state) {
        auto before = resident_kib();
        auto start = Clock::now();
        auto result = pair.client_side.run([](Connection c, long before) -> asio::awaitable<std::pair<int, long>> {
            using namespace asio::experimental::awaitable_operators;
            // All open at once, each with its first KiB out and back before any ends.
            std::vector<BiStream> open;
            std::string body(1024, 'x');
            for (int i = 0; i < kStreams; ++i) {
                auto s = co_await c.open_bi();
                if (!s) co_return std::pair{0, 0L};
                if (!co_await s->send.write_all(body)) co_return std::pair{0, 0L};
                open.push_back(std::move(*s));
            }
            std::array<char, 1024> buf;
            for (auto& s : open) {
                std::size_t got = 0;
                while (got < body.size()) {
                    auto n = co_await s.recv.read(std::span<char>(buf.data(), body.size() - got));
                    if (!n || *n == 0) co_return std::pair{0, 0L};
                    got += *n;
                }
            }
            long held = resident_kib() - before;
            int done = 0;
            for (auto& s : open) (void)s.send.finish();
            for (auto& s : open) {
                auto rest = co_await s.recv.read_to_end(16);
                if (rest && rest->empty()) ++done;
            }
            co_return std::pair{done, held};
        }(c, before));
        state.counters["completed"] = result.first;
        state.counters["total_ms"] = ms(Clock::now() - start);
        state.counters["KiB_per_open_stream"] = static_cast<double>(result.second) / kStreams;
    }
}

void set_up_times(benchmark::State& state, bool relayed) {
    Pair pair(TransportConfig{}, relayed);
    auto addr = relayed ? pair.relayed() : pair.direct();
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < 300; ++i) {
            auto start = Clock::now();
            auto c = pair.connect(addr);
            must(pair.client_side.run(round_trip(c, "x")));
            times.push_back(ms(Clock::now() - start));
            c.close(0, "done");
        }
    }
    state.counters["p50_ms"] = percentile(times, 0.5);
    state.counters["p99_ms"] = percentile(times, 0.99);
}

void BM_SetUpDirect(benchmark::State& state) { set_up_times(state, false); }
void BM_SetUpRelayed(benchmark::State& state) { set_up_times(state, true); }

// The dialler of the idle-connection benchmark, in a process of its own so that the station's
// side is measured alone: `mesh_bench --dial ID PORT COUNT` opens the connections, makes one
// exchange on each, says "ready" and holds them until it is killed.
int dial_and_hold(const char* id, const char* port, const char* count) {
    asio::io_context io;
    auto client = must(MeshEndpoint::bind(io.get_executor(), options(TransportConfig{})));
    EndpointAddr addr{must(parse_endpoint_id(id)), {}, {DirectAddr{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(port))}}};
    std::vector<Connection> held;
    auto dial = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < std::atoi(count); ++i) {
            held.push_back(must(co_await client.connect(addr, std::string(kAlpn))));
            must(co_await round_trip(held.back(), "x"));
        }
        std::printf("ready\n");
        std::fflush(stdout);
    };
    asio::co_spawn(io, dial(), asio::detached);
    io.run();
    return 0;
}

void BM_IdleConnections(benchmark::State& state) {
    constexpr int kConnections = 1000;
    Side server_side;
    auto server = must(MeshEndpoint::bind(server_side.io.get_executor(), options(TransportConfig{})));
    asio::co_spawn(server_side.io, serve(server), asio::detached);
    for (auto _ : state) {
        auto before = resident_kib();
        spawn::SpawnRequest request;
        request.program = "/proc/self/exe";
        request.args = {"--dial", server.id_text(), std::to_string(server.direct_addresses()[0].port),
                        std::to_string(kConnections)};
        request.in = spawn::Stdio::null;
        request.err = spawn::Stdio::inherit;
        auto child = must(spawn::spawn(request));
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::read(child.out.get(), &c, 1) == 1) line += c;
        std::this_thread::sleep_for(200ms);
        state.counters["ready"] = line == "ready\n";
        state.counters["KiB_per_idle_connection"] = static_cast<double>(resident_kib() - before) / kConnections;
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
    }
    server_side.run(server.close());
}

void BM_SmallRoundTrip(benchmark::State& state) {
    Pair pair(TransportConfig{});
    auto c = pair.connect(pair.direct());
    std::string body(100, 'r');
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            auto start = Clock::now();
            must(pair.client_side.run(round_trip(c, body)));
            times.push_back(ms(Clock::now() - start));
        }
    }
    state.counters["p50_ms"] = percentile(times, 0.5);
    state.counters["p99_ms"] = percentile(times, 0.99);
}

void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

// Stream window KiB, connection window KiB, frame KiB.
BENCHMARK(BM_BulkBareTls)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkDirect)
    ->Args({256, 1024, 16})
    ->Args({1024, 4096, 16})
    ->Args({1024, 4096, 64})
    ->Args({4096, 16384, 16})
    ->Args({4096, 16384, 64})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BulkRelayed)->Args({1024, 4096, 16})->Args({4096, 16384, 64})->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThousandStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetUpDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetUpRelayed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    raise_descriptor_limit();
    if (argc == 5 && std::string_view(argv[1]) == "--dial") return dial_and_hold(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
