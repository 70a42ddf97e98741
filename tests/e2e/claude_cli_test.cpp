// The real Claude Code command-line tool, pinned in package.json, run against the loopback
// Messages API: the stream-JSON it writes is what the station's decoding reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "process_run.hpp"

namespace orvane {
namespace {

using fakes::Call;
using fakes::FakeAnthropic;
using fakes::Reply;

std::vector<boost::json::object> lines_of(const std::string& out) {
    std::vector<boost::json::object> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        boost::system::error_code ec;
        auto v = boost::json::parse(std::string_view(out).substr(start, end - start), ec);
        if (!ec && v.is_object()) lines.push_back(v.get_object());
        start = end + 1;
    }
    return lines;
}

std::string str(const boost::json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// One print-mode run with the given user lines on standard input; its output lines. The tool
// exits 1 when the last turn failed.
std::vector<boost::json::object> run_claude(const e2e::ClaudeHome& home, const std::vector<std::string>& prompts,
                                            int status = 0) {
    auto input = home.dir / "input.jsonl";
    {
        std::ofstream f(input);
        for (auto& p : prompts) f << e2e::user_line(p) << '\n';
    }
    testing::Launch launch;
    launch.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$PROMPTS\"", e2e::claude_program(),
                   "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                   "--include-partial-messages", "--dangerously-skip-permissions", "--session-id", runtime::uuid()};
    // The test's own environment must not point the tool elsewhere either.
    for (auto name : runtime::claude::kReservedEnv) launch.env[std::string(name)] = std::nullopt;
    for (auto& [k, v] : home.env) launch.env[k] = v;
    launch.env["CLAUDE_CONFIG_DIR"] = home.config.string();
    launch.env["PROMPTS"] = input.string();
    auto out = testing::run(launch, std::chrono::seconds(120));
    EXPECT_EQ(out.status, status) << out.err << out.out.substr(out.out.size() > 3000 ? out.out.size() - 3000 : 0);
    return lines_of(out.out);
}

TEST(ClaudeCli, StreamsTextAndEndsEachTurnWithAResult) {
    FakeAnthropic api([](const Call& c) {
        if (c.last_text == "fail now") return Reply::error(400, "invalid_request_error", "scripted failure");
        return Reply::text("Hello from the fake.");
    });
    e2e::ClaudeHome home(api.origin());
    auto lines = run_claude(home, {"say hello", "fail now"}, 1);

    int inits = 0;
    std::string text;
    std::vector<boost::json::object> results;
    for (auto& l : lines) {
        if (str(l, "type") == "system" && str(l, "subtype") == "init") ++inits;
        if (str(l, "type") == "result") results.push_back(l);
        if (str(l, "type") == "stream_event") {
            auto& ev = l.at("event").as_object();
            if (str(ev, "type") == "content_block_delta" && str(ev.at("delta").as_object(), "type") == "text_delta")
                text += str(ev.at("delta").as_object(), "text");
        }
    }
    // One init per turn, not per process.
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(text, "Hello from the fake.");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].at("is_error"), false);
    // A failed model call still says "success"; only is_error tells.
    EXPECT_EQ(str(results[1], "subtype"), "success");
    EXPECT_EQ(results[1].at("is_error"), true);
    EXPECT_NE(str(results[1], "result").find("scripted failure"), std::string::npos);

    auto calls = api.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].api_key, e2e::kApiKey);
}

TEST(ClaudeCli, RunsABashToolCallAndStreamsItsResult) {
    FakeAnthropic api([](const Call& c) {
        if (c.tool_result) return Reply::text("The command said: " + *c.tool_result);
        return Reply::tool_call("Bash", R"({"command":"echo hi-from-bash","description":"Say hi"})");
    });
    e2e::ClaudeHome home(api.origin());
    auto lines = run_claude(home, {"run it"});

    std::string tool_output;
    for (auto& l : lines) {
        if (str(l, "type") != "user") continue;
        for (auto& part : l.at("message").as_object().at("content").as_array())
            if (str(part.as_object(), "type") == "tool_result") tool_output = str(part.as_object(), "content");
    }
    EXPECT_EQ(tool_output, "hi-from-bash");
    auto calls = api.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[1].tool_result);
    EXPECT_EQ(*calls[1].tool_result, "hi-from-bash");
}

}  // namespace
}  // namespace orvane
