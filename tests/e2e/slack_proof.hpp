#pragma once
// A Slack mention answered by an agent of the real Claude Code or Codex tool, as the end-to-end
// proof and the benchmark of the station's share of it both run it: the running station's data
// directory with one Slack connect bound to one profile, the loopback Slack primed with the bot
// and the people, the mention's two envelopes (tests/support/slack_mention.hpp), and the fake
// model that answers it.
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "e2e_support.hpp"
#include "fake_anthropic.hpp"
#include "fake_responses.hpp"
#include "fake_slack.hpp"
#include "slack_mention.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace orvane::e2e::slack_proof {

using testing::slack_mention::kAsk;
using testing::slack_mention::kBotToken;
using testing::slack_mention::kChannel;
using testing::slack_mention::kTs;

inline constexpr const char* kAnswer = "The release is wrapped up.";

// What the fake model does with what it was sent, on either tool.
struct Move {
    enum Kind { answer, post, end } kind = answer;
    std::string to;  // the thread to post in
};

// The thread attribute of the framed chat message in `text`, when it holds one.
inline std::optional<std::string> thread_of(std::string_view text) {
    if (text.find("<message ") == std::string_view::npos) return std::nullopt;
    const std::string_view attr = " thread=\"";
    auto at = text.find(attr);
    if (at == std::string_view::npos) return std::nullopt;
    at += attr.size();
    auto end = text.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(at, end - at));
}

// A chat message: post the answer into its thread and declare the work done. The call's result:
// end the turn. Anything else (the station's resume prompt): answer in text.
inline Move next_move(std::string_view last_text, bool tool_result) {
    if (tool_result) return {Move::end, {}};
    if (auto to = thread_of(last_text)) return {Move::post, *to};
    return {Move::answer, {}};
}

inline boost::json::object post_arguments(const std::string& to) {
    return {{"to", to},
            {"text", kAnswer},
            {"kind", "all_done"},
            {"done", "the release notes are merged as 4f1c2e9 and the build is published"}};
}

// The model behind Claude Code.
inline fakes::Reply claude_model(const fakes::Call& call) {
    auto move = next_move(call.last_text, call.tool_result.has_value());
    switch (move.kind) {
        case Move::post:
            return fakes::Reply::tool_call("mcp__tovik__chat_post", boost::json::serialize(post_arguments(move.to)));
        case Move::end: return fakes::Reply::text("Posted the answer.");
        case Move::answer: break;
    }
    return fakes::Reply::text("Picked up where I was.");
}

// The model behind Codex.
inline fakes::ModelReply codex_model(const boost::json::value& body) {
    auto texts = fakes::user_texts(body);
    auto move = next_move(texts.empty() ? std::string() : texts.back(), fakes::tool_output(body).has_value());
    switch (move.kind) {
        case Move::post: return fakes::ModelReply::call("chat_post", "mcp__tovik", post_arguments(move.to));
        case Move::end: return fakes::ModelReply::text({"Posted ", "the answer."});
        case Move::answer: break;
    }
    return fakes::ModelReply::text({"Picked up ", "where I was."});
}

// The station's data directory for one runtime.
struct Station {
    std::string runtime;                 // "claude" or "codex"
    std::filesystem::path data;          // outside /tmp for codex
    std::filesystem::path agent_home;
    std::uint16_t mcp_port = 0;
    std::filesystem::path bin;           // where the profile finds the tool by its name
    std::map<std::string, std::string> env;  // more of the profile's environment
    std::filesystem::path claude_config;     // claude: the profile's home
    std::string responses_url;               // codex: the model's base URL
    bool slack = true;                       // the Slack connect "c1" bound to the profile
};

// config.json with profile "e2e" of the runtime and (unless told otherwise) connect "c1" bound to
// it, and for Codex its home "homes/e2e" whose provider is the fake.
inline void write_station(const Station& s) {
    namespace bj = boost::json;
    std::filesystem::create_directories(s.data);
    // The tools' launchers are node scripts.
    const auto node = std::filesystem::path(on_path("node")).parent_path();
    bj::object env{{"PATH", s.bin.string() + ":" + node.string() + ":/usr/bin:/bin"}};
    for (const auto& [name, value] : s.env) env[name] = value;
    bj::object profile{{"id", "e2e"}, {"name", "E2E"}, {"runtime", s.runtime}, {"access", {{"kind", "env"}}}};
    if (s.runtime == "claude") {
        env["ENABLE_TOOL_SEARCH"] = "false";
        profile["home"] = s.claude_config.string();
    } else {
        write_codex_config(s.data / "homes" / "e2e", s.responses_url);
        env["FAKE_KEY"] = "fake-key";
        // Anything that tries an outside host fails at once on a closed loopback port.
        env["HTTPS_PROXY"] = "http://127.0.0.1:9";
        env["HTTP_PROXY"] = "http://127.0.0.1:9";
        env["NO_PROXY"] = "127.0.0.1,localhost";
        profile["home"] = "homes/e2e";
    }
    profile["env"] = std::move(env);
    bj::object connect{{"id", "c1"},
                       {"slack", {{"appToken", "xapp-1-A1-proof"}, {"botToken", kBotToken}}},
                       {"bind", {{"runtime", s.runtime}, {"profile", "e2e"}}}};
    bj::object config{{"http", {{"port", s.mcp_port}}},
                      {"agentHome", s.agent_home.string()},
                      {"profiles", bj::array{std::move(profile)}}};
    if (s.slack) config["connects"] = bj::array{std::move(connect)};
    std::ofstream(s.data / "config.json") << bj::serialize(config);
}

// The proofs' station of the real Claude Code, in the scratch directory `work`: the tool linked
// as "claude" in `work`/bin, the data directory `work`/data with profile "e2e" of the tool (its home
// and variables from `claude`) and connect "c1" bound to it, joined to the workspace.
inline void claude_station(testing::StationDir& station, const std::filesystem::path& work, const ClaudeHome& claude) {
    const auto bin = work / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(claude_program(), bin / "claude");
    station.set_data(work / "data");
    write_station({.runtime = "claude", .data = station.data(), .agent_home = work / "agents",
                   .mcp_port = free_port(), .bin = bin, .env = {claude.env.begin(), claude.env.end()},
                   .claude_config = claude.config});
    testing::join_workspace(station.data());
}

// Profiles "cl" of Claude Code (its configuration directory `claude_config`, its variables
// `claude_env`) and "cx" of Codex (home "homes/cx" in `data`, whose provider is the model at
// `responses_url`), both finding their tool by name in `bin` and node beside it.
inline boost::json::array claude_and_codex(const std::filesystem::path& data, const std::filesystem::path& bin,
                                           const std::filesystem::path& claude_config,
                                           const std::map<std::string, std::string, std::less<>>& claude_env,
                                           const std::string& responses_url) {
    namespace bj = boost::json;
    const auto node = std::filesystem::path(on_path("node")).parent_path();
    const std::string path = bin.string() + ":" + node.string() + ":/usr/bin:/bin";
    bj::object claude{{"PATH", path}, {"ENABLE_TOOL_SEARCH", "false"}};
    for (const auto& [k, v] : claude_env) claude[k] = v;
    write_codex_config(data / "homes" / "cx", responses_url);
    bj::object codex{{"PATH", path},
                     {"FAKE_KEY", "fake-key"},
                     {"HTTPS_PROXY", "http://127.0.0.1:9"},
                     {"HTTP_PROXY", "http://127.0.0.1:9"},
                     {"NO_PROXY", "127.0.0.1,localhost"}};
    return bj::array{bj::object{{"id", "cl"}, {"name", "Claude"}, {"runtime", "claude"}, {"access", {{"kind", "env"}}},
                                {"home", claude_config.string()}, {"env", std::move(claude)}},
                     bj::object{{"id", "cx"}, {"name", "Codex"}, {"runtime", "codex"}, {"access", {{"kind", "env"}}},
                                {"home", "homes/cx"}, {"env", std::move(codex)}}};
}

using testing::slack_mention::launch;
using testing::slack_mention::mention;
using testing::slack_mention::prime;

// The agent's answer as Slack got it, when it did.
inline std::optional<fakes::SlackCall> answer_of(const fakes::FakeSlack& slack) {
    for (const auto& c : slack.calls("chat.postMessage"))
        if (c.field("text") == kAnswer) return c;
    return std::nullopt;
}

}  // namespace orvane::e2e::slack_proof
