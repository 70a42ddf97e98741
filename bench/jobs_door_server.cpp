// Serves the application's HTTP door with a real jobs service on 127.0.0.1 (a free port) from one
// event-loop thread, as the station does, until SIGTERM or SIGINT: the notices of job
// "job_0a1b2c3d" (its token is the first argument) are stored in a scratch directory. Prints
// "port N".
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include "app_door.hpp"
#include "bench_support.hpp"
#include "jobs/jobs.hpp"
#include "mcp.hpp"
#include "ports.hpp"
#include "store.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc != 2) {
        std::fprintf(stderr, "usage: jobs_door_server TOKEN\n");
        return 2;
    }
    bench::Scratch scratch;
    boost::asio::io_context io(1);
    auto store = bench::must(store::Store::open((scratch.dir / "tovik.db").string()));
    bench::must(store->insert_session(store::SessionRow{.key = "s1", .connect = "c1", .runtime = "claude",
                                                        .profile = "p1", .workspace = "/w", .token = "session"}));
    store::JobRow job;
    job.id = "job_0a1b2c3d";
    job.session = "s1";
    job.name = "build";
    job.command = "make";
    job.cwd = "/w";
    job.token = argv[1];
    job.state = "running";
    bench::must(store->insert_job(job));
    boost::asio::thread_pool pool(2);
    auto jobs = bench::must(jobs::Jobs::create(io.get_executor(), store, pool, scratch.dir,
                                               [](std::string_view, std::string_view) {}, nullptr));
    auto listener = bench::must(ports::listen(io.get_executor(), "127.0.0.1", 0));
    const auto port = listener.local_endpoint().port();
    auto endpoint = std::make_shared<const mcp::McpEndpoint>(store, std::vector<mcp::Tool>{});
    auto door = app_door::serve_mcp(std::move(listener), std::move(endpoint), jobs);
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    io.run();
    return 0;
}
