// The jobs service's own costs: reading a log's end (1 MB and a 1 GB log), taking a notice with
// its store write, starting a job up to its running wrapper, and following 200 jobs again after a
// restart (its whole time, and the longest the event loop went without a turn meanwhile).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "jobs/jobs.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A store with session "s1" and the jobs service, in a scratch directory, on `io`.
struct Service {
    bench::Scratch scratch;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store;
    std::shared_ptr<jobs::Jobs> jobs;
    fs::path work = scratch.dir / "work";

    boost::asio::io_context& io;

    explicit Service(boost::asio::io_context& loop) : io(loop) {
        store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
        store::SessionRow row{.key = "s1", .connect = "c1", .runtime = "claude", .profile = "p1", .workspace = "/w",
                              .token = "session-token"};
        bench::must(store->insert_session(row));
        jobs = bench::must(jobs::Jobs::create(io.get_executor(), store, pool, scratch.dir,
                                              [](std::string_view, std::string_view) {}, nullptr));
        fs::create_directories(work);
    }
    ~Service() {
        close();
        for (const auto& j : store->list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{}))
            if (j.pgid) ::kill(-static_cast<pid_t>(*j.pgid), SIGKILL);
    }
    // From the loop, as the station closes it: its tasks are told to stop there.
    void close() {
        boost::asio::post(io, [j = jobs] { j->close(); });
        io.poll();
        io.restart();
    }
    store::JobRow row(std::string id, std::string state) const {
        store::JobRow j;
        j.id = std::move(id);
        j.session = "s1";
        j.name = "bench";
        j.command = "sleep 600";
        j.cwd = work.string();
        j.token = "token-" + j.id;
        j.state = std::move(state);
        j.started_at = store::now_ms();
        j.log = jobs->dir().log(j.id).string();
        return j;
    }
};

// Lines of a build log, `size` bytes in all; a 1 GB log is sparse but for its last megabyte.
void write_log(const fs::path& path, std::size_t size) {
    std::string lines;
    for (int i = 0; lines.size() < (std::size_t(1) << 20); ++i)
        lines += "[" + std::to_string(i) + "/9999] Building CXX object src/CMakeFiles/app.dir/module_" +
                 std::to_string(i) + ".cpp.o\n";
    lines.resize(std::min(size, lines.size()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size - lines.size())) < 0 ||
        ::pwrite(fd, lines.data(), lines.size(), static_cast<off_t>(size - lines.size())) !=
            static_cast<ssize_t>(lines.size()))
        std::abort();
    ::close(fd);
}

void BM_Tail(benchmark::State& state) {
    bench::Scratch scratch;
    const auto log = scratch.dir / "job.log";
    write_log(log, static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        auto text = jobs::tail(log, 20);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Tail)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A notice as the door hands it over: the token lookup, the notice's store write and the tell.
void BM_Notified(benchmark::State& state) {
    boost::asio::io_context io(1);
    Service s(io);
    bench::must(s.store->insert_job(s.row("job_0a1b2c3d", "running")));
    for (auto _ : state)
        bench::must(bench::run(io, s.jobs->notified("token-job_0a1b2c3d", "build done: 1,234 tests passed")));
}
BENCHMARK(BM_Notified)->Unit(benchmark::kMicrosecond);

// start_id until the job's wrapper shell runs: the checks, the rows and the spawn.
void BM_StartId(benchmark::State& state) {
    boost::asio::io_context io(1);
    Service s(io);
    for (auto _ : state) {
        auto job = bench::must(s.jobs->start_id("s1", "", "sleep 600", s.work, std::nullopt, false, std::nullopt));
        state.PauseTiming();
        ::kill(-static_cast<pid_t>(*job.pgid), SIGKILL);
        // Its waiter collects it and ends the row, so the session's running jobs stay under the limit.
        // The loop stopped when it last ran out of work: it must be restarted to run the new waiter.
        io.restart();
        while (s.jobs->runs(job.id)) io.run_one_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartId)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Resumes as often as the loop lets it and keeps the longest gap between two turns, as it was
// and less the time the loop's thread waited for a processor meanwhile (other work on the machine).
boost::asio::awaitable<void> heartbeat(bool& stop, Clock::duration& longest, Clock::duration& longest_own,
                                       Clock::duration& longest_work) {
    const bench::RunDelay delay;
    auto last = Clock::now();
    auto waited = delay.now();
    auto worked = bench::thread_cpu();
    while (!stop) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        const auto now = Clock::now();
        const auto waited_now = delay.now();
        longest = std::max(longest, now - last);
        longest_own = std::max(longest_own, now - last - (waited_now - waited));
        const auto worked_now = bench::thread_cpu();
        longest_work = std::max<Clock::duration>(longest_work, worked_now - worked);
        worked = worked_now;
        last = now;
        waited = waited_now;
    }
}

// 200 jobs whose groups went on through a restart, each checked with `ps` and followed again.
void BM_Relaunch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<pid_t> groups;
    for (int i = 0; i < count; ++i) {
        FILE* p = ::popen("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!", "r");
        int pid = 0;
        if (!p || std::fscanf(p, "%d", &pid) != 1) std::abort();
        ::pclose(p);
        groups.push_back(pid);
    }
    const auto recorded = store::now_ms();
    Clock::duration stall{}, own_stall{}, work{};
    for (auto _ : state) {
        state.PauseTiming();
        boost::asio::io_context io(1);
        Service s(io);
        for (int i = 0; i < count; ++i) {
            bench::must(s.store->record_process(groups[i], recorded, "job", "job: bench"));
            auto job = s.row("job_" + std::to_string(i), "running");
            job.pgid = groups[i];
            bench::must(s.store->insert_job(job));
        }
        bool done = false;
        Clock::duration longest{}, longest_own{}, longest_work{};
        boost::asio::co_spawn(io, heartbeat(done, longest, longest_own, longest_work), boost::asio::detached);
        state.ResumeTiming();
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                co_await s.jobs->relaunch();
                done = true;
            },
            boost::asio::detached);
        while (!done) io.run_one();
        state.PauseTiming();
        int followed = 0;
        for (int i = 0; i < count; ++i) followed += s.jobs->runs("job_" + std::to_string(i)) ? 1 : 0;
        if (followed != count) state.SkipWithError("not every job was followed");
        stall = std::max(stall, longest);
        own_stall = std::max(own_stall, longest_own);
        work = std::max(work, longest_work);
        s.close();
        // The rows go with the service; the groups stay for the next round.
        bench::must(s.store->update_job("UPDATE jobs SET pgid = NULL", {}, "job_0"));
        state.ResumeTiming();
    }
    state.counters["longest_loop_stall_us"] = std::chrono::duration<double, std::micro>(stall).count();
    state.counters["less_run_delay_us"] = std::chrono::duration<double, std::micro>(own_stall).count();
    state.counters["longest_turn_cpu_us"] = std::chrono::duration<double, std::micro>(work).count();
    for (pid_t g : groups) ::kill(-g, SIGKILL);
}
BENCHMARK(BM_Relaunch)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
