#include "drain.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "asio_test.hpp"
#include "process_run.hpp"

namespace fs = std::filesystem;
using orvane::testing::sleep_for;

namespace {

TEST(Drain, SaysIdleThenTakesTurnsAgainWhenNotStopped) {
    orvane::testing::TempDir dir;
    fs::path run = fs::path(dir.path()) / "run";
    fs::create_directories(run);
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        // A named argument: GCC 12 destroys braced temporaries in a co_await expression twice.
        static boost::asio::thread_pool pool(1);
        orvane::server::StartArgs args{dir.path(), fs::path(dir.path()) / "app" / "dist" / "admin",
                                       fs::path(dir.path()) / "config.json", &pool};
        auto app = co_await orvane::server::App::start(args);
        EXPECT_TRUE(app);
        if (!app) co_return;
        auto flag = std::make_shared<std::atomic<bool>>(true);
        orvane::station::DrainTimes times{std::chrono::milliseconds(50), std::chrono::milliseconds(10),
                                          std::chrono::milliseconds(150)};
        boost::asio::co_spawn(io, orvane::station::drain_task(run, *app, flag, times), boost::asio::detached);
        co_await sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(orvane::testing::slurp((run / "drained").string()), "idle\n");
        EXPECT_TRUE(flag->load());
        co_await sleep_for(std::chrono::milliseconds(250));
        EXPECT_FALSE(fs::exists(run / "drained"));
        EXPECT_FALSE(flag->load()) << "a later SIGUSR1 must be able to start a new drain";
    });
}

}  // namespace
