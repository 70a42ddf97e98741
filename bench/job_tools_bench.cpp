// The job tools' costs: job_start through the MCP endpoint until the job's wrapper runs, job_list
// of a session with 1,000 jobs, and the rewriting of a 100 KB post with 200 links to 20 files.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "jobs/jobs.hpp"
#include "local_links.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

using bench::run;

struct Service {
    bench::Scratch scratch;
    std::shared_ptr<store::Store> store;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<jobs::Jobs> jobs;
    fs::path work = scratch.dir / "work";
    boost::asio::io_context& io;

    explicit Service(boost::asio::io_context& loop) : io(loop) {
        store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
        store::SessionRow row{.key = "s1", .connect = "c1", .runtime = "claude", .profile = "p1",
                              .workspace = work.string(), .token = "session-token"};
        bench::must(store->insert_session(row));
        jobs = bench::must(jobs::Jobs::create(io.get_executor(), store, pool, scratch.dir,
                                              [](std::string_view, std::string_view) {}, nullptr));
        fs::create_directories(work);
    }
    ~Service() {
        for (const auto& j : store->list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{}))
            if (j.pgid) ::kill(-static_cast<pid_t>(*j.pgid), SIGKILL);
        boost::asio::post(io, [j = jobs] { j->close(); });
        io.restart();
        io.poll();
    }
    std::vector<mcp::Tool> tools() {
        return jobs->tools([w = work](std::string_view) -> std::optional<fs::path> { return w; });
    }
};

void BM_JobStartThroughTheEndpoint(benchmark::State& state) {
    boost::asio::io_context io(1);
    Service s(io);
    const mcp::McpEndpoint endpoint(s.store, s.tools());
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"job_start","arguments":{"command":"sleep 600"}}})";
    for (auto _ : state) {
        auto answer = run(io, endpoint.handle("POST", "Bearer session-token", body));
        state.PauseTiming();
        // Tool results come as a JSON value, other answers as written text.
        const std::string said =
            answer.text ? *answer.text : answer.body ? boost::json::serialize(*answer.body) : std::string();
        if (said.find(R"("isError":true)") != std::string::npos || said.find("job_") == std::string::npos) {
            fmt::print(stderr, "job_start answered: {}\n", said);
            std::abort();
        }
        for (const auto& j : bench::must(s.store->list_jobs(std::string("s1"))))
            if (j.state == "running" && j.pgid) {
                ::kill(-static_cast<pid_t>(*j.pgid), SIGKILL);
                io.restart();
                while (s.jobs->runs(j.id)) io.run_one_for(std::chrono::milliseconds(100));
            }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JobStartThroughTheEndpoint)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_JobList(benchmark::State& state) {
    boost::asio::io_context io(1);
    Service s(io);
    for (int i = 0; i < state.range(0); ++i) {
        store::JobRow j;
        j.id = fmt::format("job_{:08x}", i);
        j.session = "s1";
        j.name = "build";
        j.command = "make -j8 && ./run-tests --all";
        j.cwd = s.work.string();
        j.token = "token-" + j.id;
        j.state = i % 10 == 0 ? "running" : "exited";
        j.exit_code = 0;
        j.started_at = 1'700'000'000'000 + i;
        j.log = s.jobs->dir().log(j.id).string();
        bench::must(s.store->insert_job(j));
    }
    auto list = s.tools()[1];
    // Page faults, which fresh memory costs and which the machine's load does not change.
    const auto faults = [] {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_minflt + ru.ru_majflt;
    };
    const auto before = faults();
    for (auto _ : state) {
        auto said = run(io, list.handler("s1", {}));
        benchmark::DoNotOptimize(said);
    }
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(faults() - before),
                                                       benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_JobList)->Arg(1000)->Unit(benchmark::kMillisecond);


void BM_PrepareLinks(benchmark::State& state) {
    bench::Scratch scratch;
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        paths.push_back((scratch.dir / fmt::format("file-{}.txt", i)).string());
        std::ofstream(paths.back()) << "x";
    }
    std::string text;
    for (int i = 0; text.size() < 100'000; ++i) {
        if (i < 200) text += fmt::format("See [result {}]({}:{}) for the details. ", i, paths[i % 20], i);
        text += "Some prose about what the build did and what it found, with `code` and *emphasis*.\n\n";
    }
    for (auto _ : state) {
        std::vector<std::string> files;
        auto out = local_links::prepare(text, files, scratch.dir);
        if (!out || files.size() != 20) std::abort();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PrepareLinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
