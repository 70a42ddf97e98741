// Members' files on a running application, through the station's admin entry: a 50 MiB staged
// upload (straight to the admin entry, and from a member through a direct mesh connection), serving a 100 MiB session file, a 1 GB answer of a local web server relayed by a preview
// (each with the loop's longest stall and the growth of resident memory), the scan of a 12 MP
// JPEG (its decoding and ThumbHash, then its thumbnail), and the peak memory of a posted message
// with twenty large images. Reports wall and processor time: the machine may be loaded by other
// work.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "admin/files.hpp"
#include "base/task_group.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "images.hpp"
#include "local.hpp"
#include "mesh.hpp"
#include "mesh_dispatch.hpp"
#include "request_stream.hpp"
#include "server.hpp"
#include "store.hpp"
#include "thumbs.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const access::Viewer kMember{.sub = "u1", .email = "a@x.test", .name = "Ann", .role = "member",
                             .workspace = "w1", .device = "d1"};

double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A running application on a scratch data directory with session "k1", whose workspace is
// <scratch>/w1; its log quiet but for warnings.
struct Station {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    station::AppSlot slot = std::make_shared<std::shared_ptr<server::App>>();
    fs::path uploads = scratch.dir / "w1" / "uploads";

    Station() {
        spdlog::set_level(spdlog::level::warn);
        std::ofstream(scratch.dir / "config.json") << R"({"http":{"port":0}})";
        server::StartArgs args{scratch.dir, scratch.dir / "app" / "dist" / "admin", scratch.dir / "config.json", &pool};
        *slot = bench::must(bench::run(io, server::App::start(std::move(args))));
        store::SessionRow row;
        row.key = "k1";
        row.connect = "c1";
        row.runtime = "claude";
        row.profile = "p1";
        row.workspace = (scratch.dir / "w1").string();
        row.token = "token-k1";
        row.created_at = 1;
        row.last_active_at = 1;
        bench::must((*slot)->store()->insert_session(row));
        fs::create_directories(uploads);
    }
    ~Station() {
        bench::run(io, (*slot)->shutdown());
        pool.join();
    }

    handoff::Request request(http::verb method, std::string target, std::string body = {}) const {
        handoff::Request r{method, target, 11};
        r.set("host", "orvane");
        r.body() = std::move(body);
        r.prepare_payload();
        return r;
    }

    // The whole exchange: the answer and every frame of its body, which is counted and dropped.
    struct Got {
        unsigned status = 0;
        std::uint64_t bytes = 0;
        std::string body;
    };
    asio::awaitable<Got> exchange(handoff::Request r) {
        Got got;
        auto answer = bench::must(co_await station::local::to_app(slot, std::move(r), kMember));
        got.status = answer.status();
        got.body = answer.head.body();
        got.bytes = got.body.size();
        if (answer.stream)
            for (;;) {
                auto frame = bench::must(co_await answer.stream->next());
                if (!frame) break;
                got.bytes += frame->size();
            }
        co_return got;
    }
};

// The counters every loop benchmark reports: time and processor time of the whole exchange, the
// loop's longest stalls and the growth of resident memory at its peak.
struct Reading {
    double wall_ms = 0, cpu_ms = 0, loop_cpu_ms = 0;
    std::int64_t peak_growth_kib = 0;
    bench::Stalls stalls;

    void report(benchmark::State& state, int runs) const {
        state.counters["wall_ms"] = wall_ms / runs;
        state.counters["process_cpu_ms"] = cpu_ms / runs;
        state.counters["loop_cpu_ms"] = loop_cpu_ms / runs;
        state.counters["rss_peak_growth_kib"] = static_cast<double>(peak_growth_kib);
        state.counters["worst_loop_stall_us"] = static_cast<double>(stalls.worst_us);
        state.counters["less_run_delay_us"] = static_cast<double>(stalls.worst_own_us);
        state.counters["tick_cpu_us"] = static_cast<double>(stalls.worst_work_us);
    }
};

// Runs one exchange watched; `make` builds the request after the resident memory was noted, so
// that a body made there counts in the growth, and before the clocks start.
template <class Make>
Station::Got measure(Station& s, Make make, Reading& reading) {
    const bench::PeakResident peak;
    auto request = make();
    const auto wall0 = Clock::now();
    const auto cpu0 = bench::process_cpu();
    const auto loop0 = bench::thread_cpu();
    auto got = bench::run_watched(s.io, s.exchange(std::move(request)), reading.stalls);
    reading.wall_ms += ms_of(Clock::now() - wall0);
    reading.cpu_ms += ms_of(bench::process_cpu() - cpu0);
    reading.loop_cpu_ms += ms_of(bench::thread_cpu() - loop0);
    reading.peak_growth_kib = std::max(reading.peak_growth_kib, peak.growth_kib());
    return got;
}

// Goal: written in under 200 ms, no loop stall over 1 ms, resident memory not above the body
// plus 1 MiB (the growth counted from before the request's body was made).
// The station settles first: it answers a small upload and follows up the session written at its
// start (its store follower reads that session's figures on the loop), so that the figures are
// the 50 MiB upload's own and not the station's first steps.
void settle(Station& s, benchmark::State& state) {
    auto warm = bench::run(s.io, s.exchange(s.request(http::verb::post, "/admin/api/uploads?name=warm.bin", "w")));
    if (warm.status != 200) state.SkipWithError(("warm-up upload answered " + warm.body).c_str());
    s.io.restart();
    while (s.io.poll() > 0) {
    }
    fs::remove_all(s.scratch.dir / "uploads");
}

void BM_Upload50MiB(benchmark::State& state) {
    Station s;
    settle(s, state);
    Reading reading;
    int runs = 0;
    for (auto _ : state) {
        auto got = measure(
            s,
            [&] {
                return s.request(http::verb::post, "/admin/api/uploads?name=big.bin",
                                 std::string(admin::files::kUploadLimit, 'b'));
            },
            reading);
        ++runs;
        state.PauseTiming();
        if (got.status != 200) state.SkipWithError(("upload answered " + got.body).c_str());
        fs::remove_all(s.scratch.dir / "uploads");
        state.ResumeTiming();
    }
    reading.report(state, runs);
    state.counters["body_kib"] = static_cast<double>(admin::files::kUploadLimit / 1024);
}
BENCHMARK(BM_Upload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same upload from a member on a direct mesh connection: the station's endpoint, request
// frame and dispatch run on the application's loop, the member's endpoint on a thread of its own,
// so that the loop's figures are the station's share (its TLS, the body's reading and hand-on,
// the upload's route). Goal: no loop hold over 5 ms.
void BM_MeshUpload50MiB(benchmark::State& state) {
    Station s;
    auto endpoint = [](asio::any_io_executor executor, std::string alpn) {
        mesh::EndpointOptions o;
        o.secret = bench::must(mesh::random_seed());
        o.alpns = {std::move(alpn)};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        return bench::must(mesh::MeshEndpoint::bind(std::move(executor), std::move(o)));
    };
    auto station = endpoint(s.io.get_executor(), std::string(station::kAdminAlpn));
    station::StationLinks links{s.slot, watch::Sender<bool>(std::make_shared<const bool>(true)).subscribe(), nullptr,
                                nullptr};
    const station::Dispatcher dispatcher = station::station_dispatcher(links);
    station::Member member;
    member.sub = kMember.sub;
    member.email = kMember.email;
    member.name = kMember.name;
    member.role = kMember.role;
    member.ws = kMember.workspace;
    member.device = kMember.device;
    TaskGroup group(s.io.get_executor(), "bench");
    // The connection is the coroutine's argument: a lambda's captures end with the lambda.
    auto streams = [&](mesh::Connection c) -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await c.accept_bi();
            if (!next) co_return;
            station::RequestStart start{std::chrono::system_clock::now(), Clock::now(), std::nullopt};
            group.spawn(station::mesh_request(std::move(*next), dispatcher, member, std::move(start)));
        }
    };
    auto serve = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto incoming = co_await station.accept();
            if (!incoming) co_return;
            auto connection = co_await std::move(*incoming).complete();
            if (!connection) continue;
            connection->admit();
            group.spawn(streams(std::move(*connection)));
        }
    };
    group.spawn(serve());

    // The member: one connection, one upload at a time, on its own loop and thread.
    asio::io_context member_io{1};
    auto work = asio::make_work_guard(member_io);
    std::thread member_thread([&] { member_io.run(); });
    auto on_member = [&](auto make) {
        std::promise<void> done;
        asio::co_spawn(member_io, make(), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done.set_value();
        });
        auto f = done.get_future();
        bench::drive(s.io, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    };
    std::optional<mesh::MeshEndpoint> client;
    std::optional<mesh::Connection> connection;
    mesh::EndpointAddr addr;
    addr.id = station.id();
    addr.direct = station.direct_addresses();
    on_member([&]() -> asio::awaitable<void> {
        client.emplace(endpoint(member_io.get_executor(), "bench/client/1"));
        connection.emplace(bench::must(co_await client->connect(addr, std::string(station::kAdminAlpn))));
    });
    const std::string body(admin::files::kUploadLimit, 'b');
    std::string answer;
    auto upload = [&]() -> asio::awaitable<void> {
        auto stream = bench::must(co_await connection->open_bi());
        bench::must(co_await stream.send.write_all(R"({"path":"/admin/api/uploads?name=big.bin","method":"POST"})"
                                                   "\n"));
        bench::must(co_await stream.send.write_all(body));
        bench::must(stream.send.finish());
        answer = bench::must(co_await stream.recv.read_to_end(1 << 20));
    };
    settle(s, state);

    Reading reading;
    int runs = 0;
    for (auto _ : state) {
        const bench::PeakResident peak;
        const auto wall0 = Clock::now();
        const auto cpu0 = bench::process_cpu();
        const auto loop0 = bench::thread_cpu();
        bench::Stalls stalls;
        std::promise<void> done;
        asio::co_spawn(member_io, upload(), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done.set_value();
        });
        auto f = done.get_future();
        bench::drive_watched(
            s.io, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, stalls);
        reading.wall_ms += ms_of(Clock::now() - wall0);
        reading.cpu_ms += ms_of(bench::process_cpu() - cpu0);
        reading.loop_cpu_ms += ms_of(bench::thread_cpu() - loop0);
        reading.peak_growth_kib = std::max(reading.peak_growth_kib, peak.growth_kib());
        reading.stalls.worst_us = std::max(reading.stalls.worst_us, stalls.worst_us);
        reading.stalls.worst_own_us = std::max(reading.stalls.worst_own_us, stalls.worst_own_us);
        reading.stalls.worst_work_us = std::max(reading.stalls.worst_work_us, stalls.worst_work_us);
        ++runs;
        state.PauseTiming();
        if (!answer.starts_with(R"({"status":200,)")) state.SkipWithError(("upload answered " + answer).c_str());
        fs::remove_all(s.scratch.dir / "uploads");
        state.ResumeTiming();
    }
    reading.report(state, runs);
    on_member([&]() -> asio::awaitable<void> {
        connection->close(0, "done");
        co_await client->close();
    });
    work.reset();
    member_thread.join();
    bench::run(s.io, station.close());
    bench::run(s.io, group.shutdown(TaskGroup::kStopLimit));
}
BENCHMARK(BM_MeshUpload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Goal: no loop stall over 1 ms while the file is read and handed on.
void BM_SessionFile100MiB(benchmark::State& state) {
    Station s;
    {
        std::ofstream out(s.uploads / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < 100; ++i) out << block;
    }
    Reading reading;
    int runs = 0;
    for (auto _ : state) {
        auto got = measure(
            s, [&] { return s.request(http::verb::get, "/admin/api/sessions/k1/files?name=big.bin"); }, reading);
        ++runs;
        if (got.status != 200 || got.bytes != 100u << 20) state.SkipWithError("the session file did not come whole");
    }
    reading.report(state, runs);
    state.counters["MiB_per_s"] = 100.0 * runs / (reading.wall_ms / 1000);
}
BENCHMARK(BM_SessionFile100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A local web server on 127.0.0.1 in a thread of its own: every request is answered with 200 and
// `size` bytes, written from one 1 MiB block.
class BigAnswer {
public:
    explicit BigAnswer(std::uint64_t size) : size_(size) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            std::abort();
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BigAnswer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const std::string block(1 << 20, 'p');
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                                       std::to_string(size_) + "\r\nconnection: close\r\n\r\n";
            bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
            for (std::uint64_t sent = 0; ok && sent < size_;) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size_ - sent));
                const ssize_t n = ::send(fd, block.data(), want, MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) sent += static_cast<std::uint64_t>(n);
            }
            ::close(fd);
        }
    }

    std::uint64_t size_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Goal: over 300 MB/s, resident memory flat within 4 MiB. The frames are dropped as they come
// (the mesh's sending is not part of it).
void BM_PreviewRelay1GB(benchmark::State& state) {
    constexpr std::uint64_t kSize = 1'000'000'000;
    Station s;
    BigAnswer local(kSize);
    Reading reading;
    int runs = 0;
    for (auto _ : state) {
        auto got = measure(
            s,
            [&] { return s.request(http::verb::get, "/admin/api/preview/" + std::to_string(local.port()) + "/big"); },
            reading);
        ++runs;
        if (got.status != 200 || got.bytes != kSize) state.SkipWithError("the local answer did not come whole");
    }
    reading.report(state, runs);
    state.counters["MB_per_s"] = static_cast<double>(kSize) / 1e6 * runs / (reading.wall_ms / 1000);
}
BENCHMARK(BM_PreviewRelay1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A 4000 × 3000 JPEG shaped like a photograph: smooth colours with a little grain, quality 90.
std::string photo_jpeg() {
    orvane::testing::Pixels p = orvane::testing::Pixels::filled(4000, 3000, 0, 0, 0);
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            auto* px = p.at(x, y);
            px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / p.width) + grain, 0, 255));
            px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / p.height) + grain, 0, 255));
            px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x + y) % 512 / 2) + grain, 0, 255));
        }
    return orvane::testing::jpeg_of(p, 90);
}

// Goals: decoding and ThumbHash under 400 ms, the thumbnail under 300 ms, both off the loop. The
// two steps are timed alone on this thread, then the scan runs as the agents' posts run it, on
// the image threads with the loop watched, until the thumbnail it left is stored.
void BM_Scan12MPJpeg(benchmark::State& state) {
    bench::Scratch scratch;
    // In an uploads folder, where a post's attachments are.
    const fs::path photo = scratch.dir / "uploads" / "photo.jpg";
    fs::create_directories(photo.parent_path());
    const std::string bytes = photo_jpeg();
    std::ofstream(photo, std::ios::binary) << bytes;
    const fs::path thumbs = scratch.dir / "thumbs";
    asio::io_context io{1};
    asio::thread_pool pool{2};
    auto scanner = thumbs::Scanner::create(io.get_executor(), pool);
    double scan_ms = 0, scan_thumb_ms = 0, decode_ms = 0, decode_cpu_ms = 0, thumb_ms = 0, thumb_cpu_ms = 0;
    bench::Stalls stalls;
    int runs = 0;
    const std::string id = thumbs::id_of(photo);
    for (auto _ : state) {
        const auto t1 = Clock::now();
        const auto c1 = bench::thread_cpu();
        auto image = thumbs::decode(photo, thumbs::kThumbCover);
        if (!image) state.SkipWithError("not decoded");
        auto hash = thumbs::hash(*image);
        benchmark::DoNotOptimize(hash);
        decode_ms += ms_of(Clock::now() - t1);
        decode_cpu_ms += ms_of(bench::thread_cpu() - c1);

        fs::remove_all(thumbs);
        const auto t2 = Clock::now();
        const auto c2 = bench::thread_cpu();
        auto thumb = thumbs::make(*image, bytes.size(), thumbs, id);
        thumb_ms += ms_of(Clock::now() - t2);
        thumb_cpu_ms += ms_of(bench::thread_cpu() - c2);
        if (!thumb) state.SkipWithError("no thumbnail");

        // The scan as a post runs it; its thumbnail is made after it answered, until the file is
        // there.
        fs::remove_all(thumbs);
        std::vector<store::Attachment> list{{.name = "photo.jpg", .path = photo.string(), .size = bytes.size()}};
        const auto t0 = Clock::now();
        auto scanned = bench::run_watched(io, scanner->scan(std::move(list), thumbs, {}), stalls);
        scan_ms += ms_of(Clock::now() - t0);
        if (!scanned[0].thumbhash) state.SkipWithError("no ThumbHash");
        bench::drive(io, [&] { return scanner->making() == 0; });
        if (!thumbs::kept(thumbs, id)) state.SkipWithError("no thumbnail");
        scan_thumb_ms += ms_of(Clock::now() - t0);
        ++runs;
    }
    pool.join();
    state.counters["scan_async_ms"] = scan_ms / runs;
    state.counters["scan_to_thumbnail_ms"] = scan_thumb_ms / runs;
    state.counters["decode_hash_ms"] = decode_ms / runs;
    state.counters["decode_hash_cpu_ms"] = decode_cpu_ms / runs;
    state.counters["thumbnail_ms"] = thumb_ms / runs;
    state.counters["thumbnail_cpu_ms"] = thumb_cpu_ms / runs;
    state.counters["worst_loop_stall_us"] = static_cast<double>(stalls.worst_us);
    state.counters["less_run_delay_us"] = static_cast<double>(stalls.worst_own_us);
    state.counters["jpeg_kib"] = static_cast<double>(bytes.size() / 1024);
}
BENCHMARK(BM_Scan12MPJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 7000 × 7000 PNG of 49 million pixels (196 MB decoded) that compresses to a small file:
// smooth colours with a patch of noise.
std::string large_png() {
    orvane::testing::Pixels p = orvane::testing::Pixels::filled(7000, 7000, 0, 0, 0);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            auto* px = p.at(x, y);
            px[0] = static_cast<std::uint8_t>(x / 28);
            px[1] = static_cast<std::uint8_t>(y / 28);
            px[2] = 128;
        }
    const auto patch = orvane::testing::Pixels::noise(100, 100, 3);
    for (std::uint32_t y = 0; y < patch.height; ++y)
        std::copy_n(patch.rgba.begin() + std::ptrdiff_t(y) * patch.width * 4, patch.width * 4, p.at(0, y));
    return orvane::testing::png_of(p);
}

// Goal: the station's resident memory grows by under 300 MB at its peak while a member's message
// with twenty 7000 × 7000 PNGs is scanned and its thumbnails are made. Arg 0: one file listed
// twenty times; arg 1: twenty files (the same bytes under twenty names).
void BM_MessageOf20LargeImages(benchmark::State& state) {
    Station s;
    const bool distinct = state.range(0) == 1;
    const std::string png = large_png();
    const auto chat = bench::must((*s.slot)->store()->open_thread("tovik", "TOVIK", "1.0", std::string("Images"),
                                                                  std::string("a@x.test")));
    bench::must((*s.slot)->store()->join_thread(chat.id, "k1", "tovik"));
    const fs::path thumbs = thumbs::dir(s.scratch.dir);
    Reading reading;
    int runs = 0;
    std::size_t hashed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(thumbs);
        boost::json::array attachments;
        for (int i = 0; i < 20; ++i) {
            const fs::path path = s.uploads / ("large" + std::to_string(distinct ? i : 0) + ".png");
            if (i == 0 || distinct) std::ofstream(path, std::ios::binary) << png;
            attachments.push_back(boost::json::object{{"path", path.string()}});
        }
        const std::string body =
            boost::json::serialize(boost::json::object{{"text", "look"}, {"attachments", std::move(attachments)}});
        const std::size_t expected = distinct ? 2 : 1;
        state.ResumeTiming();
        const bench::PeakResident peak;
        const auto wall0 = Clock::now();
        const auto cpu0 = bench::process_cpu();
        auto got = bench::run_watched(
            s.io, s.exchange(s.request(http::verb::post, "/admin/api/threads/" + std::to_string(chat.id) + "/messages", body)),
            reading.stalls);
        // The thumbnails are made after the answer: the peak counts them too.
        bench::drive_watched(
            s.io,
            [&] {
                std::error_code ec;
                return static_cast<std::size_t>(std::distance(fs::directory_iterator(thumbs, ec), fs::directory_iterator())) ==
                       expected;
            },
            reading.stalls);
        reading.wall_ms += ms_of(Clock::now() - wall0);
        reading.cpu_ms += ms_of(bench::process_cpu() - cpu0);
        reading.peak_growth_kib = std::max(reading.peak_growth_kib, peak.growth_kib());
        ++runs;
        if (got.status != 200) state.SkipWithError(("post answered " + got.body).c_str());
        auto last = bench::must((*s.slot)->store()->last_message(chat.id));
        hashed = 0;
        if (last)
            for (const auto& a : last->attachments) hashed += a.thumbhash ? 1 : 0;
    }
    reading.report(state, runs);
    state.counters["png_kib"] = static_cast<double>(png.size() / 1024);
    state.counters["with_thumbhash"] = static_cast<double>(hashed);
}
BENCHMARK(BM_MessageOf20LargeImages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
