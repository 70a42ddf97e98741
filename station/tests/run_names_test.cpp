// The composition opens the Slack names book from the data directory and ties it to the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "chat/names.hpp"
#include "process_run.hpp"
#include "server.hpp"

namespace fs = std::filesystem;

namespace {

TEST(RunNames, TheBookIsReadAtStartAndItsChangesReachTheSessions) {
    orvane::testing::TempDir dir;
    fs::path data = dir.path();
    std::ofstream(data / "slack-names.json") << R"({"u:T1:U1":{"person":{"name":"Lei","email":"l@x.cn"},"at":3}})";
    {
        auto store = orvane::store::Store::open((data / "tovik.db").string());
        ASSERT_TRUE(store);
        orvane::store::SessionRow row;
        row.key = "c1:C1:1.000001";
        row.connect = "c1";
        row.runtime = "claude";
        row.profile = "p1";
        row.workspace = "/w";
        row.token = "tok";
        ASSERT_TRUE((*store)->insert_session(row));
    }
    orvane::testing::run_async([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
        // Static: the pool must outlive the loops that hand it work.
        static boost::asio::thread_pool pool(1);
        orvane::server::StartArgs args{data, data / "app" / "dist" / "admin", data / "config.json", &pool};
        auto app = co_await orvane::server::App::start(args);
        EXPECT_TRUE(app) << app.error().full();
        if (!app) co_return;
        auto& book = (*app)->names();
        auto known = book->person("u:T1:U1", "U1", "xoxb");
        EXPECT_EQ(known, (orvane::chat::Person{"Lei", "l@x.cn"}));

        auto rx = (*app)->store()->changes().subscribe(io.get_executor());
        book->later();
        auto got = co_await rx->recv();
        EXPECT_TRUE(got);
        if (got) {
            auto* session = got->as<orvane::store::Change::Session>();
            EXPECT_TRUE(session && session->key == "c1:C1:1.000001");
        }
        co_await (*app)->shutdown();
    });
}

}  // namespace
