// The composition opens the Slack names book from the data directory and ties it to the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "chat/names.hpp"
#include "session_row.hpp"
#include "start_args.hpp"
#include "temp_dir.hpp"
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
        ASSERT_TRUE((*store)->insert_session(orvane::testing::session_row("c1:C1:1.000001")));
    }
    // The loop outlives the pool: the pool is joined first, so no blocking step finishes
    // after the loop is gone.
    orvane::testing::Loop loop;
    boost::asio::thread_pool pool(1);
    auto app = loop.run(orvane::server::App::start(orvane::testing::start_args(data, pool)));
    ASSERT_TRUE(app) << app.error().full();
    auto& book = (*app)->names();
    EXPECT_EQ(book->person("u:T1:U1", "U1", "xoxb"), (orvane::chat::Person{"Lei", "l@x.cn"}));

    auto rx = (*app)->store()->changes().subscribe(loop.io.get_executor());
    book->later();
    std::optional<std::string> told;
    ASSERT_TRUE(loop.until([&] {
        if (auto got = rx->try_recv(); got && *got)
            if (auto* session = (*got)->as<orvane::store::Change::Session>()) told = session->key;
        return told.has_value();
    }));
    EXPECT_EQ(told, "c1:C1:1.000001");
    loop.run((*app)->shutdown());
    pool.join();
}

}  // namespace
