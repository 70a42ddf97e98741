#include "drain.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "start_args.hpp"

namespace fs = std::filesystem;
using orvane::testing::eventually;

namespace {

TEST(Drain, SaysIdleThenTakesTurnsAgainWhenNotStopped) {
    orvane::testing::TempDir dir;
    fs::path run = fs::path(dir.path()) / "run";
    fs::create_directories(run);
    // Stopped and joined at the end, so that what its thread holds (the TLS library's state of the
    // update check's first request) goes with the thread.
    boost::asio::thread_pool pool(1);
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        auto args = orvane::testing::start_args(dir.path(), pool);
        auto app = co_await orvane::server::App::start(args);
        EXPECT_TRUE(app);
        if (!app) co_return;
        auto flag = std::make_shared<std::atomic<bool>>(true);
        orvane::station::DrainTimes times{std::chrono::milliseconds(50), std::chrono::milliseconds(10),
                                          std::chrono::seconds(2)};
        boost::asio::co_spawn(io, orvane::station::drain_task(run, *app, flag, times), boost::asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return orvane::testing::slurp((run / "drained").string()) == "idle\n"; },
                                        std::chrono::seconds(20), boost::asio::use_awaitable));
        EXPECT_TRUE(flag->load()) << "the drained state lasts its time";
        EXPECT_TRUE(co_await eventually([&] { return !flag->load(); }, std::chrono::seconds(20), boost::asio::use_awaitable))
            << "a later SIGUSR1 must be able to start a new drain";
        EXPECT_FALSE(fs::exists(run / "drained"));
    });
    pool.stop();
    pool.join();
}

}  // namespace
