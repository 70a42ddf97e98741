#include "admin/edits.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/slack/slack.hpp"
#include "temp_dir.hpp"

namespace orvane::admin::edits {
namespace {

namespace bj = boost::json;
using config::RawConfig;

RawConfig raw_of(std::string_view text) {
    auto raw = config::parse_raw(text);
    EXPECT_TRUE(raw) << raw.error().full();
    return raw ? *raw : RawConfig{};
}

bj::object request(std::string_view text) { return bj::parse(text).as_object(); }

// The profile with the id, as the file would hold it (compact).
std::string profile_text(const RawConfig& raw, std::string_view id) {
    for (const auto& p : raw.profiles.value_or(std::vector<config::RawProfile>{}))
        if (p.id == id) {
            RawConfig one;
            one.profiles = std::vector<config::RawProfile>{p};
            auto v = bj::parse(config::render(one));
            return bj::serialize(v.at("profiles").at(0));
        }
    return "<none>";
}

constexpr std::string_view kBound = R"({
  "connects": [
    {"id": "a", "slack": {"botName": "Helper"}, "bind": {"runtime": "claude"}},
    {"id": "ops", "slack": {"botName": ""}, "bind": {"runtime": "claude", "profile": "c1"}},
    {"id": "x", "bind": {"runtime": "codex"}}
  ],
  "profiles": [
    {"id": "c1", "runtime": "claude", "home": "homes/c1"},
    {"id": "g", "access": {"kind": "opencode-go", "key": "k"}, "home": "homes/g"}
  ]
})";

TEST(Edits, DeleteProfileAndTheLastProfileRule) {
    RawConfig raw = raw_of(kBound);
    // g runs Claude too, so c1 may go; g is then the last of both runtimes.
    ASSERT_TRUE(delete_profile(raw, "c1"));
    auto refused = delete_profile(raw, "g");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "它是最后一个 claude 的 Profile，Helper、ops 还要用它运行");
    // Connects naming the removed profile keep the name.
    EXPECT_EQ((*raw.connects)[1].bind.profile, "c1");

    RawConfig free = raw_of(R"({"profiles":[{"id":"only","runtime":"codex","home":"h"}]})");
    EXPECT_TRUE(delete_profile(free, "only"));
    EXPECT_TRUE(free.profiles->empty());
    auto unknown = delete_profile(free, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full(), "unknown profile nope");
}

TEST(Edits, ChangingAccessAppliesTheRuleToLostRuntimesOnly) {
    RawConfig raw = raw_of(kBound);
    // opencode-go runs claude and codex; anthropic-api only claude: codex (bound by x) is lost.
    auto r = put_profile(raw, "g", request(R"({"access":{"kind":"anthropic-api","key":"k2"}})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "它是最后一个 codex 的 Profile，x 还要用它运行");
}

TEST(Edits, PutProfileFields) {
    RawConfig raw = raw_of(R"({"profiles":[{"id":"p","name":"P","runtime":"claude","home":"homes/p",
        "access":{"kind":"subscription","key":"old"},"env":{"OLD":"1","N":"n","KEEP":"k"},"model":"m",
        "models":["x"],"backgroundOnMessage":false}]})");
    struct Case {
        std::string request, profile;
    } cases[] = {
        {R"({"env":{"PATH_2":"v","OLD":null,"N":5}})",
         R"({"id":"p","name":"P","runtime":"claude","access":{"kind":"subscription","key":"old"},"home":"homes/p","env":{"KEEP":"k","N":"n","PATH_2":"v"},"model":"m","models":["x"],"backgroundOnMessage":false})"},
        // The same kind without a key keeps the key; another kind drops it.
        {R"({"access":{"kind":{"subscription":null}}})",
         R"({"id":"p","name":"P","runtime":"claude","access":{"kind":"subscription","key":"old"},"home":"homes/p","env":{"KEEP":"k","N":"n","OLD":"1"},"model":"m","models":["x"],"backgroundOnMessage":false})"},
        {R"({"access":{"kind":"env"}})",
         R"({"id":"p","name":"P","runtime":"claude","access":{"kind":"env"},"home":"homes/p","env":{"KEEP":"k","N":"n","OLD":"1"},"model":"m","models":["x"],"backgroundOnMessage":false})"},
        {R"({"access":{"kind":"nope","key":" new "}})",
         R"({"id":"p","name":"P","runtime":"claude","access":{"kind":"subscription","key":"new"},"home":"homes/p","env":{"KEEP":"k","N":"n","OLD":"1"},"model":"m","models":["x"],"backgroundOnMessage":false})"},
        {R"({"name":"   ","model":5,"models":["a"," a ","",7,"b"],"backgroundOnMessage":true,"runtime":"Claude"})",
         R"({"id":"p","runtime":"claude","access":{"kind":"subscription","key":"old"},"home":"homes/p","env":{"KEEP":"k","N":"n","OLD":"1"},"models":["a","7","b"]})"},
        {R"({"name":" Q ","model":" m2 ","models":"no","runtime":{"codex":null},"home":" homes/q "})",
         R"({"id":"p","name":"Q","runtime":"codex","access":{"kind":"subscription","key":"old"},"home":"homes/q","env":{"KEEP":"k","N":"n","OLD":"1"},"model":"m2","backgroundOnMessage":false})"},
    };
    for (const auto& c : cases) {
        RawConfig copy = raw;
        auto r = put_profile(copy, "p", request(c.request));
        ASSERT_TRUE(r) << c.request << ": " << r.error().full();
        EXPECT_EQ(profile_text(copy, "p"), c.profile) << c.request;
        EXPECT_EQ(copy.profiles->size(), 1u);
    }
}

TEST(Edits, PutProfileRefusals) {
    RawConfig raw = raw_of(R"({"profiles":[{"id":"p","runtime":"claude","home":"/Users/me/claude"}]})");
    struct Case {
        std::string request, message;
    } cases[] = {
        {R"({"env":{"2X":"v"}})", "invalid environment variable name 2X"},
        {R"({"env":{"A-B":"v"}})", "invalid environment variable name A-B"},
        {"{\"env\":{\"\xC3\x89\":\"v\"}}", "invalid environment variable name \xC3\x89"},
        {R"({"env":{"":"v"}})", "invalid environment variable name "},
        {R"({"home":"/etc"})", "home /etc must be a relative path under homes/ without .. components"},
        {R"({"home":"homes/../../x"})", "home homes/../../x must be a relative path under homes/ without .. components"},
        {R"({"home":"../x"})", "home ../x must be a relative path under homes/ without .. components"},
        {R"({"home":"mine"})", "home mine must be a relative path under homes/ without .. components"},
        {R"({"home":"homes"})", "home homes must be a relative path under homes/ without .. components"},
    };
    for (const auto& c : cases) {
        RawConfig copy = raw;
        auto r = put_profile(copy, "p", request(c.request));
        ASSERT_FALSE(r) << c.request;
        EXPECT_EQ(r.error().full(), c.message);
    }
    // The home the profile already has may be sent back, and homes/ paths are taken.
    for (std::string_view ok : {R"({"home":"/Users/me/claude"})", R"({"home":"homes/a/b"})", R"({"home":"./homes/x"})"}) {
        RawConfig copy = raw;
        EXPECT_TRUE(put_profile(copy, "p", request(ok))) << ok;
    }
}

TEST(Edits, NewProfiles) {
    RawConfig raw;
    ASSERT_TRUE(put_profile(raw, "n", request(R"({"runtime":"codex"})")));
    EXPECT_EQ(profile_text(raw, "n"), R"({"id":"n","runtime":"codex","home":"homes/n","env":{}})");
    // Without any kind the profile has no access and counts as env (which needs a runtime).
    ASSERT_TRUE(put_profile(raw, "bare", request("{}")));
    EXPECT_EQ(profile_text(raw, "bare"), R"({"id":"bare","home":"homes/bare","env":{}})");
    auto parsed = config::parse_config(raw, "/d");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().full(), "profile bare: env needs a runtime (claude or codex)");

    bj::array many;
    for (int i = 0; i < 250; ++i) many.emplace_back("m" + std::to_string(i));
    bj::object req{{"models", many}};
    RawConfig big;
    ASSERT_TRUE(put_profile(big, "b", req));
    ASSERT_EQ((*big.profiles)[0].models->size(), 200u);
    EXPECT_EQ((*big.profiles)[0].models->back(), "m199");
}

// The first of base, base-2, base-3, … that is not taken, whatever else shares the prefix.
TEST(Edits, UniqueIdsTakeTheFirstFreeNumber) {
    std::set<std::string> hundred{"a"};
    for (int n = 2; n <= 100; ++n) hundred.insert("a-" + std::to_string(n));
    const struct {
        std::set<std::string> taken;
        const char* expected;
    } cases[] = {
        {{}, "a"},
        {{"a-2"}, "a"},
        {{"a"}, "a-2"},
        {{"a", "a-2"}, "a-3"},
        {{"a", "a-3"}, "a-2"},
        {{"a", "a-02", "a-"}, "a-2"},
        {{"a", "a-2", "a-2x", "a-b", "a-3-4"}, "a-3"},
        {{"a", "a-2", "a-99999999999999999999999", "a-18446744073709551615"}, "a-3"},
        {{"a", "a-2", "ab", "ab-3", "a-20"}, "a-3"},
        {hundred, "a-101"},
    };
    for (const auto& c : cases) EXPECT_EQ(unique("a", c.taken), c.expected) << c.expected;
}

// A home made with a marker file naming its maker, as a profile's checked home would stand.
std::filesystem::path marked_home(const std::filesystem::path& at, const std::string& maker) {
    std::filesystem::create_directories(at);
    std::ofstream(at / "maker") << maker;
    return at;
}

std::string maker_of(const std::filesystem::path& home) {
    std::ifstream in(home / "maker");
    std::string out;
    std::getline(in, out);
    return out;
}

// Profiles made at the same moment read the same names as free. Each still gets a home of its
// own: none replaces another's, even one still empty.
TEST(Edits, HomesClaimedAtOnceGetNamesOfTheirOwn) {
    testing::TempDir dir;
    const auto homes = dir.path() / "homes";
    std::filesystem::create_directories(homes);
    // Made after the names below were read: the empty home of a profile whose save is running.
    std::filesystem::create_directory(homes / "anthropic-api");
    const std::set<std::string> read_before;

    constexpr int kMakers = 8;
    std::vector<Result<std::string>> ids(kMakers, fail("not run"));
    std::vector<std::thread> makers;
    for (int i = 0; i < kMakers; ++i) {
        const auto trial = marked_home(dir.path() / ("new-" + std::to_string(i)), std::to_string(i));
        makers.emplace_back([&, i, trial] { ids[i] = claim_home(homes, trial, "anthropic-api", read_before); });
    }
    for (auto& t : makers) t.join();

    std::set<std::string> distinct;
    for (int i = 0; i < kMakers; ++i) {
        ASSERT_TRUE(ids[i]) << ids[i].error().full();
        EXPECT_NE(*ids[i], "anthropic-api");
        EXPECT_EQ(maker_of(homes / *ids[i]), std::to_string(i));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ("new-" + std::to_string(i))));
        distinct.insert(*ids[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMakers));
    EXPECT_TRUE(std::filesystem::is_empty(homes / "anthropic-api"));
}

TEST(Edits, AHomeThatCannotMoveLeavesNoClaimBehind) {
    testing::TempDir dir;
    const auto homes = dir.path() / "homes";
    std::filesystem::create_directories(homes);
    auto moved = claim_home(homes, dir.path() / "missing", "codex-env", {});
    ASSERT_FALSE(moved);
    EXPECT_TRUE(std::filesystem::is_empty(homes));
    // Nowhere to claim in: the reason, not a retry.
    EXPECT_FALSE(claim_home(dir.path() / "no-homes", marked_home(dir.path() / "t", "t"), "codex-env", {}));
}

TEST(Edits, MachineProfileTakesOnlyModelsAndBackground) {
    RawConfig raw = raw_of(R"({"profiles":[{"id":"m","name":"M","runtime":"claude","access":{"kind":"subscription"},
        "home":"homes/m","env":{"A":"1"},"machine":true}]})");
    ASSERT_TRUE(put_profile(raw, "m", request(R"({"name":"New","home":"/x","runtime":"codex","env":{"B":"2"},
        "access":{"kind":"env"},"backgroundOnMessage":false,"model":"opus"})")));
    EXPECT_EQ(profile_text(raw, "m"),
              R"({"id":"m","name":"M","runtime":"claude","access":{"kind":"subscription"},"home":"homes/m","env":{"A":"1"},"model":"opus","machine":true,"backgroundOnMessage":false})");
}

TEST(Edits, AppendedProfiles) {
    RawConfig raw;
    add_login_profile(raw, "l", "L", RuntimeKind::codex);
    add_machine_profile(raw, "m", "M", RuntimeKind::claude);
    add_key_profile(raw, "k", "K", AccessKind::anthropic_api, RuntimeKind::codex, "sk");
    add_key_profile(raw, "e", "E", AccessKind::env, RuntimeKind::codex, "");
    EXPECT_EQ(profile_text(raw, "l"),
              R"({"id":"l","name":"L","runtime":"codex","access":{"kind":"subscription"},"home":"homes/l","env":{}})");
    EXPECT_EQ(profile_text(raw, "m"),
              R"({"id":"m","name":"M","runtime":"claude","access":{"kind":"subscription"},"home":"homes/m","env":{},"machine":true})");
    EXPECT_EQ(profile_text(raw, "k"),
              R"({"id":"k","name":"K","access":{"kind":"anthropic-api","key":"sk"},"home":"homes/k","env":{}})");
    EXPECT_EQ(profile_text(raw, "e"),
              R"({"id":"e","name":"E","runtime":"codex","access":{"kind":"env"},"home":"homes/e","env":{}})");
    EXPECT_TRUE(config::parse_config(raw, "/d"));
}

TEST(Edits, Connects) {
    RawConfig raw = raw_of(kBound);
    EXPECT_EQ(delete_connect(raw, "none").error().full(), "unknown connect none");
    RawConfig empty;
    EXPECT_EQ(delete_connect(empty, "a").error().full(), "unknown connect a");
    ASSERT_TRUE(delete_connect(raw, "a"));
    EXPECT_EQ(raw.connects->size(), 2u);

    set_connect_app(raw, "x", "A9");
    EXPECT_EQ((*raw.connects)[1].slack->app_id, "A9");
    SlackIdentity ids[] = {{"ops", "T1", std::nullopt, "Bot", "img"}, {"ops", "T2", "n", "Other", std::nullopt}};
    keep_slack_identities(raw, ids);
    const auto& ops = *(*raw.connects)[0].slack;
    EXPECT_EQ(ops.team->id, "T1");
    EXPECT_FALSE(ops.team->name);
    EXPECT_EQ(ops.bot_name, "Bot");
    EXPECT_EQ(ops.bot_image, "img");
    EXPECT_FALSE((*raw.connects)[1].slack->team);

    RawConfig none;
    set_connect_app(none, "x", "A");
    EXPECT_FALSE(none.connects);  // a change in place leaves an absent list absent
}

TEST(Edits, SlackApps) {
    RawConfig raw;
    drop_made_app(raw, "A1");
    EXPECT_EQ(config::render(raw), "{\n  \"slackApps\": []\n}\n");
    config::SlackAppMade app;
    app.app_id = "A1";
    app.oauth.emplace().state = "s1";
    add_made_app(raw, app);
    app.app_id = "A2";
    app.oauth->state = "s2";
    add_made_app(raw, app);
    app_installed(raw, "s2", "xoxb", std::nullopt);
    EXPECT_FALSE((*raw.slack_apps)[0].oauth->bot_token);
    EXPECT_EQ((*raw.slack_apps)[1].oauth->bot_token, "xoxb");
    EXPECT_FALSE((*raw.slack_apps)[1].oauth->installed_team);
    drop_made_app(raw, "A1");
    ASSERT_EQ(raw.slack_apps->size(), 1u);
    EXPECT_EQ((*raw.slack_apps)[0].app_id, "A2");
}

TEST(Edits, ConfigTokens) {
    auto token = [](std::string access, std::string by, std::string team, bool owned) {
        config::ConfigToken t{.access_token = std::move(access), .refresh_token = "r", .expires_at = 1,
                              .team_id = std::move(team), .by = std::move(by), .owner = std::nullopt};
        if (owned) t.owner.emplace().team = "Team";
        return t;
    };
    RawConfig raw;
    put_config_token(raw, token("1", "a@x", "T", true));
    put_config_token(raw, token("2", "b@x", "T", false));
    put_config_token(raw, token("3", "a@x", "T", false));  // same person and team: replaced in place
    ASSERT_EQ(raw.slack_config_tokens->size(), 2u);
    EXPECT_EQ((*raw.slack_config_tokens)[0].access_token, "3");
    ASSERT_TRUE((*raw.slack_config_tokens)[0].owner);  // the old owner stays
    EXPECT_EQ((*raw.slack_config_tokens)[0].owner->team, "Team");
    remove_config_token(raw, "a@x", "T");
    ASSERT_EQ(raw.slack_config_tokens->size(), 1u);
    EXPECT_EQ((*raw.slack_config_tokens)[0].by, "b@x");
}

}  // namespace
}  // namespace orvane::admin::edits
