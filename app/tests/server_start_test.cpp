// The composition's MCP listener: a named port that is taken stops the start; a free one is
// served with the application's door.
#include "server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <future>

#include "app_door.hpp"
#include "asio_test.hpp"
#include "chat/internal.hpp"
#include "hub/hub.hpp"
#include "log_capture.hpp"
#include "ports.hpp"
#include "process_run.hpp"
#include "start_args.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class ServerStart : public ::testing::Test, protected testing::Loop {
protected:
    ~ServerStart() override { pool.join(); }

    // Starts the application with `config` as its config.json.
    Result<std::shared_ptr<App>> start(const std::string& config) {
        fs::path data(dir.path());
        {
            std::ofstream(data / "config.json") << config;
        }
        return run(App::start(testing::start_args(data, pool)));
    }
    // A blocking exchange made on another thread while the loop serves it.
    std::string exchange(std::uint16_t port, const std::string& raw) {
        auto answer = std::async(std::launch::async, [port, raw] { return testing::http_exchange(port, raw); });
        EXPECT_TRUE(until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(20)));
        return answer.get();
    }

    testing::TempDir dir;
    asio::thread_pool pool{2};
};

TEST_F(ServerStart, ANamedPortThatIsTakenStopsTheStart) {
    auto holder = ports::listen(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(holder);
    const auto port = holder->local_endpoint().port();
    auto app = start(R"({"http":{"port":)" + std::to_string(port) + "}}");
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().is(ports::kPortTaken));
    EXPECT_EQ(app.error().full(), ports::port_taken("agent 的 MCP 端点", "127.0.0.1", port).full());
}

TEST_F(ServerStart, ServesTheDoorOnTheNamedPort) {
    std::uint16_t port = 0;
    {
        auto probe = ports::listen(io.get_executor(), "127.0.0.1", 0);
        ASSERT_TRUE(probe);
        port = probe->local_endpoint().port();
    }
    testing::LogCapture log;
    auto app = start(R"({"http":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
    ASSERT_TRUE(app) << app.error().full();
    EXPECT_EQ((*app)->mcp_url(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    EXPECT_TRUE((*app)->mcp());

    auto health = exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(health.find("HTTP/1.1 200 OK"), std::string::npos) << health;
    EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}")) << health;
    // Out of a workspace the endpoint still answers; its table is empty for now.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto listed = exchange(port, "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(listed.find("HTTP/1.1 401"), std::string::npos) << listed;

    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info station listening port=" + std::to_string(port)), lines.end());
    for (const auto& l : lines) EXPECT_EQ(l.find("usual port"), std::string::npos) << l;
    run((*app)->shutdown());
}

TEST_F(ServerStart, TheBuiltInChatNamesPeopleFromTheMembersTable) {
    auto app = start(R"({"http":{"port":0}})");
    ASSERT_TRUE(app) << app.error().full();
    auto chat = (*app)->internal_chat();
    ASSERT_TRUE(chat);
    EXPECT_EQ(run(chat->user_name("local")), "管理员");
    EXPECT_EQ(run(chat->user_name("U1")), "U1");
    {
        std::lock_guard lock((*app)->member_names()->mutex);
        (*app)->member_names()->names["U1"] = "李雷";
    }
    EXPECT_EQ(run(chat->user_name("U1")), "李雷");
    EXPECT_EQ(run(chat->user_name("UTOVIK")), std::nullopt);
    run((*app)->shutdown());
}

TEST_F(ServerStart, OutOfAWorkspaceTheHubStaysHeldThroughADrainAndItsEnd) {
    auto app = start(R"({"http":{"port":0}})");
    ASSERT_TRUE(app) << app.error().full();
    auto hub = (*app)->hub();
    ASSERT_TRUE(hub);
    EXPECT_TRUE(hub->held());
    (*app)->hold();
    (*app)->release();
    EXPECT_TRUE(hub->held());
    EXPECT_FALSE((*app)->any_running());
    run((*app)->shutdown());
}

// The names of the tools a session's agent is offered, in their order.
std::vector<std::string> tool_names(const std::string& answer) {
    std::vector<std::string> out;
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    const auto listed = boost::json::parse(body);
    for (const auto& t : listed.at("result").at("tools").as_array())
        out.emplace_back(t.at("name").as_string());
    return out;
}

TEST_F(ServerStart, TheFeedbackToolComesLastAndOnlyOffTheBetaChannel) {
    {
        auto store = store::Store::open((fs::path(dir.path()) / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_TRUE((*store)->insert_session(testing::session_row("c1:s-1")));
    }
    for (const bool beta : {false, true}) {
        const std::string channel = beta ? R"(,"updateChannel":"beta")" : "";
        auto app = start(R"({"http":{"port":0})" + channel + "}");
        ASSERT_TRUE(app) << app.error().full();
        const auto port = static_cast<std::uint16_t>(std::stoi((*app)->mcp_url().substr(17)));
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
        auto listed = exchange(port, "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer "
                                     "token-c1:s-1\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_NE(listed.find("HTTP/1.1 200"), std::string::npos) << listed;
        auto names = tool_names(listed);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(std::count(names.begin(), names.end(), "feedback_send"), beta ? 0 : 1) << beta;
        if (!beta) {
            EXPECT_EQ(names.back(), "feedback_send");
        }
        run((*app)->shutdown());
    }
}

}  // namespace
}  // namespace orvane::server
