// An agent's bug report through the real `orvane-station run`: a station enrolled at the loopback
// cloud, `feedback_send` listed and called through its /mcp door with the official MCP SDK client.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "process_run.hpp"
#include "relay_process.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the SDK client saw: the tool list and each call's text ("error: " before a failure's).
struct FeedbackSeen {
    bj::array tools;
    std::vector<std::string> texts;
};

FeedbackSeen feedback_calls(const std::string& url, const std::string& token, const std::string& calls) {
    testing::Launch launch;
    launch.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_chat_tools.mjs").string()};
    launch.env = {{"MCP_URL", url}, {"MCP_TOKEN", token}, {"CALLS", calls}};
    auto out = testing::run(launch, 60s);
    EXPECT_EQ(out.status, 0) << out.err << out.out;
    FeedbackSeen seen;
    if (out.status != 0) return seen;
    const auto parsed = bj::parse(out.out);
    seen.tools = bj::parse(parsed.at("tools").as_string()).as_array();
    for (const auto& c : parsed.at("calls").as_array()) {
        const std::string text(c.at("content").at(0).at("text").as_string());
        seen.texts.push_back(c.as_object().contains("isError") ? "error: " + text : text);
    }
    return seen;
}

TEST(StationFeedback, AnAgentsReportReachesTheCloudAndItsNumberComesBack) {
    testing::RelayProcess relay;
    fakes::FakeCloud cloud;
    testing::StationDir station;
    const auto port = e2e::free_port();
    fs::create_directories(station.data());
    std::ofstream(station.data() / "config.json") << R"({"http":{"port":)" << port << "}}";
    const std::string id = testing::enrol_at(station.data(), cloud.origin(), relay.url());
    cloud.expect_station(id);
    {
        auto store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
        const store::SessionRow row{.key = "c1:C1:1.2", .connect = "c1", .runtime = "claude", .profile = "p1",
                                    .model = "opus", .workspace = "/w", .token = "token-1"};
        e2e::ok(store->insert_session(row));
    }
    cloud.answer("/v1/feedback", 200, R"({"number":12,"duplicate":false})");
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
    // The hooks are in place once the cloud link runs.
    ASSERT_TRUE(testing::eventually([&] { return cloud.opened() >= 1; }, 30s));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";

    auto seen = feedback_calls(url, "token-1", R"([
        ["feedback_send", {"to": "C1/1.2", "title": " Crash on start ", "body": "Steps.", "area": "Web",
                           "reporter": "Ada, Slack #ops", "logs": "  "}],
        ["feedback_send", {"to": "C1/1.2", "title": "  ", "body": "Steps."}]
    ])");
    ASSERT_FALSE(seen.tools.empty());
    const auto& last = seen.tools.back().as_object();
    EXPECT_EQ(last.at("name"), "feedback_send");
    EXPECT_EQ(last.at("description"),
              "Send a bug report about orvane itself (the station, its tools, the orvane apps, web or cloud, its Slack "
              "side) to the orvane team. Only after the person you work for agreed to it and saw what is sent; the "
              "orvane-feedback skill says when and how. Not for bugs in their own code or other services.");
    std::vector<std::string> properties;
    for (const auto& kv : last.at("inputSchema").at("properties").as_object()) properties.emplace_back(kv.key());
    EXPECT_EQ(properties, (std::vector<std::string>{"to", "title", "body", "area", "reporter", "logs"}));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Sent to the orvane team as FB-12.",
                                                    "error: title and body are required"}));

    auto posts = cloud.posts("/v1/feedback");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
    auto report = bj::parse(posts[0].body()).as_object();
    EXPECT_EQ(report.at("title"), "Crash on start");
    EXPECT_EQ(report.at("area"), "unknown");
    EXPECT_EQ(report.at("reporter"), "Ada, Slack #ops");
    EXPECT_FALSE(report.contains("logs"));
    const auto& context = report.at("context").as_object();
    EXPECT_EQ(context.at("session"), "c1:C1:1.2");
    EXPECT_EQ(context.at("model"), "opus");
    EXPECT_EQ(context.at("thread"), "C1/1.2");
    EXPECT_EQ(context.at("link"), bj::value(cloud.origin() + "/o/w1/" + id + "/c1%3AC1%3A1.2"));
    EXPECT_TRUE(context.contains("version"));

    ::kill(running.pid, SIGTERM);
    auto stopped = testing::finish(running);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace orvane
