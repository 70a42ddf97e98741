// Outside calls that never come back do not hold up a running station's members: a profile's
// status command that hangs, Slack holding auth.test, and a release feed and package registry that
// accept requests and never answer. Meanwhile the overview and an upload answer, through the test
// build's door with curl, while every one of those calls is still held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "fake_http.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;
using namespace std::chrono_literals;
using orvane::fakes::FakeHttp;

const std::string kOwner =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"owner","workspace":"w1","device":"d1"})";

// A curl of the door's admin API with an owner as the viewer: `-w` appends the status on a line
// of its own.
Launch door_curl(unsigned short door, const std::string& method, const std::string& path,
                 std::vector<std::string> options = {}) {
    std::vector<std::string> args{"/usr/bin/curl", "-s", "--max-time", "60", "-X", method, "-H", kOwner,
                                  "-w", "\n%{http_code}"};
    for (auto& o : options) args.push_back(std::move(o));
    args.push_back("http://127.0.0.1:" + std::to_string(door) + "/admin/api" + path);
    return Launch{.args = std::move(args)};
}

// The status a finished curl of `door_curl` printed last.
std::string status_of(const Outcome& o) {
    auto nl = o.out.rfind('\n');
    return nl == std::string::npos ? o.out : o.out.substr(nl + 1);
}

// The lines of a file that hold `text`.
std::size_t lines_with(const fs::path& file, std::string_view text) {
    std::istringstream in(slurp(file.string()));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

TEST(RunOutsideCalls, MembersAreAnsweredWhileStatusCommandsSlackAndTheFeedAreHeld) {
    // The feed (the workspace's cloud) and the registry (the vendors' origin) read every request
    // and never answer.
    FakeHttp silent([](const orvane::fakes::Request&) {
        return orvane::fakes::Answer{FakeHttp::text(200, "{}"), std::chrono::minutes(10)};
    });
    orvane::fakes::FakeSlack slack;
    slack.delay_answers(std::chrono::minutes(10));

    StationDir r(station_test_program());
    // `claude`: its status command waits until the test lets it go, and notes the home it checks.
    const fs::path bin = r.dir.path() / "bin";
    const fs::path asked = r.dir.path() / "status-asked";
    const fs::path release = r.dir.path() / "release";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "claude");
        script << "#!/bin/sh\n"
               << "if [ \"$1\" = \"--version\" ]; then echo '2.0.0 (Claude Code)'; exit 0; fi\n"
               << "echo \"$CLAUDE_CONFIG_DIR\" >> '" << asked.string() << "'\n"
               << "while [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n"
               << "echo '{\"loggedIn\":false}'; exit 1\n";
    }
    fs::permissions(bin / "claude", fs::perms::owner_all);
    fs::create_directories(r.data());
    std::ofstream(r.data() / "config.json") << R"({"http":{"port":0},
      "profiles":[{"id":"p","runtime":"claude","access":{"kind":"subscription"},"home":"homes/p"}]})";
    enrol_at(r.data(), silent.origin(), "http://127.0.0.1:9/relay");

    auto launch = r.launch({"--port", "0"});
    launch.env["ORVANE_VENDOR_ORIGIN"] = silent.origin();
    launch.env["ORVANE_SLACK_API"] = slack.base();
    launch.env["TOVIK_SLACK_API"] = std::nullopt;
    const char* path = std::getenv("PATH");
    launch.env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    auto running = start_logged(launch, r.dir.path() / "station.log");
    ASSERT_TRUE(r.wait_up(running.pid));
    const auto door = r.test_door();
    ASSERT_TRUE(door);

    // Eight checks of one profile (its status command hangs), two token checks (Slack holds
    // auth.test) and the update check of the start (feed and registry never answer).
    std::vector<Running> held;
    for (int i = 0; i < 8; ++i) held.push_back(start(door_curl(*door, "POST", "/profiles/p/check")));
    const std::string tokens = R"({"botToken":"xoxb-1","appToken":"xapp-1-a"})";
    for (int i = 0; i < 2; ++i)
        held.push_back(start(door_curl(*door, "POST", "/slack/verify", {"-H", "content-type: application/json",
                                                                       "--data-binary", tokens})));
    EXPECT_TRUE(eventually([&] { return lines_with(asked, "homes/p") >= 1; }));
    EXPECT_TRUE(slack.wait_calls("auth.test", 2));
    auto asked_of_silent = [&](std::string_view part) {
        auto all = silent.requests();
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& q) { return std::string_view(q.target()).find(part) != std::string_view::npos; });
    };
    EXPECT_TRUE(eventually(
        [&] { return asked_of_silent("/releases/station") && asked_of_silent("claude-code") && asked_of_silent("codex"); }));

    // Meanwhile a member's overview and a 1-byte upload are answered.
    auto overview = run(door_curl(*door, "GET", "/overview"));
    EXPECT_EQ(status_of(overview), "200") << overview.out;
    std::ofstream(r.dir.path() / "one.txt") << "x";
    auto upload = run(door_curl(*door, "POST", "/uploads?name=one.txt",
                                {"--data-binary", "@" + (r.dir.path() / "one.txt").string()}));
    EXPECT_EQ(status_of(upload), "200") << upload.out;

    // ... while every outside call is still held: the status command has not been let go, and
    // neither Slack nor the silent server has answered. The checks of one profile wait for one
    // status command, not one each.
    EXPECT_FALSE(fs::exists(release));
    EXPECT_EQ(lines_with(asked, "homes/p"), 1u);
    for (auto& h : held) EXPECT_EQ(::waitpid(h.pid, nullptr, WNOHANG), 0) << "a held call answered";

    std::ofstream(release) << "";
    for (auto& h : held) ::kill(h.pid, SIGTERM);
    for (auto& h : held) finish(h);
    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << slurp((r.dir.path() / "station.log").string());
}

}  // namespace
