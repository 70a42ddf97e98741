// The settings watcher applies the connects after a configuration change only while the station
// is in a workspace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace orvane::server {
namespace {

namespace asio = boost::asio;

class SettingsWatch : public orvane::testing::InTempDir {};

TEST_F(SettingsWatch, AppliesTheConnectsOnlyInAWorkspace) {
    put(dir / "config.json",
        R"({"connects":[{"id":"c1","slack":{"appToken":"xapp-1","botToken":"xoxb-1"},"bind":{"runtime":"claude"}}]})");
    auto settings = settings::Settings::open(dir / "config.json", dir);
    ASSERT_TRUE(settings) << settings.error().full();

    orvane::testing::Loop loop;
    asio::thread_pool pool(1);
    std::atomic<int> tried{0};
    auto connections = connections::Connections::create(
        loop.io.get_executor(),
        [&](const config::Connect&) -> Result<std::shared_ptr<chat::Connection>> {
            ++tried;
            return fail("refused");
        });
    auto bound = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(loop.io, settings_watch((*settings)->subscribe(), bound, connections, true, pool), asio::detached);

    auto unchanged = [](config::RawConfig&) -> Status { return {}; };
    // Out of a workspace a change links the homes and applies nothing.
    ASSERT_TRUE((*settings)->edit(unchanged));
    ASSERT_TRUE(loop.until([&] { return std::filesystem::exists(dir / "agent" / "MEMORY.md"); }));
    loop.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tried.load(), 0);

    bound->store(true);
    ASSERT_TRUE((*settings)->edit(unchanged));
    EXPECT_TRUE(loop.until([&] { return tried.load() == 1; }));
    EXPECT_EQ(json::write(connections::to_json(connections->state((*settings)->config()->connects[0]))),
              R"({"state":"error","error":"refused"})");
}

}  // namespace
}  // namespace orvane::server
