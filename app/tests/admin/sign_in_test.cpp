// Sign-ins from the admin page through the request entry: new profiles made when a scripted login
// command ends, existing profiles checked after they sign in again, the login follower catching
// up after it fell behind, the clean-up of finished sign-ins, and who may act on a sign-in.
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "admin/admin.hpp"
#include "admin/edits.hpp"
#include "admin/sign_in.hpp"
#include "admin_ask.hpp"
#include "asio_test.hpp"
#include "config.hpp"
#include "log_capture.hpp"
#include "login.hpp"
#include "manual_time.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSignInConfig = R"({
  "profiles": [
    {"id": "p", "runtime": "claude", "access": {"kind": "subscription"}, "home": "homes/p"}
  ]
})";

// Claude Code's login as a script: the address and the prompt, then the code typed back decides
// the account: an e-mail, "none" for an account without one, "fail" for a refused code. Ended
// early, it writes its settings into its home as the real tool does, a moment later, and then
// leaves "exited-<login>" in the data directory.
constexpr std::string_view kScriptedClaude = R"(#!/bin/sh
trap 'sleep 0.1; mkdir -p "$CLAUDE_CONFIG_DIR"; echo "{}" > "$CLAUDE_CONFIG_DIR/.claude.json"; touch "$CLAUDE_CONFIG_DIR/../../exited-${CLAUDE_CONFIG_DIR##*/}"; exit 143' TERM
printf 'Visit https://claude.ai/oauth/authorize?code=true&client_id=x&state=s1\n'
printf 'Paste code here if prompted > '
read code
case "$code" in
  fail) echo 'that code was refused'; exit 3 ;;
  none) echo '{}' > "$CLAUDE_CONFIG_DIR/.claude.json" ;;
  *) printf '{"oauthAccount":{"emailAddress":"%s"}}' "$code" > "$CLAUDE_CONFIG_DIR/.claude.json" ;;
esac
)";

class SignIns : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override {
        put(dir / "config.json", kSignInConfig);
        auto claude = dir / "bin" / "claude";
        fs::create_directories(claude.parent_path());
        put(claude, kScriptedClaude);
        ::chmod(claude.c_str(), 0755);
        settings = *settings::Settings::open(dir / "config.json", dir);
        auto store = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        login::Options options;
        options.keychain.temp_dir = dir / "tmp";
        logins = login::LoginManager::create(io.get_executor(), pool, dir, {.claude = claude.string()}, options);
        AdminWiring parts;
        parts.settings = settings;
        parts.store = *store;
        parts.logins = logins;
        parts.pool = &pool;
        parts.check = [this](config::Profile p) { return checked(std::move(p)); };
        parts.quota = [this](config::Profile p) { return quota_read(std::move(p)); };
        parts.sign_in_time = time.time();
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    void TearDown() override {
        logins->stop_all();
        run(api->shutdown());
        run(logins->shutdown(5s));
        pool.join();
    }

    asio::awaitable<profile_check::ProfileCheck> checked(config::Profile p) {
        journal.push_back("check " + p.id);
        co_return profile_check::ProfileCheck::make("ok", "", std::nullopt);
    }
    asio::awaitable<quota::ProfileQuota> quota_read(config::Profile p) {
        journal.push_back("quota " + p.id);
        co_return quota::ProfileQuota{};
    }

    testing::AdminGot ask(std::string_view method, std::string target, std::string body = {},
                          std::string who = "a@x.test", std::string role = "member") {
        return testing::ask_admin(*this, *api, method, std::move(target), std::move(body), std::move(who),
                                  std::move(role));
    }

    // A new profile's sign-in, started and waiting for its code.
    std::string started() {
        auto got = ask("POST", "/logins", R"({"runtime":"claude"})");
        EXPECT_EQ(got.status, 200u) << got.body;
        if (got.status != 200) return {};
        std::string id(got.json().at("id").as_string());
        EXPECT_TRUE(reaches(id, login::LoginState::needs_code)) << id;
        return id;
    }
    bool reaches(std::string_view id, login::LoginState state) {
        return until([&] {
            auto job = logins->get(id);
            return job && job->state == state;
        });
    }
    std::optional<NewLogin> entry(const std::string& id) {
        auto it = api->workings().features.sign_ins->new_logins.find(id);
        if (it == api->workings().features.sign_ins->new_logins.end()) return std::nullopt;
        return it->second;
    }
    // The profile as config.json holds it, compact; empty when it is not there.
    std::string saved_profile(std::string_view id) const {
        std::ifstream in(dir / "config.json");
        std::stringstream text;
        text << in.rdbuf();
        auto doc = bj::parse(text.str());
        for (const auto& p : doc.at("profiles").as_array())
            if (p.at("id").as_string() == id) return bj::serialize(p);
        return {};
    }
    std::size_t profile_count() const { return settings->config()->profiles.size(); }
    // Types the code of a sign-in as its starter and waits until it made its profile.
    std::string signed_in(std::string_view code) {
        const auto id = started();
        auto sent = ask("POST", "/logins/" + id + "/code", bj::serialize(bj::object{{"code", code}}));
        EXPECT_EQ(sent.status, 200u) << sent.body;
        EXPECT_TRUE(until([&] {
            auto e = entry(id);
            return e && (e->created || e->error);
        })) << id;
        auto e = entry(id);
        return e && e->created ? *e->created : "<" + e.value_or(NewLogin{}).error.value_or("none") + ">";
    }

    testing::LogCapture log;
    testing::ManualTime time;
    asio::thread_pool pool{2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<login::LoginManager> logins;
    std::shared_ptr<AdminApi> api;
    std::vector<std::string> journal;
};

TEST_F(SignIns, UnknownRuntimesAreRefusedBeforeAnythingStarts) {
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"runtime":"x"})", "unknown runtime x"},
        {R"({"runtime":3})", "unknown runtime 3"},
        {"{}", "unknown runtime "},
        {R"({"runtime":null})", "unknown runtime "},
    };
    for (const auto& c : cases) {
        auto got = ask("POST", "/logins", c.body);
        EXPECT_EQ(got.status, 400u) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
    EXPECT_TRUE(api->workings().features.sign_ins->new_logins.empty());
    EXPECT_FALSE(fs::exists(dir / "homes"));
}

TEST_F(SignIns, AStartAnswersTheLoginIdAndItsJob) {
    auto got = ask("POST", "/logins", R"({"runtime":{"claude":null}})");
    ASSERT_EQ(got.status, 200u) << got.body;
    const auto body = got.json();
    const std::string id(body.at("id").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("login-[0-9a-f]{8}"))) << id;
    std::vector<std::string> keys;
    for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "job"}));
    const auto& job = body.at("job").as_object();
    keys.clear();
    for (const auto& kv : job) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "runtime", "state", "url", "userCode", "error", "startedAt",
                                              "expiresAt"}));
    EXPECT_EQ(job.at("profile").as_string(), id);
    EXPECT_EQ(job.at("runtime"), "claude");
    auto kept = entry(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->home, dir / "homes" / id);
    EXPECT_EQ(kept->by.email, "a@x.test");
    EXPECT_TRUE(log.contains("sign-in for a new profile started login=" + id + " runtime=claude by=a@x.test"));

    ASSERT_TRUE(reaches(id, login::LoginState::needs_code));
    EXPECT_TRUE(fs::is_directory(dir / "homes" / id));
    auto dropped = ask("DELETE", "/logins/" + id);
    EXPECT_EQ(dropped.status, 200u);
    EXPECT_EQ(dropped.json(), bj::parse(R"({"ok":true})"));
    EXPECT_EQ(logins->get(id)->state, login::LoginState::cancelled);
    EXPECT_FALSE(entry(id));
    // The command wrote into its home as it exited; the home went after it.
    ASSERT_TRUE(until([&] { return fs::exists(dir / ("exited-" + id)); }));
    EXPECT_FALSE(fs::exists(dir / "homes" / id));
}

TEST_F(SignIns, DoneSignInsBecomeProfilesNamedAfterTheirAccounts) {
    // A folder under homes/ that is no profile takes its name too.
    fs::create_directories(dir / "homes" / "bob-x-test");
    struct Case {
        std::string code;
        std::string id;
        std::string name;
    } cases[] = {
        {"ann@x.test", "ann-x-test", "ann@x.test"},
        {"Bob@X.test", "bob-x-test-2", "Bob@X.test"},
        {"none", "claude-subscription", "Claude 订阅"},
        {"none", "claude-subscription-2", "Claude 订阅"},
    };
    for (const auto& c : cases) {
        journal.clear();
        EXPECT_EQ(signed_in(c.code), c.id);
        EXPECT_EQ(saved_profile(c.id), bj::serialize(bj::object{{"id", c.id},
                                                                {"name", c.name},
                                                                {"runtime", "claude"},
                                                                {"access", {{"kind", "subscription"}}},
                                                                {"home", "homes/" + c.id},
                                                                {"env", bj::object{}}}))
            << c.code;
        EXPECT_TRUE(fs::exists(dir / "homes" / c.id / ".claude.json")) << c.code;
        // Checked, then its quota read.
        EXPECT_TRUE(until([&] { return journal.size() == 2; })) << c.code;
        EXPECT_EQ(journal, (std::vector<std::string>{"check " + c.id, "quota " + c.id}));
    }
    EXPECT_TRUE(log.contains(R"(config changed from the admin page what="profile ann-x-test from a sign-in" by=a@x.test)"));
    for (const auto& e : fs::directory_iterator(dir / "homes"))
        EXPECT_FALSE(e.path().filename().string().starts_with("login-")) << e.path();
}

TEST_F(SignIns, FailedOrCancelledSignInsLoseTheirHomeButStayUntilDropped) {
    const auto failing = started();
    ASSERT_EQ(ask("POST", "/logins/" + failing + "/code", R"({"code":"fail"})").status, 200u);
    ASSERT_TRUE(reaches(failing, login::LoginState::failed));
    EXPECT_TRUE(until([&] { return !fs::exists(dir / "homes" / failing); }));

    const auto cancelled = started();
    logins->cancel(cancelled);
    ASSERT_TRUE(until([&] { return fs::exists(dir / ("exited-" + cancelled)); }));
    EXPECT_TRUE(until([&] { return !fs::exists(dir / "homes" / cancelled); }));

    for (const auto& id : {failing, cancelled}) {
        auto kept = entry(id);
        ASSERT_TRUE(kept) << id;
        EXPECT_FALSE(kept->created || kept->error) << id;
        EXPECT_EQ(ask("DELETE", "/logins/" + id).status, 200u);
        EXPECT_FALSE(entry(id)) << id;
    }
    EXPECT_EQ(profile_count(), 1u);
}

TEST_F(SignIns, AnotherEventForAHandledSignInChangesNothing) {
    const auto made = signed_in("ann@x.test");
    ASSERT_EQ(made, "ann-x-test");
    std::string id;
    for (const auto& [k, v] : api->workings().features.sign_ins->new_logins) id = k;
    const auto before = saved_profile(made);
    logins->emit(id);
    run(api->workings().features.sign_ins->finish_new_login(id));
    // The follower handled the event too: the overview mark is all it made.
    run_for(50ms);
    EXPECT_EQ(profile_count(), 2u);
    EXPECT_EQ(saved_profile(made), before);
    EXPECT_EQ(entry(id)->created, made);
}

TEST_F(SignIns, AnExistingProfileSignedInAgainIsCheckedThenItsQuotaRead) {
    auto got = ask("POST", "/profiles/p/login");
    ASSERT_EQ(got.status, 200u) << got.body;
    ASSERT_TRUE(reaches("p", login::LoginState::needs_code));
    auto sent = ask("POST", "/profiles/p/login-code", R"({"code":" ann@x.test "})");
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(sent.json().at("job").at("state"), "verifying");
    ASSERT_TRUE(until([&] { return journal.size() == 2; })) << ::testing::PrintToString(journal);
    EXPECT_EQ(journal, (std::vector<std::string>{"check p", "quota p"}));
    run_for(50ms);
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_EQ(profile_count(), 1u);
}

TEST_F(SignIns, TheLoginFollowerFallenBehindStillMakesTheProfile) {
    // Two sign-ins whose jobs ended while nothing kept them, as if their events had been lost.
    auto done_without_entry = [&](const std::string& id, std::string_view code) {
        auto job = run(logins->start(edits::bare_profile(id, RuntimeKind::claude, AccessKind::subscription, {},
                                                         dir / "homes" / id)));
        ASSERT_TRUE(job) << job.error().full();
        ASSERT_TRUE(reaches(id, login::LoginState::needs_code));
        ASSERT_TRUE(run(logins->send_code(id, std::string(code))));
        ASSERT_TRUE(reaches(id, login::LoginState::done));
        // The follower has seen the end: it took the id for a profile's and found none to check.
        ASSERT_TRUE(until([&] { return log.contains("check after sign-in failed profile=" + id); }));
    };
    done_without_entry("login-0000beef", "ann@x.test");
    done_without_entry("login-0000cafe", "bob@x.test");
    api->workings().features.sign_ins->new_logins["login-0000beef"] =
        NewLogin{.home = dir / "homes" / "login-0000beef", .by = access::Viewer{.email = "a@x.test"}};
    api->workings().features.sign_ins->new_logins["login-0000cafe"] = NewLogin{.home = dir / "homes" / "login-0000cafe",
                                                 .by = access::Viewer{.email = "a@x.test"},
                                                 .created = "bob-made"};
    // More events than the follower's queue holds, sent while it cannot read them.
    for (int i = 0; i < 300; ++i) logins->emit("nobody");
    ASSERT_TRUE(until([&] { return entry("login-0000beef")->created.has_value(); }));
    EXPECT_EQ(entry("login-0000beef")->created, "ann-x-test");
    EXPECT_FALSE(saved_profile("ann-x-test").empty());
    EXPECT_EQ(entry("login-0000cafe")->created, "bob-made");
    EXPECT_TRUE(saved_profile("bob-x-test").empty());
    EXPECT_TRUE(fs::exists(dir / "homes" / "login-0000cafe"));
    // It goes on following.
    const auto next = signed_in("none");
    EXPECT_EQ(next, "claude-subscription");
}

TEST_F(SignIns, ACreatedSignInIsDroppedByItsMemberOr900SecondsLater) {
    const auto first = signed_in("ann@x.test");
    std::string first_id;
    for (const auto& [k, v] : api->workings().features.sign_ins->new_logins) first_id = k;
    EXPECT_EQ(ask("DELETE", "/logins/" + first_id).json(), bj::parse(R"({"ok":true})"));
    EXPECT_FALSE(entry(first_id));
    EXPECT_TRUE(fs::exists(dir / "homes" / first / ".claude.json"));

    const auto second = signed_in("bob@x.test");
    std::string second_id;
    for (const auto& [k, v] : api->workings().features.sign_ins->new_logins) second_id = k;
    ASSERT_EQ(second, "bob-x-test");
    ASSERT_TRUE(until([&] { return time.waits().size() == 2; }));
    time.advance(899'999ms);
    run_for(20ms);
    EXPECT_TRUE(entry(second_id));
    time.advance(1ms);
    EXPECT_TRUE(until([&] { return !entry(second_id); }));
    EXPECT_TRUE(fs::exists(dir / "homes" / second / ".claude.json"));
    EXPECT_EQ(profile_count(), 3u);
}

TEST_F(SignIns, OnlyTheStarterOrAnOwnerMayTypeTheCodeOrDropIt) {
    const auto id = started();
    auto code = ask("POST", "/logins/" + id + "/code", R"({"code":"ann@x.test"})", "b@x.test");
    EXPECT_EQ(code.status, 404u);
    EXPECT_EQ(code.error(), "no route POST /logins/" + id + "/code");
    auto drop = ask("DELETE", "/logins/" + id, {}, "b@x.test");
    EXPECT_EQ(drop.status, 404u);
    EXPECT_EQ(drop.error(), "no route DELETE /logins/" + id);
    EXPECT_EQ(logins->get(id)->state, login::LoginState::needs_code);
    EXPECT_TRUE(entry(id));
    // Nor through the profile routes: a sign-in is no configured profile.
    EXPECT_EQ(ask("POST", "/profiles/" + id + "/login-code", R"({"code":"x"})", "b@x.test").error(),
              "unknown profile " + id);
    EXPECT_EQ(ask("DELETE", "/profiles/" + id + "/login", {}, "b@x.test").error(), "unknown profile " + id);
    EXPECT_EQ(logins->get(id)->state, login::LoginState::needs_code);

    auto owned = ask("POST", "/logins/" + id + "/code", R"({"code":"ann@x.test"})", "c@x.test", "owner");
    EXPECT_EQ(owned.status, 200u) << owned.body;
    EXPECT_EQ(owned.json().at("job").at("state"), "verifying");
    ASSERT_TRUE(until([&] { return entry(id) && entry(id)->created; }));
    auto dropped = ask("DELETE", "/logins/" + id, {}, "c@x.test", "admin");
    EXPECT_EQ(dropped.json(), bj::parse(R"({"ok":true})"));
    EXPECT_FALSE(entry(id));

    auto never = ask("POST", "/logins/abc/code", R"({"code":"x"})");
    EXPECT_EQ(never.status, 404u);
    EXPECT_EQ(never.error(), "no route POST /logins/abc/code");
}

}  // namespace
}  // namespace orvane::admin
