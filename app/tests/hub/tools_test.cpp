#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "hub_fixture.hpp"
#include "mcp.hpp"

namespace orvane::hub::tools_test {
namespace {

using HubTools = orvane::testing::HubFixture;
using store::testing::ok;

namespace bj = boost::json;

// The tool list written by hand, in the layout agents are shown it.
std::string golden_tools() {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/hub_tools.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::write(ok(json::parse(text.str())));
}

TEST_F(HubTools, ToolsListIsTheWrittenTableByteForByte) {
    add("c1:s-1");
    const mcp::McpEndpoint endpoint(store, Hub::tools(hub));
    auto answer = run(endpoint.handle("POST", "Bearer t-c1:s-1", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_TRUE(answer.text);
    EXPECT_EQ(*answer.text, R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + golden_tools() + "}}");
}

TEST_F(HubTools, EveryToolAnswersShuttingDownOnceTheHubIsGone) {
    auto tools = Hub::tools(hub);
    ASSERT_EQ(tools.size(), 7u);
    hub.reset();
    for (const auto& args : {bj::object(), args(R"({"kind":"all_done","to":5})")}) {
        for (const auto& t : tools) {
            auto got = run(t.handler("c1:s-1", args));
            ASSERT_FALSE(got) << t.name;
            EXPECT_EQ(got.error().full(), "the station is shutting down") << t.name;
        }
    }
}

}  // namespace
}  // namespace orvane::hub::tools_test
