// What a member's admin requests cost beside their transport: recording one request span, building
// and signing one batch of 500 spans for the cloud, and a preview WebSocket relaying 1 GiB of
// binary messages each way between the member's stream (held in memory here) and a local echo
// server on 127.0.0.1.
#include <benchmark/benchmark.h>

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
#include <thread>

#include "base/json.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "identity.hpp"
#include "preview.hpp"
#include "trace_export.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
using namespace orvane;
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

}  // namespace

BENCHMARK_MAIN();
