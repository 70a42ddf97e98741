// The admin event stream of a running application, its streams read through the test door as a
// member's client reads them (TCP, chunked) or in process where the door is beside the point:
// - one read mark to 100 open streams, from the store write to the last stream's bytes (p50, p99);
// - 1,000 idle streams of 10 members: resident memory per stream in process and through the door
//   (the door's connections held by a client process of their own, so that only the station's
//   memory is counted);
// - a flush as a configuration change makes it (every overview and every member's rows due) with
//   100 streams of 20 members over 2,000 sessions and 500 threads: the loop's longest stall, the
//   flush's processor time, when the last stream got its overview; and, to read the stall
//   against, the machine's own (bench::machine_stalls) over as long;
// - a reader that never reads (plain TCP) beside one that does, while 100,000 small frames and
//   then 2,000 frames of 64 KiB go by: the process's peak resident memory with it and without it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.hpp"
#include "admin/events.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "chats_seed.hpp"
#include "local.hpp"
#include "server.hpp"
#include "store.hpp"
#include "test_door.hpp"

namespace {

using namespace orvane;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using orvane::bench::percentile;

access::Viewer member(int n) {
    const std::string email = "m" + std::to_string(n) + "@x.test";
    return access::Viewer{.sub = "s" + std::to_string(n), .email = email, .name = "M", .role = "member",
                          .workspace = "w1", .device = "d1"};
}

std::string door_request(const access::Viewer& v) {
    return "GET /admin/api/events HTTP/1.1\r\nhost: orvane\r\nx-test-viewer: {\"sub\":\"" + v.sub + "\",\"email\":\"" +
           v.email + "\",\"name\":\"\",\"role\":\"member\",\"workspace\":\"w1\",\"device\":\"d1\"}\r\n\r\n";
}

// A running application with the test door open on its loop. The loop runs on the calling thread
// (bench::run, bench::drive) unless `thread()` gives it one.
struct EventStation {
    bench::Scratch scratch;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    station::AppSlot slot = std::make_shared<std::shared_ptr<server::App>>();
    unsigned short door = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread loop;

    EventStation() {
        spdlog::set_level(spdlog::level::warn);
        std::ofstream(scratch.dir / "config.json")
            << R"({"http":{"port":0},"profiles":[{"id":"p1","name":"One","home":"homes/p1","runtime":"claude"}]})";
        server::StartArgs args{scratch.dir, scratch.dir / "app" / "dist" / "admin", scratch.dir / "config.json", &pool};
        *slot = bench::must(bench::run(io, server::App::start(std::move(args))));
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        door = acceptor.local_endpoint().port();
        asio::co_spawn(io, testing::serve_test_door(std::move(acceptor), slot), asio::detached);
    }
    ~EventStation() {
        if (loop.joinable()) {
            asio::co_spawn(io, (*slot)->shutdown(), asio::use_future).get();
            work.reset();
            io.stop();
            loop.join();
        } else {
            bench::run(io, (*slot)->shutdown());
        }
        pool.join();
    }
    EventStation(const EventStation&) = delete;
    EventStation& operator=(const EventStation&) = delete;

    server::App& app() { return **slot; }
    admin::events::Events& events() { return *app().admin()->workings().features.events; }
    // The open streams, read on the loop: the events' tables are the loop's own.
    std::size_t clients() {
        if (!loop.joinable()) return events().clients.size();
        std::promise<std::size_t> count;
        auto counted = count.get_future();
        asio::post(io, [&] { count.set_value(events().clients.size()); });
        return counted.get();
    }
    void thread() {
        work.emplace(io.get_executor());
        loop = std::thread([this] { io.run(); });
    }
};

// Streams opened in process, each drained on the loop; counts the frames that start with `head`
// and notes when each stream got its latest.
struct InProcessStreams {
    std::string head;
    std::vector<std::shared_ptr<std::atomic<std::size_t>>> counts;
    std::vector<std::shared_ptr<std::atomic<Clock::rep>>> latest;

    asio::awaitable<void> open(station::AppSlot slot, access::Viewer v) {
        handoff::Request r{http::verb::get, "/admin/api/events", 11};
        r.set("host", "orvane");
        auto answer = bench::must(co_await station::local::to_app(std::move(slot), std::move(r), std::move(v)));
        auto count = std::make_shared<std::atomic<std::size_t>>(0);
        auto at = std::make_shared<std::atomic<Clock::rep>>(0);
        counts.push_back(count);
        latest.push_back(at);
        auto drain = [](std::shared_ptr<answers::FrameSource> s, std::string head, std::shared_ptr<std::atomic<std::size_t>> n,
                        std::shared_ptr<std::atomic<Clock::rep>> at) -> asio::awaitable<void> {
            for (;;) {
                auto f = co_await s->next();
                if (!f || !*f) co_return;
                if (!(*f)->starts_with(head)) continue;
                at->store(Clock::now().time_since_epoch().count());
                n->fetch_add(1);
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, drain(answer.stream, head, count, at), asio::detached);
    }
    std::size_t least() const {
        std::size_t out = SIZE_MAX;
        for (const auto& c : counts) out = std::min(out, c->load());
        return counts.empty() ? 0 : out;
    }
    Clock::time_point last() const {
        Clock::rep out = 0;
        for (const auto& l : latest) out = std::max(out, l->load());
        return Clock::time_point(Clock::duration(out));
    }
};

// Streams read through the door on a client loop of their own: each counts the frames whose text
// holds `marker` and notes the instant of its latest.
struct DoorClients {
    asio::io_context io{1};
    std::string marker;
    std::atomic<std::size_t> seen{0};
    std::atomic<Clock::rep> last{0};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    ~DoorClients() {
        work.reset();
        io.stop();
        thread.join();
    }

    void open(unsigned short port, const access::Viewer& v) {
        auto client = [](DoorClients* self, unsigned short port, std::string request) -> asio::awaitable<void> {
            tcp::socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
            std::string carry;
            char buf[16384];
            for (;;) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                carry.append(buf, n);
                std::size_t found = 0;
                for (auto at = carry.find(self->marker); at != std::string::npos; at = carry.find(self->marker, at + 1))
                    ++found;
                if (found) {
                    self->last.store(Clock::now().time_since_epoch().count());
                    self->seen.fetch_add(found);
                }
                // Keeps what could be the start of a marker cut by the read.
                const auto keep = std::min(carry.size(), self->marker.size() - 1);
                carry.erase(0, carry.size() - keep);
            }
        };
        asio::co_spawn(io, client(this, port, door_request(v)), asio::detached);
    }
};

template <class Done>
void wait_for(Done done) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > limit) {
            std::fprintf(stderr, "a benchmark's wait ran out\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void BM_ReadMarkTo100DoorStreams(benchmark::State& state) {
    EventStation s;
    const auto thread = bench::must(s.app().store()->open_thread("tovik", "tovik", "1.0", std::nullopt, std::nullopt)).id;
    s.thread();
    DoorClients clients;
    clients.marker = "event: read\n";
    const auto a = member(0);
    for (int i = 0; i < 100; ++i) clients.open(s.door, a);
    wait_for([&] { return s.clients() == 100; });
    std::vector<double> us;
    std::int64_t n = 0;
    for (auto _ : state) {
        ++n;
        const auto t0 = Clock::now();
        bench::must(s.app().store()->set_read(a.email, thread, n));
        wait_for([&] { return clients.seen.load() == 100u * static_cast<std::size_t>(n); });
        const auto t1 = Clock::time_point(Clock::duration(clients.last.load()));
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_ReadMarkTo100DoorStreams)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A client process that holds `count` door streams of `members` members open and reads them,
// discarding what comes; forked before the station exists, so that it holds none of its memory.
struct ClientProcess {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    ClientProcess(int count, int members) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            unsigned short port = 0;
            if (::read(down[0], &port, sizeof port) != sizeof port) ::_exit(1);
            std::vector<pollfd> fds;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(port);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
                const auto req = door_request(member(i % members));
                if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(3);
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
            fds.push_back(pollfd{down[0], POLLIN, 0});
            char ready = 1;
            if (::write(up[1], &ready, 1) != 1) ::_exit(4);
            char buf[65536];
            for (;;) {
                if (::poll(fds.data(), fds.size(), -1) < 0) ::_exit(5);
                if (fds.back().revents) ::_exit(0);
                for (auto& p : fds)
                    if (p.revents & POLLIN) (void)!::read(p.fd, buf, sizeof buf);
            }
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child = down[1];
        from_child = up[0];
    }
    void connect(unsigned short port) const {
        if (::write(to_child, &port, sizeof port) != sizeof port) std::abort();
        char ready = 0;
        if (::read(from_child, &ready, 1) != 1) std::abort();
    }
    ~ClientProcess() {
        ::close(to_child);
        ::close(from_child);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

void raise_descriptor_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

void BM_Idle1000StreamsOf10Members(benchmark::State& state) {
    raise_descriptor_limit();
    constexpr int kStreams = 1000;
    for (auto _ : state) {
        ClientProcess door_clients(kStreams, 10);
        EventStation s;
        // In process: the station's own share (the hub's client, its queue, the stream's body).
        const auto before = bench::status_kib("VmRSS");
        InProcessStreams streams;
        for (int i = 0; i < kStreams; ++i) bench::run(s.io, streams.open(s.slot, member(i % 10)));
        bench::drive(s.io, [&] { return s.clients() == kStreams; });
        const auto in_process = bench::status_kib("VmRSS") - before;
        // Through the door: its connection, parser and buffers come on top.
        s.thread();
        door_clients.connect(s.door);
        wait_for([&] { return s.clients() == 2 * kStreams; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto with_door = bench::status_kib("VmRSS") - before - in_process;
        // The station's own share per stream, and what the door's connection adds to it.
        state.counters["kib_per_stream_in_process"] = static_cast<double>(in_process) / kStreams;
        state.counters["door_share_kib_per_stream"] = static_cast<double>(with_door) / kStreams;
    }
}
BENCHMARK(BM_Idle1000StreamsOf10Members)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlushAfterConfigChange100Streams20Members(benchmark::State& state) {
    EventStation s;
    bench::seed_chats(*s.app().store());
    InProcessStreams streams;
    streams.head = "event: overview\n";
    for (int i = 0; i < 100; ++i) bench::run(s.io, streams.open(s.slot, member(i % 20)));
    bench::drive(s.io, [&] { return s.clients() == 100; });
    // What the seeding marked is flushed before the clocks start.
    bench::run(s.io, s.events().flush());
    bench::Stalls stalls;
    std::vector<double> flush_ms, last_ms, cpu_ms;
    std::size_t n = streams.least();
    for (auto _ : state) {
        // What the configuration's follower marks on a change; the flush is run here rather
        // than by the flusher, so that its end is seen.
        const auto t0 = Clock::now();
        const auto cpu0 = bench::process_cpu();
        auto flushing = [&]() -> asio::awaitable<void> {
            s.events().overview_changed();
            s.events().rows_changed(std::nullopt);
            co_await s.events().flush();
        };
        bench::run_watched(s.io, flushing(), stalls);
        const auto cpu1 = bench::process_cpu();
        const auto t1 = Clock::now();
        ++n;
        bench::drive(s.io, [&] { return streams.least() >= n; });
        flush_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        last_ms.push_back(std::chrono::duration<double, std::milli>(streams.last() - t0).count());
        cpu_ms.push_back(std::chrono::duration<double, std::milli>(cpu1 - cpu0).count());
    }
    state.counters["flush_ms_p50"] = percentile(flush_ms, 0.5);
    state.counters["last_frame_ms_max"] = percentile(last_ms, 1.0);
    state.counters["cpu_ms_per_flush"] = percentile(cpu_ms, 0.5);
    state.counters["stall_us_max"] = static_cast<double>(stalls.worst_us);
    state.counters["stall_own_us_max"] = static_cast<double>(stalls.worst_own_us);
    state.counters["loop_work_us_max"] = static_cast<double>(stalls.worst_work_us);
    // The same ticker for as long, on an idle loop beside two threads as busy as the pool was.
    double watched_ms = 0;
    for (double ms : flush_ms) watched_ms += ms;
    const auto machine = bench::machine_stalls(std::chrono::milliseconds(static_cast<long>(watched_ms)));
    state.counters["machine_stall_own_us_max"] = static_cast<double>(machine.worst_own_us);
    state.counters["machine_loop_work_us_max"] = static_cast<double>(machine.worst_work_us);
}
BENCHMARK(BM_FlushAfterConfigChange100Streams20Members)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams opened over 2,500 sessions (bench::seed_chats): 150 of one member, then 100 of 20
// members; the station's resident growth per stream and the wall and processor time per open.
void BM_OpenStreamsOver2500Sessions(benchmark::State& state) {
    for (auto _ : state) {
        EventStation s;
        bench::seed_chats(*s.app().store(), 2500);
        // What the seeding marked is flushed, and the first stream's quota refresh done, before
        // the measures start.
        bench::run(s.io, s.events().flush());
        InProcessStreams streams;
        auto open = [&](int count, auto viewer_of) {
            const auto before = bench::status_kib("VmRSS");
            const auto t0 = Clock::now();
            const auto cpu0 = bench::process_cpu();
            for (int i = 0; i < count; ++i) bench::run(s.io, streams.open(s.slot, viewer_of(i)));
            const auto cpu1 = bench::process_cpu();
            const auto t1 = Clock::now();
            return std::tuple(static_cast<double>(bench::status_kib("VmRSS") - before) / count,
                              std::chrono::duration<double, std::milli>(t1 - t0).count() / count,
                              std::chrono::duration<double, std::milli>(cpu1 - cpu0).count() / count);
        };
        auto [one_kib, one_ms, one_cpu] = open(150, [](int) { return member(0); });
        auto [many_kib, many_ms, many_cpu] = open(100, [](int i) { return member(1 + i % 20); });
        state.counters["one_member_kib_per_stream"] = one_kib;
        state.counters["one_member_ms_per_open"] = one_ms;
        state.counters["one_member_cpu_ms_per_open"] = one_cpu;
        state.counters["20_members_kib_per_stream"] = many_kib;
        state.counters["20_members_ms_per_open"] = many_ms;
        state.counters["20_members_cpu_ms_per_open"] = many_cpu;
    }
}
BENCHMARK(BM_OpenStreamsOver2500Sessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One session's title changed with a stream of each of 20 members open over 2,500 sessions: from
// the store write to the last member's "chat" frame, through the store's follower and the
// flusher as a running station has them; the processor time of the whole process meanwhile.
void BM_ChatFrameTo20MembersAfterOneChange(benchmark::State& state) {
    EventStation s;
    bench::seed_chats(*s.app().store(), 2500);
    bench::run(s.io, s.events().flush());
    InProcessStreams streams;
    streams.head = "event: chat\n";
    for (int i = 0; i < 20; ++i) bench::run(s.io, streams.open(s.slot, member(i)));
    bench::drive(s.io, [&] { return s.clients() == 20; });
    std::vector<double> last_ms, cpu_ms;
    std::size_t n = streams.least();
    int round = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto cpu0 = bench::process_cpu();
        // A session without a thread: its own row in every member's list.
        bench::must(s.app().store()->set_title("s2400", "title " + std::to_string(++round)));
        ++n;
        bench::drive(s.io, [&] { return streams.least() >= n; });
        const auto cpu1 = bench::process_cpu();
        last_ms.push_back(std::chrono::duration<double, std::milli>(streams.last() - t0).count());
        cpu_ms.push_back(std::chrono::duration<double, std::milli>(cpu1 - cpu0).count());
        // The flush's last steps (the rows it leaves, freed on the pool) end before the next write.
        s.io.run_for(std::chrono::milliseconds(50));
    }
    state.counters["last_chat_ms_p50"] = percentile(last_ms, 0.5);
    state.counters["last_chat_ms_max"] = percentile(last_ms, 1.0);
    state.counters["cpu_ms_p50"] = percentile(cpu_ms, 0.5);
}
BENCHMARK(BM_ChatFrameTo20MembersAfterOneChange)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The station's resident memory when idle over 2,500 sessions, while 20 members' streams are
// open and five flushes build every member's overview and rows, and 1.5 s after the streams closed
// (the heap's free memory is handed back a second after large work).
void BM_MemoryBackAfterLargeWork(benchmark::State& state) {
    for (auto _ : state) {
        EventStation s;
        bench::seed_chats(*s.app().store(), 2500);
        bench::run(s.io, s.events().flush());
        auto settle = [&](std::chrono::milliseconds d) {
            const auto until = Clock::now() + d;
            while (Clock::now() < until) s.io.run_for(std::chrono::milliseconds(10));
        };
        settle(std::chrono::milliseconds(1500));
        const auto idle = bench::status_kib("VmRSS");
        {
            std::vector<answers::Answer> answers;
            for (int i = 0; i < 20; ++i) {
                handoff::Request r{http::verb::get, "/admin/api/events", 11};
                r.set("host", "orvane");
                answers.push_back(bench::must(bench::run(s.io, station::local::to_app(s.slot, std::move(r), member(i)))));
            }
            for (int i = 0; i < 5; ++i) {
                auto flushing = [&]() -> asio::awaitable<void> {
                    s.events().overview_changed();
                    s.events().rows_changed(std::nullopt);
                    co_await s.events().flush();
                };
                bench::run(s.io, flushing());
            }
            state.counters["busy_mib"] = static_cast<double>(bench::status_kib("VmRSS")) / 1024;
        }
        bench::drive(s.io, [&] { return s.clients() == 0; });
        settle(std::chrono::milliseconds(1500));
        state.counters["idle_mib"] = static_cast<double>(idle) / 1024;
        state.counters["after_mib"] = static_cast<double>(bench::status_kib("VmRSS")) / 1024;
    }
}
BENCHMARK(BM_MemoryBackAfterLargeWork)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain TCP client that sends the request and never reads; its receive buffer kept small, as a
// sleeping laptop's would be full.
int stalled_reader(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const auto req = door_request(member(1));
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    return fd;
}

void slow_reader(benchmark::State& state, bool with_slow) {
    for (auto _ : state) {
        EventStation s;
        InProcessStreams fast;
        fast.head = "event: ";
        bench::run(s.io, fast.open(s.slot, member(0)));
        int slow = -1;
        if (with_slow) slow = stalled_reader(s.door);
        bench::drive(s.io, [&] { return s.clients() == (with_slow ? 2u : 1u); });
        const bench::PeakResident peak;
        std::size_t sent = 0;
        auto pass = [&](const admin::events::Frame& frame, int batches, int per_batch) {
            for (int b = 0; b < batches; ++b) {
                for (int i = 0; i < per_batch; ++i) s.events().broadcast(frame);
                sent += per_batch;
                bench::drive(s.io, [&] { return fast.least() >= sent; });
            }
        };
        pass(admin::events::frame("usage", bj::object{}), 100, 1000);
        const auto small_kib = peak.growth_kib();
        pass(admin::events::frame_of_text("job-log", "\"" + std::string(65536, 'x') + "\""), 40, 50);
        state.counters["small_frames_peak_kib"] = static_cast<double>(small_kib);
        state.counters["large_frames_peak_kib"] = static_cast<double>(peak.growth_kib());
        state.counters["slow_stream_ended"] = with_slow && s.clients() == 1 ? 1 : 0;
        if (slow >= 0) ::close(slow);
    }
}
void BM_SlowReaderBeside100kFrames(benchmark::State& state) { slow_reader(state, true); }
void BM_NoSlowReader100kFrames(benchmark::State& state) { slow_reader(state, false); }
BENCHMARK(BM_NoSlowReader100kFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowReaderBeside100kFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
