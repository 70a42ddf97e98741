// The session routes through the admin API's request frame, on a real hub, store and data
// directory with the scriptable runtime.
#include <gtest/gtest.h>

#include <signal.h>

#include "admin/session_routes.hpp"
#include "admin_routes_fixture.hpp"
#include "base/files.hpp"
#include "log_capture.hpp"

namespace orvane::admin {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace session_routes_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvane::testing::ok;

bool logged(const orvane::testing::LogCapture& logs, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(logs.lines(), [&](const std::string& l) {
        return std::ranges::all_of(parts, [&](std::string_view p) { return l.find(p) != std::string::npos; });
    });
}

class SessionRoutes : public orvane::testing::AdminRoutesFixture {
protected:
    store::SessionRow row(const std::string& key) { return *ok(store->get_session(key)); }
    // A session of the built-in chat with its home chat.
    std::string made(std::string body = R"({"runtime":"claude"})") {
        auto got = ask("POST", "/sessions", std::move(body));
        EXPECT_EQ(got.status, 200u) << got.body;
        return std::string(got.json().at("key").as_string());
    }
    void start_turn(const std::string& key) {
        auto t = thread(key + ".0", key);
        ok(store->deliver(t, person_says(t, "go"), {key}));
        ok(hub->actor(row(key)))->kick();
        ASSERT_TRUE(until([&] { return hub->process_state(key) == "running"; }));
    }
};

TEST_F(SessionRoutes, ANewSessionNeedsExactlyClaudeOrCodex) {
    for (std::string body : {R"({"runtime":"Claude"})", R"({"runtime":5})", R"({})", R"({"runtime":" codex"})"}) {
        auto got = ask("POST", "/sessions", body);
        EXPECT_EQ(got.status, 400u) << body;
        EXPECT_EQ(got.error(), "runtime 必须是 claude 或 codex") << body;
    }
    EXPECT_TRUE(ok(store->list_sessions()).empty());

    // Made: its key and the thread view of its chat, which the creator's id opened.
    const std::string long_title(200, 't');
    auto got = ask("POST", "/sessions", R"({"runtime":"claude","title":"  )" + long_title + R"("})");
    ASSERT_EQ(got.status, 200u) << got.body;
    const auto key = std::string(got.json().at("key").as_string());
    // Cut to 120 characters as given, then trimmed by the hub as every title.
    EXPECT_EQ(row(key).title, long_title.substr(0, 118));
    EXPECT_EQ(row(key).created_by, "a@x.test");
    const auto home = ok(store->home_chat(key));
    ASSERT_TRUE(home);
    EXPECT_EQ(got.json().at("thread").at("id"), home->id);
}

TEST_F(SessionRoutes, ATitleIsTrimmedCutAndReachesTheSessionsOwnChat) {
    const auto key = made();
    const auto chat = ok(store->home_chat(key))->id;
    const std::string long_title = "  " + std::string(100, 'x') + std::string(100, 'y');
    auto got = ask("POST", "/sessions/" + key + "/title", bj::serialize(bj::object{{"title", long_title}}));
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_EQ(row(key).title, std::string(80, 'x'));
    EXPECT_EQ(ok(store->get_thread(chat))->title, std::string(80, 'x'));

    ASSERT_EQ(ask("POST", "/sessions/" + key + "/title", R"({"title":"   "})").status, 200u);
    EXPECT_EQ(row(key).title, std::nullopt);
    EXPECT_EQ(ok(store->get_thread(chat))->title, std::nullopt);
    EXPECT_EQ(ask("POST", "/sessions/nobody/title", R"({"title":"x"})").error(), "unknown session nobody");
}

TEST_F(SessionRoutes, SettingsReadTheProfileAndTheThreeWayFields) {
    add("s");
    ok(store->set_session_profile("s", "p2", true));
    // A profile that is not a string leaves it, null clears the pin.
    ASSERT_EQ(ask("POST", "/sessions/s/settings", R"({"profile":5})").status, 200u);
    EXPECT_TRUE(row("s").profile_pinned);
    EXPECT_EQ(row("s").profile, "p2");
    ASSERT_EQ(ask("POST", "/sessions/s/settings", R"({"profile":null})").status, 200u);
    EXPECT_FALSE(row("s").profile_pinned);
    // A model given as a number is set as its text.
    for (auto& p : config->profiles) p.models = {"5"};
    auto got = ask("POST", "/sessions/s/settings", R"({"model":5})");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(row("s").model, "5");
    // A refusal of the hub is the client's fault.
    got = ask("POST", "/sessions/s/settings", R"({"profile":"p9"})");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.error(), "unknown profile p9");
    EXPECT_EQ(ask("POST", "/sessions/nobody/settings", "{}").status, 404u);

    start_turn("s");
    got = ask("POST", "/sessions/s/settings", R"({"model":null})");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.error(), "这个会话正在跑，等这一轮结束再改");
}

TEST_F(SessionRoutes, StopWarmAndEvictOfMissingAndRunningSessions) {
    for (std::string action : {"stop", "warm"}) {
        auto got = ask("POST", "/sessions/k/" + action);
        EXPECT_EQ(got.status, 404u) << action;
        EXPECT_EQ(got.error(), "unknown session k") << action;
    }
    EXPECT_EQ(ask("POST", "/sessions/k/evict").body, R"({"ok":true})");

    add("s");
    auto got = ask("POST", "/sessions/s/warm");
    EXPECT_EQ(got.status, 202u);
    EXPECT_EQ(got.body, R"({"ok":true})");
    ASSERT_TRUE(until([&] { return hub->process_state("s") == "warm"; }));
    ASSERT_EQ(ask("POST", "/sessions/s/evict").status, 200u);
    EXPECT_EQ(hub->process_state("s"), "cold");

    // The running turn is aborted (the scripted runtime then reports the turn's end itself).
    start_turn("s");
    ASSERT_EQ(ask("POST", "/sessions/s/stop").body, R"({"ok":true})");
    EXPECT_TRUE(until([&] { return driver->last()->aborts() > 0; }));
}

TEST_F(SessionRoutes, WarmingThatFailsLaterIsOnlyLogged) {
    orvane::testing::LogCapture logs;
    add("odd", {}, "gpt");
    auto got = ask("POST", "/sessions/odd/warm");
    EXPECT_EQ(got.status, 202u);
    EXPECT_TRUE(until([&] { return logged(logs, {"warn", "warming failed", "odd"}); }));
}

TEST_F(SessionRoutes, DeletingStopsTheSessionsJobsFirst) {
    with_jobs();
    add("s");
    const auto job = ok(jobs->start_id("s", "sleeper", "sleep 60", config->data_dir, std::nullopt, false, std::nullopt));
    ASSERT_TRUE(job.pgid);
    orvane::testing::LogCapture logs;
    auto got = ask("DELETE", "/sessions/s");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_EQ(ok(store->get_session("s")), std::nullopt);
    // The job's process group is gone (a zombie of the group counts as ended).
    EXPECT_TRUE(until([&] { return ::kill(-static_cast<pid_t>(*job.pgid), 0) != 0; }));
    EXPECT_TRUE(logged(logs, {"session deleted from the admin page", "s", "a@x.test"}));
    got = ask("DELETE", "/sessions/s");
    EXPECT_EQ(got.status, 404u);
    EXPECT_EQ(got.error(), "unknown session s");
}

TEST_F(SessionRoutes, ClearingJobsRemovesOnlyEndedOnes) {
    EXPECT_EQ(ask("DELETE", "/sessions/s/jobs").error(), "unknown session s");
    add("s");
    EXPECT_EQ(ask("DELETE", "/sessions/s/jobs").error(), "no jobs here");
    with_jobs();
    const auto ended = ok(jobs->start_id("s", "quick", "true", config->data_dir, std::nullopt, false, std::nullopt));
    const auto running = ok(jobs->start_id("s", "slow", "sleep 60", config->data_dir, std::nullopt, false, std::nullopt));
    ASSERT_TRUE(until([&] { return ok(store->get_job(ended.id))->state != "running"; }));
    auto got = ask("DELETE", "/sessions/s/jobs");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json(), bj::parse(R"({"removed":[")" + ended.id + R"("]})"));
    EXPECT_TRUE(ok(store->get_job(running.id)));
    run(jobs->stop(running.id));
}

TEST_F(SessionRoutes, ArchiveAndRestoreAnswerTheSummary) {
    const auto key = made();
    auto got = ask("POST", "/sessions/" + key + "/archive");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("key"), key.c_str());
    EXPECT_TRUE(row(key).archived_at);
    got = ask("DELETE", "/sessions/" + key + "/archive");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("key"), key.c_str());
    EXPECT_FALSE(row(key).archived_at);
    EXPECT_EQ(ask("POST", "/sessions/nobody/archive").status, 404u);
}

TEST_F(SessionRoutes, PinsBelongToTheViewerAndKeysAreDecoded) {
    for (std::string key : {"a/b", "a+b", "s"}) add(key);
    ok(store->set_pin("b@x.test", "s", true));
    struct Case {
        std::string method, path, body;
    };
    for (const auto& c : {Case{"PUT", "/sessions/s/pin", R"({"session":"s","pinned":true})"},
                          Case{"PUT", "/sessions/a%2Fb/pin", R"({"session":"a/b","pinned":true})"},
                          Case{"PUT", "/sessions/a+b/pin", R"({"session":"a+b","pinned":true})"},
                          Case{"DELETE", "/sessions/s/pin", R"({"session":"s","pinned":false})"}}) {
        auto got = ask(c.method, c.path);
        EXPECT_EQ(got.status, 200u) << c.path;
        EXPECT_EQ(got.body, c.body) << c.path;
    }
    auto pins = ok(store->pins("a@x.test"));
    EXPECT_EQ(pins.size(), 2u);
    EXPECT_TRUE(pins.contains("a/b") && pins.contains("a+b"));
    EXPECT_TRUE(ok(store->pins("b@x.test")).contains("s"));
    EXPECT_EQ(ask("PUT", "/sessions/nobody/pin").error(), "unknown session nobody");
}

TEST_F(SessionRoutes, WidgetStatesAreBoundedAndReadBackAsJson) {
    add("s");
    // {"v":"…"} is 8 bytes around the text.
    const std::string fits = R"({"path":"w","state":{"v":")" + std::string(16'384 - 8, 'x') + R"("}})";
    const std::string over = R"({"path":"w","state":{"v":")" + std::string(16'385 - 8, 'x') + R"("}})";
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    for (const auto& c : {Case{fits, 200, R"({"ok":true})"},
                          Case{over, 400, R"({"error":"widget state is over 16384 bytes"})"},
                          Case{R"({"state":1})", 400, R"({"error":"path is required"})"},
                          Case{R"({"path":"m","state":{"modelContent":"the plan"}})", 200, R"({"ok":true})"}}) {
        auto got = ask("PUT", "/sessions/s/widget-state", c.body);
        EXPECT_EQ(got.status, c.status) << c.answer;
        EXPECT_EQ(got.body, c.answer);
    }
    EXPECT_EQ(ask("GET", "/sessions/s/widget-state?path=w").json().at("state").at("v").as_string().size(), 16'376u);
    EXPECT_EQ(ok(store->untold_widget_models("s")).front().model, "the plan");
    EXPECT_EQ(ask("GET", "/sessions/s/widget-state?path=never").body, R"({"state":null})");
    ok(store->put_widget_state("s", "broken", "{not json", std::nullopt));
    EXPECT_EQ(ask("GET", "/sessions/s/widget-state?path=broken").body, R"({"state":null})");
    EXPECT_EQ(ask("GET", "/sessions/nobody/widget-state?path=w").status, 404u);
}

TEST(TimelineEnd, MissingOrZeroMeansTheEnd) {
    EXPECT_EQ(session_routes::timeline_end(0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(session_routes::timeline_end(70), 70u);
}

std::string jsonl(const bj::value& v) { return bj::serialize(v) + "\n"; }

TEST_F(SessionRoutes, TimelinePagesEndAtTheLatestEntry) {
    // A Claude transcript of 120 entries: a person's message and the agent's answer, 60 times.
    const auto home = dir.path() / "p1home";
    config->profiles[0].home = home;
    auto r = add("s");
    ok(store->update_session("UPDATE sessions SET runtime_session_id = ?, profile = ? WHERE key = ?",
                             {std::string("0f0e0d0c-1111-2222-3333-444455556666"), std::string("p1"), std::string("s")},
                             "s"));
    std::string body;
    for (int i = 0; i < 60; ++i) {
        body += jsonl({{"type", "user"},
                       {"uuid", "u" + std::to_string(i)},
                       {"cwd", r.workspace},
                       {"timestamp", "2026-01-02T03:04:05.006Z"},
                       {"message", {{"role", "user"}, {"content", "ask " + std::to_string(i)}}}});
        body += jsonl({{"type", "assistant"},
                       {"uuid", "a" + std::to_string(i)},
                       {"timestamp", "2026-01-02T03:04:06Z"},
                       {"message",
                        {{"id", "m" + std::to_string(i)},
                         {"role", "assistant"},
                         {"content", bj::array{{{"type", "text"}, {"text", "answer " + std::to_string(i)}}}}}}});
    }
    const auto at = home / "projects" / "-project" / "0f0e0d0c-1111-2222-3333-444455556666.jsonl";
    fs::create_directories(at.parent_path());
    ok(files::write_atomic(at, body));

    auto page = [&](std::string query) {
        auto got = ask("GET", "/sessions/s/timeline" + query);
        EXPECT_EQ(got.status, 200u) << got.body;
        auto v = got.json();
        return std::pair(v.at("start").as_int64(), v.at("entries").as_array().size());
    };
    const auto all = page("?limit=1000");
    ASSERT_EQ(all, std::pair(std::int64_t(0), std::size_t(120)));
    struct Case {
        std::string query;
        std::int64_t start;
        std::size_t count;
    };
    for (const auto& c : {Case{"", 0, 120}, Case{"?limit=50", 70, 50}, Case{"?limit=0", 119, 1},
                          Case{"?limit=5000", 0, 120}, Case{"?before=abc&limit=50", 70, 50},
                          Case{"?before=0&limit=50", 70, 50}, Case{"?before=100&limit=10", 90, 10}})
        EXPECT_EQ(page(c.query), std::pair(c.start, c.count)) << c.query;
    EXPECT_EQ(ask("GET", "/sessions/nobody/timeline").status, 404u);
}

class MachineConversations : public SessionRoutes {
protected:
    void SetUp() override {
        SessionRoutes::SetUp();
        if (const char* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("CODEX_HOME", (home / "codex").c_str(), 1);
        fs::create_directories(project);
    }
    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        ::unsetenv("CODEX_HOME");
        SessionRoutes::TearDown();
    }
    // A Claude conversation of three messages, the last without a readable time.
    void conversation(const std::string& id) {
        std::string body =
            jsonl({{"type", "user"},
                   {"uuid", "u1"},
                   {"cwd", project.string()},
                   {"timestamp", "2026-01-02T03:04:05.006Z"},
                   {"message", {{"role", "user"}, {"content", "fix the build"}}}}) +
            jsonl({{"type", "assistant"},
                   {"uuid", "u2"},
                   {"timestamp", "2026-01-02T03:04:06Z"},
                   {"message", {{"id", "m1"}, {"role", "assistant"}, {"content", bj::array{{{"type", "text"}, {"text", "Done."}}}}}}}) +
            jsonl({{"type", "user"},
                   {"uuid", "u3"},
                   {"message", {{"role", "user"}, {"content", "thanks"}}}});
        const auto at = home / ".claude" / "projects" / "-project" / (id + ".jsonl");
        fs::create_directories(at.parent_path());
        ok(files::write_atomic(at, body));
    }

    fs::path home = dir.path() / "home";
    fs::path project = dir.path() / "project";
    std::optional<std::string> saved_home;
};

TEST_F(MachineConversations, ListReadAndContinue) {
    const std::string id = "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab";
    conversation(id);
    auto list = ask("GET", "/machine-sessions");
    ASSERT_EQ(list.status, 200u) << list.body;
    auto listed = list.json().at("sessions").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("id"), id.c_str());
    EXPECT_TRUE(listed[0].at("session").is_null());

    auto read = ask("GET", "/machine-sessions/claude/" + id + "?limit=0");
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(read.json().at("total"), 3);
    EXPECT_EQ(read.json().at("said"), bj::parse(R"([{"person":true,"text":"thanks","at":null}])"));
    EXPECT_EQ(ask("GET", "/machine-sessions/gpt/" + id).error(), "no runtime gpt");
    EXPECT_EQ(ask("GET", "/machine-sessions/claude/0000").error(), "本机没有这个会话：0000");

    EXPECT_EQ(ask("POST", "/machine-sessions", R"({"runtime":"Claude","id":"x"})").error(),
              "runtime 必须是 claude 或 codex");
    EXPECT_EQ(ask("POST", "/machine-sessions", R"({"runtime":"claude","id":"0000"})").error(),
              "本机没有这个会话：0000");
    orvane::testing::LogCapture logs;
    auto made = ask("POST", "/machine-sessions", bj::serialize(bj::object{{"runtime", "claude"}, {"id", id}}));
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto key = std::string(made.json().at("key").as_string());
    EXPECT_EQ(made.json().at("thread").at("id"), ok(store->home_chat(key))->id);
    EXPECT_TRUE(logged(logs, {"machine session continued from the admin page", key, id, "a@x.test"}));
    // Listed and read with the session that continues it.
    EXPECT_EQ(ask("GET", "/machine-sessions").json().at("sessions").at(0).at("session"), key.c_str());
    EXPECT_EQ(ask("GET", "/machine-sessions/claude/" + id).json().at("session").at("session"), key.c_str());
}

}  // namespace session_routes_test
}  // namespace orvane::admin
