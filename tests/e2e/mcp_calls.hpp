#pragma once
// Tool calls through a running station's /mcp door with the official MCP SDK client.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "process_run.hpp"

namespace orvane::e2e {

// Calls the tools of `calls` ([[name, arguments], ...]) as the session of `token`: the text
// answers in order, an error's text prefixed with "error: ". A client that fails fails the test
// and answers nothing.
inline std::vector<std::string> mcp_calls(const std::string& url, const std::string& token, const std::string& calls) {
    namespace bj = boost::json;
    testing::Launch launch;
    launch.args = {on_path("node"), (std::filesystem::path(ORVANE_E2E_DIR) / "mcp_chat_tools.mjs").string()};
    launch.env = {{"MCP_URL", url}, {"MCP_TOKEN", token}, {"CALLS", calls}};
    auto out = testing::run(launch, std::chrono::seconds(60));
    EXPECT_EQ(out.status, 0) << out.err << out.out;
    std::vector<std::string> texts;
    if (out.status != 0) return texts;
    const auto seen = bj::parse(out.out);
    for (const auto& c : seen.at("calls").as_array()) {
        const std::string text(c.at("content").at(0).at("text").as_string());
        const bool error = c.as_object().contains("isError");
        texts.push_back(error ? "error: " + text : text);
    }
    return texts;
}

}  // namespace orvane::e2e
