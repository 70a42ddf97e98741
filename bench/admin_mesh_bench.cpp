// What a member's admin requests cost: small requests through the request frame and its dispatch
// on a real mesh connection, direct and through a relay in process (one after another, and many at
// once on one connection and across eight), an event stream's frames from the admin API's answer to
// the member, 64 MiB request bodies (the frame collects bodies whole) one and eight at once; and
// beside the transport: recording one request span, building and signing one batch of 500 spans for
// the cloud, and a preview WebSocket relaying 1 GiB of binary messages each way between the
// member's stream (held in memory here) and a local echo server on 127.0.0.1.
//
// The station's side is the request frame and dispatch (`mesh_request`) on every stream of every
// connection, with an admin entry of the benchmark's own that answers at once; the admission,
// measured in members_bench, is left out. Station and member share one loop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "endpoint.hpp"
#include "identity.hpp"
#include "mesh.hpp"
#include "mesh_dispatch.hpp"
#include "preview.hpp"
#include "relay_server.hpp"
#include "request_stream.hpp"
#include "trace_export.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
namespace http = boost::beast::http;
using namespace orvane;
using orvane::bench::must;
using orvane::bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace orvane::station;

SpanStart span_start() {
    SpanStart s;
    s.wall = std::chrono::system_clock::now();
    s.instant = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < s.trace_id.size(); ++i) s.trace_id[i] = static_cast<unsigned char>(i * 7 + 1);
    for (std::size_t i = 0; i < s.span_id.size(); ++i) s.span_id[i] = static_cast<unsigned char>(i * 5 + 2);
    for (std::size_t i = 0; i < s.parent_id.size(); ++i) s.parent_id[i] = static_cast<unsigned char>(i * 3 + 3);
    return s;
}

// The attributes a request span carries, in the order the dispatch gives them.
SpanAttributes request_attributes() {
    return {{"http.request.method", bj::string("GET")},
            {"http.route", bj::string("/admin/api/sessions/:id/timeline")},
            {"http.response.status_code", 200},
            {"orvane.request_size", 0},
            {"orvane.answer_size", 18'342},
            {"orvane.path", bj::string("relay")}};
}

void BM_RecordSpan(benchmark::State& state) {
    TraceExport traces(true);
    const auto start = span_start();
    const auto attributes = request_attributes();
    std::size_t n = 0;
    for (auto _ : state) {
        traces.record_span(start, "GET /admin/api/sessions/:id/timeline", attributes, false);
        // Taken away before the queue's limit, past which spans are dropped.
        if (++n % 1'000 == 0) {
            state.PauseTiming();
            (void)traces.take(1'000);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_RecordSpan);

// The sender's work for one full batch: the body built, written once and signed.
void BM_TraceBatch500BuiltAndSigned(benchmark::State& state) {
    TraceExport traces(true);
    const auto start = span_start();
    const auto attributes = request_attributes();
    std::array<unsigned char, 32> seed{};
    seed.fill(7);
    const auto key = SecretKey::from_seed(seed);
    const std::string station = station_id(key);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 500; ++i)
            traces.record_span(start, "GET /admin/api/sessions/:id/timeline", attributes, false);
        state.ResumeTiming();
        auto body = traces_body(traces.take(500), station);
        const std::string text = json::write(body);
        const std::string signature =
            sign(key, context::traces, {"https://cloud.example", station, "1760000000", body_digest(text)});
        benchmark::DoNotOptimize(signature);
        bytes = text.size();
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TraceBatch500BuiltAndSigned)->Unit(benchmark::kMillisecond);

// The member's side: `count` binary frames of `size` bytes to send, then its end; what comes back
// is counted, not kept.
class MemoryStream final : public preview::SocketStream {
public:
    MemoryStream(std::size_t size, std::size_t count)
        : frame_(preview::frame(2, std::string(size, 'b'))), left_(count), expected_(count * frame_.size()) {}
    asio::awaitable<Result<std::size_t>> read(std::span<char> into) override {
        if (at_ == frame_.size()) {
            if (left_ == 0) {
                // The end only once every echo came back: the closing handshake it starts would
                // drop the messages still on their way.
                asio::steady_timer poll(co_await asio::this_coro::executor);
                while (received < expected_) {
                    poll.expires_after(std::chrono::milliseconds(1));
                    co_await poll.async_wait(asio::use_awaitable);
                }
                co_return std::size_t{0};
            }
            --left_;
            at_ = 0;
        }
        const std::size_t n = std::min(into.size(), frame_.size() - at_);
        std::memcpy(into.data(), frame_.data() + at_, n);
        at_ += n;
        co_return n;
    }
    asio::awaitable<Status> write_all(std::string_view bytes) override {
        received += bytes.size();
        co_return Status{};
    }
    Status finish() override { return {}; }
    asio::awaitable<Status> refuse(std::uint16_t, std::string_view message) override {
        std::fprintf(stderr, "refused: %.*s\n", static_cast<int>(message.size()), message.data());
        std::abort();
    }
    asio::awaitable<Status> opened(std::string_view) override { co_return Status{}; }
    std::uint64_t received = 0;

private:
    const std::string frame_;
    std::size_t at_ = 0;
    std::size_t left_;
    const std::uint64_t expected_;
};

// One local WebSocket server on its own thread that echoes every message until the close.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket);
            beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
            ws.read_message_max(32u << 20);
            ws.accept();
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            for (;;) {
                ws.read(buffer, ec);
                if (ec) break;
                ws.binary(ws.got_binary());
                ws.write(buffer.data(), ec);
                if (ec) break;
                buffer.consume(buffer.size());
            }
        });
    }
    ~EchoServer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

void BM_PreviewRelay1GiBEachWay(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = (1u << 30) / size;
    for (auto _ : state) {
        asio::io_context io(1);
        EchoServer local;
        MemoryStream member(size, count);
        bench::run(io, preview::socket(local.port(), "/", {}, member));
        if (member.received < count * (size + 5)) state.SkipWithError("the echo did not all come back");
        state.counters["MiB_relayed_each_way"] = static_cast<double>(count * size) / (1u << 20);
    }
    state.counters["MB_per_s_each_way"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count * size) / 1e6,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewRelay1GiBEachWay)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Admin requests over the mesh

// An event stream's body: the frames the benchmark hands in.
class QueuedFrames final : public answers::FrameSource {
public:
    explicit QueuedFrames(queue::Receiver<std::string> r) : frames_(std::move(r)) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override { co_return co_await frames_.recv(); }

private:
    queue::Receiver<std::string> frames_;
};

struct MeshAdmin {
    asio::io_context io;
    std::shared_ptr<mesh::RelayServer> relay;
    std::optional<mesh::MeshEndpoint> station, client;
    watch::Sender<bool> started{std::make_shared<const bool>(true)};
    Dispatcher dispatcher;
    Member member;
    // The sending end of the latest event stream asked for.
    std::optional<queue::Sender<std::string>> events;
    TaskGroup group{io.get_executor(), "bench"};

    MeshAdmin() {
        relay = must(mesh::RelayServer::bind(io.get_executor(), "127.0.0.1:0"));
        relay->start();
        auto endpoint = [&](std::string alpn) {
            mesh::EndpointOptions o;
            o.secret = must(mesh::random_seed());
            o.alpns = {std::move(alpn)};
            o.relays = {must(mesh::RelayUrl::parse(relay->url()))};
            o.listen = mesh::DirectAddr{"127.0.0.1", 0};
            return must(mesh::MeshEndpoint::bind(io.get_executor(), std::move(o)));
        };
        station = endpoint(std::string(kAdminAlpn));
        client = endpoint("bench/client/1");
        member.sub = "u1";
        member.email = "a@b.c";
        member.name = "Ann";
        member.role = "owner";
        member.ws = "w1";
        member.device = client->id_text();
        member.sid = "s1";
        dispatcher.started = started.subscribe();
        dispatcher.entry = [this](handoff::Request request, access::Viewer) -> asio::awaitable<Result<answers::Answer>> {
            if (request.target() == "/admin/api/events") {
                auto [tx, rx] = queue::channel<std::string>(io.get_executor());
                events.emplace(std::move(tx));
                handoff::Response head{http::status::ok, 11};
                head.insert("content-type", "text/event-stream; charset=utf-8");
                co_return answers::Answer(std::move(head), std::make_shared<QueuedFrames>(std::move(rx)));
            }
            const auto bytes = static_cast<std::uint64_t>(request.body().size());
            co_return answers::Answer(answers::json_response(200, bj::value(bj::object{{"ok", true}, {"bytes", bytes}})));
        };
        group.spawn(serve());
        if (!bench::run(io, station->online(std::chrono::seconds(10)))) std::abort();
    }
    ~MeshAdmin() {
        events.reset();
        bench::run(io, group.shutdown(TaskGroup::kStopLimit));
        bench::run(io, client->close());
        bench::run(io, station->close());
    }

    asio::awaitable<void> serve() {
        for (;;) {
            auto incoming = co_await station->accept();
            if (!incoming) co_return;
            group.spawn(serve_connection(std::move(*incoming)));
        }
    }
    asio::awaitable<void> serve_connection(mesh::Incoming incoming) {
        auto connection = co_await std::move(incoming).complete();
        if (!connection) co_return;
        // The dispatch is measured, not the admission.
        connection->admit();
        for (;;) {
            auto next = co_await connection->accept_bi();
            if (!next) co_return;
            RequestStart start{std::chrono::system_clock::now(), Clock::now(), std::nullopt};
            group.spawn(mesh_request(std::move(*next), dispatcher, member, std::move(start)));
        }
    }

    // A connection from the member to the station, on its direct address or through the relay.
    mesh::Connection connect(bool direct) {
        mesh::EndpointAddr addr;
        addr.id = station->id();
        if (direct) addr.direct = station->direct_addresses();
        else addr.relays = {must(mesh::RelayUrl::parse(relay->url()))};
        return must(bench::run(io, client->connect(std::move(addr), std::string(kAdminAlpn))));
    }
};

// One request on its own stream: its head line and body, then the answer to its end.
asio::awaitable<std::string> ask(mesh::Connection& connection, std::string_view head, std::string_view body = {}) {
    auto stream = must(co_await connection.open_bi());
    must(co_await stream.send.write_all(head));
    if (!body.empty()) must(co_await stream.send.write_all(body));
    must(stream.send.finish());
    std::string answer = must(co_await stream.recv.read_to_end(1 << 20));
    if (!answer.starts_with(R"({"status":200,)")) {
        std::fprintf(stderr, "unexpected answer: %.200s\n", answer.c_str());
        std::abort();
    }
    co_return answer;
}

constexpr std::string_view kSmallGet = "{\"path\":\"/admin/api/overview\"}\n";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 2,000 small GETs one after another on one connection, direct (1) or through the relay (0).
void BM_AdminRoundTrip(benchmark::State& state) {
    MeshAdmin m;
    auto connection = m.connect(state.range(0) == 1);
    // The connection's first requests warm its path.
    for (int i = 0; i < 50; ++i) bench::run(m.io, ask(connection, kSmallGet));
    std::vector<double> took;
    for (auto _ : state) {
        for (int i = 0; i < 2'000; ++i) {
            const auto t0 = Clock::now();
            bench::run(m.io, ask(connection, kSmallGet));
            took.push_back(micros(Clock::now() - t0));
        }
    }
    state.counters["p50_us"] = percentile(took, 0.50);
    state.counters["p99_us"] = percentile(took, 0.99);
    connection.close(0, "done");
}
BENCHMARK(BM_AdminRoundTrip)->ArgName("direct")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Callers asking at once, each one request after another: `streams` callers on each of
// `connections` direct connections, 20,000 requests in all.
void BM_AdminConcurrent(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    const auto connections = static_cast<std::size_t>(state.range(1));
    constexpr std::size_t kRequests = 20'000;
    MeshAdmin m;
    std::vector<mesh::Connection> open;
    for (std::size_t i = 0; i < connections; ++i) open.push_back(m.connect(true));
    for (auto& c : open) bench::run(m.io, ask(c, kSmallGet));
    std::vector<double> took;
    took.reserve(kRequests);
    double seconds = 0;
    for (auto _ : state) {
        std::size_t left = kRequests, done_callers = 0;
        const std::size_t callers = streams * connections;
        auto caller = [&](mesh::Connection& c) -> asio::awaitable<void> {
            while (left > 0) {
                --left;
                const auto t0 = Clock::now();
                co_await ask(c, kSmallGet);
                took.push_back(micros(Clock::now() - t0));
            }
            ++done_callers;
        };
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < callers; ++i) asio::co_spawn(m.io, caller(open[i % connections]), asio::detached);
        bench::drive(m.io, [&] { return done_callers == callers; });
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["requests_per_s"] = static_cast<double>(took.size()) / seconds;
    state.counters["p50_us"] = percentile(took, 0.50);
    state.counters["p99_us"] = percentile(took, 0.99);
    for (auto& c : open) c.close(0, "done");
}
BENCHMARK(BM_AdminConcurrent)
    ->ArgNames({"streams", "connections"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({1, 8})
    ->Args({16, 8})
    ->Args({64, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An event stream's latency: from a frame handed to the admin API's answer to its last byte read
// by the member, 2,000 frames one after another on a direct connection.
void BM_EventStreamLatency(benchmark::State& state) {
    MeshAdmin m;
    auto connection = m.connect(true);
    auto stream = must(bench::run(m.io, connection.open_bi()));
    must(bench::run(m.io, stream.send.write_all("{\"path\":\"/admin/api/events\"}\n")));
    must(stream.send.finish());
    std::string got;
    std::array<char, 4096> area;
    auto read_until = [&](std::string_view want) {
        while (got.find(want) == std::string::npos) {
            auto n = must(bench::run(m.io, stream.recv.read(area)));
            if (n == 0) std::abort();
            got.append(area.data(), n);
        }
        got.clear();
    };
    read_until("\n");
    std::vector<double> took;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2'000; ++i) {
            const std::string frame = "event: overview\ndata: {\"n\":" + std::to_string(++n) + "}\n\n";
            const auto t0 = Clock::now();
            m.events->send(frame);
            read_until(frame);
            took.push_back(micros(Clock::now() - t0));
        }
    }
    state.counters["p50_us"] = percentile(took, 0.50);
    state.counters["p99_us"] = percentile(took, 0.99);
    m.events.reset();
    connection.close(0, "done");
}
BENCHMARK(BM_EventStreamLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    return 0;
}

// 64 MiB request bodies, `at_once` of them on one direct connection at the same time: the peak of
// the process's resident memory over what it held before (the member's one copy of the body
// made before), and the time until every answer came.
void BM_Body64MiB(benchmark::State& state) {
    const auto at_once = static_cast<std::size_t>(state.range(0));
    MeshAdmin m;
    auto connection = m.connect(true);
    bench::run(m.io, ask(connection, kSmallGet));
    const std::string body(kBodyLimit, 'b');
    for (auto _ : state) {
        // The peak is counted from here.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t before = status_kib("VmRSS:");
        std::size_t done = 0;
        auto upload = [&]() -> asio::awaitable<void> {
            auto answer = co_await ask(connection, "{\"path\":\"/admin/api/uploads\",\"method\":\"post\"}\n", body);
            if (answer.find("\"bytes\":" + std::to_string(kBodyLimit)) == std::string::npos) std::abort();
            ++done;
        };
        for (std::size_t i = 0; i < at_once; ++i) asio::co_spawn(m.io, upload(), asio::detached);
        bench::drive(m.io, [&] { return done == at_once; });
        state.counters["peak_rss_growth_MiB"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024;
    }
    connection.close(0, "done");
}
BENCHMARK(BM_Body64MiB)->ArgName("at_once")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
