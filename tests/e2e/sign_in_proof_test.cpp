// New profiles from the admin page of a real station process (its test door, curl as the client):
// a sign-in through the real Claude Code up to the authorisation code, cancelled by its member,
// and profiles on the machine's own logins read through the real tools' status commands. The
// tools reach no outside host: the sign-in prints its address before it needs the network, and
// anything they try goes to a refused loopback port. No code is ever sent.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kAnn =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
const std::string kBo =
    R"(x-test-viewer: {"sub":"u2","email":"b@x.test","name":"Bo","role":"member","workspace":"w1","device":"d1"})";

class SignInProof : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& d : {bin, home, codex_home}) fs::create_directories(d);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        station.set_data(work.path() / "data");
        fs::create_directories(station.data());
        std::ofstream(station.data() / "config.json")
            << bj::serialize(bj::object{{"http", {{"port", e2e::free_port()}}},
                                        {"agentHome", (work.path() / "agents").string()}});
        testing::join_workspace(station.data());
    }
    void TearDown() override {
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }

    // The station with the tools first on its PATH, its HOME and CODEX_HOME in the scratch
    // directory (Codex refuses a home under /tmp), and the tools kept off the network.
    void start() {
        auto l = station.launch();
        l.env["PATH"] = bin.string() + ":/usr/bin:/bin";
        l.env["HOME"] = home.string();
        l.env["CODEX_HOME"] = codex_home.string();
        l.env["DISABLE_TELEMETRY"] = "1";
        l.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        l.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
        l.env["HTTP_PROXY"] = "http://127.0.0.1:9";
        l.env["NO_PROXY"] = "127.0.0.1,localhost";
        e2e::start_with_door(station, l, running, door);
    }

    std::pair<int, bj::value> send(const std::string& method, const std::string& path, const std::string& body = {},
                                   const std::string& who = kAnn) {
        return e2e::admin_send(door, method, path, who, body);
    }
    // The sign-in's entry in the overview's "logins"; null when it is not there.
    bj::value overview_login(const std::string& id) {
        auto [status, overview] = send("GET", "/overview");
        if (status != 200 || !overview.is_object()) return nullptr;
        for (const auto& l : overview.at("logins").as_array())
            if (l.at("id") == id.c_str()) return l;
        return nullptr;
    }
    bj::value saved_profile(std::string_view id) const {
        std::ifstream in(station.data() / "config.json");
        std::stringstream text;
        text << in.rdbuf();
        auto doc = bj::parse(text.str());
        if (const auto* profiles = doc.as_object().if_contains("profiles"))
            for (const auto& p : profiles->as_array())
                if (p.at("id").as_string() == id) return p;
        return nullptr;
    }

    testing::TempDir work{e2e::work_base()};
    fs::path bin = work.path() / "bin";
    fs::path home = work.path() / "home";
    fs::path codex_home = work.path() / "codex-home";
    testing::StationDir station{testing::station_test_program()};
    testing::Running running;
    unsigned short door = 0;
};

TEST_F(SignInProof, AClaudeSignInReachesTheCodeAndItsMemberCancelsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto [status, started] = send("POST", "/logins", R"({"runtime":"claude"})");
    ASSERT_EQ(status, 200) << started;
    const std::string id(started.at("id").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("login-[0-9a-f]{8}"))) << id;
    EXPECT_EQ(started.at("job").at("profile"), id.c_str());
    EXPECT_EQ(started.at("job").at("runtime"), "claude");

    bj::value waiting;
    ASSERT_TRUE(testing::eventually(
        [&] {
            waiting = overview_login(id);
            return waiting.is_object() && waiting.at("job").is_object() &&
                   waiting.at("job").at("state") != "starting";
        },
        60s))
        << waiting;
    const auto& job = waiting.at("job");
    ASSERT_EQ(job.at("state"), "needs_code") << waiting;
    const std::string url(job.at("url").as_string());
    EXPECT_TRUE(url.starts_with("https://claude.ai/oauth/authorize?")) << url;
    EXPECT_TRUE(job.at("userCode").is_null());
    EXPECT_TRUE(waiting.at("created").is_null());
    const fs::path sign_in_home = station.data() / "homes" / id;
    EXPECT_TRUE(fs::is_directory(sign_in_home));

    // Another member neither cancels it nor learns that it exists.
    auto [refused, not_found] = send("DELETE", "/logins/" + id, {}, kBo);
    EXPECT_EQ(refused, 404);
    EXPECT_EQ(not_found, bj::parse(R"({"error":"no route DELETE /logins/)" + id + R"("})"));
    EXPECT_EQ(overview_login(id).at("job").at("state"), "needs_code");

    auto [dropped, ok] = send("DELETE", "/logins/" + id);
    EXPECT_EQ(dropped, 200) << ok;
    EXPECT_EQ(ok, bj::parse(R"({"ok":true})"));
    EXPECT_TRUE(overview_login(id).is_null());
    // The answer came once the tool had exited: it writes its settings into the home as it goes.
    EXPECT_FALSE(fs::exists(sign_in_home)) << sign_in_home;
    EXPECT_EQ(send("DELETE", "/logins/" + id).first, 404);
    EXPECT_TRUE(saved_profile(id).is_null());
}

TEST_F(SignInProof, MachineProfilesFollowWhatTheRealToolsSay) {
    // Claude Code is logged in on the machine (no e-mail in its credentials); Codex is not yet.
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / ".credentials.json")
        << R"({"claudeAiOauth":{"accessToken":"at-m","refreshToken":"rt-m","expiresAt":1,"scopes":["user:inference"],"subscriptionType":"max"}})";
    ASSERT_NO_FATAL_FAILURE(start());
    // The start-up reading of the machine's logins is over: each request below makes its own.
    ASSERT_TRUE(testing::eventually([&] {
        auto [status, overview] = send("GET", "/overview");
        return status == 200 && overview.at("machineLogins").as_array().size() == 2;
    }, 60s));

    auto [refused, why] = send("POST", "/profiles/machine", R"({"runtime":"codex"})");
    EXPECT_EQ(refused, 400) << why;
    EXPECT_EQ(why, bj::parse(R"({"error":"这台机器上的 Codex 没有登录"})"));
    EXPECT_FALSE(fs::exists(station.data() / "homes" / "machine-codex"));

    auto [made, claude] = send("POST", "/profiles/machine", R"({"runtime":"claude"})");
    ASSERT_EQ(made, 200) << claude;
    EXPECT_EQ(claude.at("id"), "machine-claude");
    EXPECT_TRUE(claude.at("overview").is_object());
    auto profile = saved_profile("machine-claude");
    ASSERT_TRUE(profile.is_object());
    EXPECT_EQ(profile.at("name"), "本机 Claude Code");
    EXPECT_EQ(profile.at("machine"), true);
    EXPECT_EQ(profile.at("home"), "homes/machine-claude");
    EXPECT_TRUE(fs::is_directory(station.data() / "homes" / "machine-claude"));
    auto [twice, again] = send("POST", "/profiles/machine", R"({"runtime":"claude"})");
    EXPECT_EQ(twice, 409) << again;
    EXPECT_EQ(again, bj::parse(R"({"error":"已经在用这台机器的登录了"})"));

    // Codex logs in on the machine: the next request reads it again.
    bj::object claims{{"email", "ann@x.test"}, {"https://api.openai.com/auth", {{"chatgpt_plan_type", "plus"}}}};
    std::ofstream(codex_home / "auth.json") << bj::serialize(bj::object{
        {"OPENAI_API_KEY", nullptr},
        {"tokens", {{"id_token", e2e::jwt(claims)}, {"access_token", e2e::jwt({})}, {"refresh_token", "rt"}}}});
    auto [linked, codex] = send("POST", "/profiles/machine", R"({"runtime":"codex"})");
    ASSERT_EQ(linked, 200) << codex;
    EXPECT_EQ(codex.at("id"), "machine-codex");
    EXPECT_EQ(saved_profile("machine-codex").at("name"), "ann@x.test（本机）");
    const fs::path auth = station.data() / "homes" / "machine-codex" / "auth.json";
    EXPECT_TRUE(fs::is_symlink(auth));
    EXPECT_EQ(fs::read_symlink(auth), codex_home / "auth.json");
}

}  // namespace
}  // namespace orvane
