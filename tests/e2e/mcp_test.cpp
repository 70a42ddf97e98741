// The station's MCP endpoint on its real door and store, spoken to by the official MCP SDK
// client and by the real Claude Code command-line tool that the Claude driver starts with its
// own MCP configuration.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "asio_test.hpp"
#include "config.hpp"
#include "door_thread.hpp"
#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "mcp.hpp"
#include "process_run.hpp"
#include "runtime/claude.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "mcp-secret-e2e";

// The test's tools: `echo` answers its text back and notes who called it; `broken` fails.
struct TestTools {
    std::mutex mutex;
    std::vector<std::string> echo_calls;  // "session arguments"

    std::vector<mcp::Tool> table(const std::shared_ptr<TestTools>& self) {
        mcp::Tool echo;
        echo.name = "echo";
        echo.description = "Answers the given text back.";
        echo.input_schema =
            bj::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
        echo.handler = [self](std::string session, bj::object args) -> asio::awaitable<Result<std::string>> {
            {
                std::lock_guard lock(self->mutex);
                self->echo_calls.push_back(session + " " + bj::serialize(args));
            }
            auto* text = args.if_contains("text");
            co_return "echo: " + std::string(text && text->is_string() ? text->get_string() : "");
        };
        mcp::Tool broken;
        broken.name = "broken";
        broken.description = "Always fails.";
        broken.input_schema = bj::parse(R"({"type":"object","properties":{}})");
        broken.handler = [](std::string, bj::object) -> asio::awaitable<Result<std::string>> {
            co_return fail(Error("the wire is cut").context("nothing was echoed"));
        };
        return {std::move(echo), std::move(broken)};
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return echo_calls;
    }
};

// A store with one session whose token is kToken, and the door serving the test's tools.
struct Served {
    explicit Served(const std::string& key) {
        store = e2e::ok(store::Store::open(":memory:"));
        auto row = testing::session_row(key);
        row.profile = "e2e";
        row.token = kToken;
        e2e::ok(store->insert_session(row));
        door.emplace(std::make_shared<const mcp::McpEndpoint>(store, tools->table(tools)));
    }
    std::shared_ptr<store::Store> store;
    std::shared_ptr<TestTools> tools = std::make_shared<TestTools>();
    std::optional<testing::DoorThread> door;
};

TEST(McpSdkClient, ListsToolsCallsThemAndIsRefusedAWrongToken) {
    Served served("s-sdk");
    testing::Launch launch;
    launch.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_sdk_client.mjs").string()};
    launch.env = {{"MCP_URL", served.door->url()}, {"MCP_TOKEN", kToken}, {"MCP_BAD_TOKEN", "not-a-session"}};
    auto out = testing::run(launch, 60s);
    ASSERT_EQ(out.status, 0) << out.err << out.out;
    auto seen = bj::parse(out.out).as_object();

    EXPECT_EQ(seen.at("server"), bj::parse(R"({"name":"tovik","version":"0.0.0"})"));
    EXPECT_EQ(seen.at("capabilities"), bj::parse(R"({"tools":{}})"));
    auto& tools = seen.at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("name"), "echo");
    EXPECT_EQ(tools[0].at("description"), "Answers the given text back.");
    EXPECT_EQ(tools[1].at("name"), "broken");
    EXPECT_EQ(seen.at("echo"), bj::parse(R"({"content":[{"type":"text","text":"echo: hello from the SDK"}]})"));
    EXPECT_EQ(seen.at("broken"),
              bj::parse(R"({"content":[{"type":"text","text":"nothing was echoed"}],"isError":true})"));
    EXPECT_EQ(served.tools->calls(), std::vector<std::string>{R"(s-sdk {"text":"hello from the SDK"})"});

    auto& stranger = seen.at("stranger");
    ASSERT_TRUE(stranger.is_object()) << bj::serialize(stranger);
    EXPECT_EQ(stranger.at("code"), 401);
    EXPECT_NE(std::string(stranger.at("message").as_string()).find(R"({"error":"unknown session token"})"),
              std::string::npos)
        << stranger.at("message");
}

// What the model answers: a call of the station's echo tool, then the tool's answer.
fakes::Reply script(const fakes::Call& c) {
    if (c.tool_result) return fakes::Reply::text("The tool said: " + *c.tool_result);
    if (c.last_text == "echo please") return fakes::Reply::tool_call("mcp__tovik__echo", R"({"text":"ping-from-model"})");
    return fakes::Reply::text("Nothing to do.");
}

class McpClaude : public ::testing::Test, protected testing::Loop {};

TEST_F(McpClaude, TheRealToolReachesTheEndpointThroughTheDriversConfiguration) {
    Served served("s-claude");
    fakes::FakeAnthropic api{script};
    e2e::ClaudeHome home{api.origin()};
    // The driver starts this stand-in, which runs the real tool and keeps a copy of its output
    // lines (the driver reads them too).
    fs::path lines = home.dir / "lines.jsonl";
    fs::path program = home.dir / "claude-tee";
    {
        std::ofstream f(program);
        f << "#!/bin/sh\n'" << e2e::claude_program() << "' \"$@\" | tee '" << lines.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);

    auto profile = std::make_shared<config::Profile>();
    profile->id = "e2e";
    profile->access = AccessKind::env;
    profile->home = home.config;
    profile->envs["claude"] = home.env;
    profile->envs["claude"]["PATH"] = "/usr/bin:/bin";
    // Otherwise the tool keeps MCP tools behind its tool search.
    profile->envs["claude"]["ENABLE_TOOL_SEARCH"] = "false";
    runtime::claude::ClaudeDriver::Options options;
    options.keychain.tool = home.dir / "no-keychain-tool";
    options.keychain.temp_dir = home.dir;
    auto driver = std::make_shared<runtime::claude::ClaudeDriver>(served.store, program.string(), options);

    auto [tx, rx] = queue::channel<runtime::RuntimeEvent>(io.get_executor());
    auto session = run(driver->open(runtime::OpenRequest{.profile = profile,
                                                         .cwd = home.work.string(),
                                                         .instructions = "Answer in one short line.",
                                                         .mcp_token = kToken,
                                                         .mcp_url = served.door->url(),
                                                         .route = "s-claude"},
                                    std::move(tx)));
    ASSERT_TRUE(session) << session.error().full();
    auto prompted = run((*session)->prompt("echo please"));
    ASSERT_TRUE(prompted) << prompted.error().full();

    std::optional<runtime::TurnOutcome> outcome;
    std::string text;
    EXPECT_TRUE(until(
        [&] {
            while (auto e = rx.try_recv()) {
                if (auto* end = e->as<runtime::RuntimeEvent::TurnEnded>()) outcome = end->outcome;
                if (auto* l = e->as<runtime::RuntimeEvent::Live>())
                    if (auto* d = std::get_if<runtime::LiveEvent::Delta>(&l->event.what); d && d->field == runtime::LiveField::text)
                        text += d->text;
            }
            return outcome.has_value();
        },
        90s));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, runtime::TurnOutcome::Kind::completed);
    EXPECT_EQ(text, "The tool said: echo: ping-from-model");
    EXPECT_EQ(served.tools->calls(), std::vector<std::string>{R"(s-claude {"text":"ping-from-model"})"});
    // The model was offered the tool under the runtime's name for it.
    auto calls = api.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls[0].body.find(R"("name":"mcp__tovik__echo")"), std::string::npos);

    // The tool's first line reports the station's server as connected.
    std::optional<bj::value> init;
    std::ifstream in(lines);
    for (std::string line; std::getline(in, line);) {
        boost::system::error_code ec;
        auto v = bj::parse(line, ec);
        if (!ec && v.is_object() && v.as_object().contains("subtype") && v.at("subtype") == "init") {
            init = v;
            break;
        }
    }
    ASSERT_TRUE(init) << testing::slurp(lines.string()).substr(0, 2000);
    bool connected = false;
    for (const auto& s : init->at("mcp_servers").as_array())
        connected |= s.at("name") == "tovik" && s.at("status") == "connected";
    EXPECT_TRUE(connected) << bj::serialize(init->at("mcp_servers"));
    run(driver->shutdown());
}

}  // namespace
}  // namespace orvane
