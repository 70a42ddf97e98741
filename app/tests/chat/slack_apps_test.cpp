// The Slack app manifest: a new one, the settings read from it, an edit applied, Socket Mode
// switched, and the links to Slack's pages.
#include "chat/slack_apps.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

#include "base/percent.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "error_of.hpp"

namespace orvane::chat::slack_apps {
namespace {

namespace bj = boost::json;
using json::lenient::text_or_json;
using orvane::testing::error_of;

// Written out from the permission groups, group by group.
constexpr std::string_view kScopes =
    R"(["app_mentions:read","chat:write","channels:history","groups:history","im:history","mpim:history",)"
    R"("channels:read","groups:read","im:read","mpim:read","users:read","assistant:write",)"
    R"("chat:write.public","channels:join",)"
    R"("im:write","mpim:write",)"
    R"("chat:write.customize",)"
    R"("files:read","files:write","remote_files:read","remote_files:write","remote_files:share",)"
    R"("reactions:read","reactions:write","pins:read","pins:write","bookmarks:read","bookmarks:write",)"
    R"("channels:manage","groups:write",)"
    R"("users:read.email","users.profile:read","usergroups:read","team:read","emoji:read",)"
    R"("links:read","links:write","reminders:read","reminders:write","dnd:read","calls:read",)"
    R"("canvases:read","canvases:write",)"
    R"("lists:read","lists:write",)"
    R"("channels:write.invites","channels:write.topic","groups:write.invites","groups:write.topic",)"
    R"("im:write.topic","mpim:write.topic",)"
    R"("usergroups:write","calls:write",)"
    R"("search:read.public","search:read.files","search:read.users",)"
    R"("conversations.connect:read","conversations.connect:write","conversations.connect:manage",)"
    R"("users:write","metadata.message:read","team.preferences:read","links.embed:write","commands"])";
constexpr std::string_view kEvents =
    R"(["app_mention","message.channels","message.groups","message.im","message.mpim","file_shared",)"
    R"("reaction_added","reaction_removed","member_joined_channel","channel_created"])";

std::string fresh_text(std::string_view name) {
    return std::string(R"({"display_information":{"name":")") + std::string(name) +
           R"j(","description":"Coding agent in your threads (orvane)","background_color":"#7a2e0e"},)j"
           R"("features":{"bot_user":{"display_name":")" +
           std::string(name) +
           R"(","always_online":true},"app_home":{"home_tab_enabled":false,"messages_tab_enabled":true,)"
           R"("messages_tab_read_only_enabled":false}},"oauth_config":{"scopes":{"bot":)" +
           std::string(kScopes) + R"(}},"settings":{"event_subscriptions":{"bot_events":)" + std::string(kEvents) +
           R"(},"interactivity":{"is_enabled":false},"org_deploy_enabled":false,"socket_mode_enabled":true,)"
           R"("token_rotation_enabled":false}})";
}

bj::value fresh() { return slack_manifest("orvane"); }

std::vector<std::string> strings(const bj::value* list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& e : list->as_array()) out.emplace_back(e.as_string());
    return out;
}
std::vector<std::string> scopes(const bj::value& m) { return strings(at(m, {"oauth_config", "scopes", "bot"})); }
std::vector<std::string> events(const bj::value& m) {
    return strings(at(m, {"settings", "event_subscriptions", "bot_events"}));
}
std::vector<std::string> parse_list(std::string_view text) {
    auto v = bj::parse(text);
    return strings(&v);
}
std::vector<std::string> without(std::vector<std::string> list, const std::vector<std::string>& gone) {
    std::erase_if(list, [&](const std::string& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
    return list;
}

SlackAppEdit edit_of(std::string_view text) {
    auto e = read_edit(text);
    EXPECT_TRUE(e) << error_of(e);
    return e ? *e : SlackAppEdit{};
}

TEST(SlackManifest, AFreshManifestAsksForEveryGroupWithSocketModeOn) {
    EXPECT_EQ(json::write(slack_manifest("orvane")), fresh_text("orvane"));
    // The texts of the table make 64 scopes and 10 events, all different.
    std::set<std::string_view> names;
    std::size_t scope_count = 0, event_count = 0;
    for (const auto& g : GROUPS) {
        scope_count += g.scopes.size();
        event_count += g.events.size();
        names.insert(g.scopes.begin(), g.scopes.end());
        names.insert(g.events.begin(), g.events.end());
    }
    EXPECT_EQ(scope_count, 64u);
    EXPECT_EQ(event_count, 10u);
    EXPECT_EQ(names.size(), 74u);
}

TEST(SlackManifest, DescriptionAndRedirectUrl) {
    auto m = slack_manifest("bot", "", "https://cloud.example/slack/oauth");
    EXPECT_EQ(json::write(*at(m, {"display_information"})),
              R"({"name":"bot","description":"","background_color":"#7a2e0e"})");
    EXPECT_EQ(json::write(*at(m, {"oauth_config"})), std::string(R"({"scopes":{"bot":)") + std::string(kScopes) +
                                                         R"(},"redirect_urls":["https://cloud.example/slack/oauth"]})");
    EXPECT_EQ(at(slack_manifest("bot"), {"oauth_config", "redirect_urls"}), nullptr);
}

TEST(SettingsOf, WhatTheAdminPageShows) {
    auto all_on = settings_of(fresh());
    EXPECT_EQ(json::write(all_on.serialize()),
              R"j({"name":"orvane","displayName":"orvane","description":"Coding agent in your threads (orvane)",)j"
              R"("longDescription":"","backgroundColor":"#7a2e0e","groups":{"base":true,"canvases":true,)"
              R"("channels":true,"connect":true,"customize":true,"dm":true,"extras":true,"files":true,)"
              R"("lists":true,"more":true,"people":true,"public":true,"reactions":true,"search":true,)"
              R"("topics":true,"usergroups":true}})");

    auto bare = settings_of(bj::parse(R"({"display_information":{"name":7},"features":"x"})"));
    EXPECT_EQ(bare.name, "7");
    EXPECT_EQ(bare.display_name, "");
    EXPECT_EQ(bare.description, "");
    ASSERT_EQ(bare.groups.size(), 16u);
    for (const auto& [id, on] : bare.groups) EXPECT_FALSE(on) << id;

    // A group is on only with all its scopes; "base" as found.
    auto m = fresh();
    m.as_object()["oauth_config"].as_object()["scopes"].as_object()["bot"] =
        bj::parse(R"(["files:read","files:write","remote_files:read","remote_files:write","chat:write.public",)"
                  R"("channels:join","channels:join",5])");
    auto some = settings_of(m);
    EXPECT_FALSE(some.groups.at("files"));
    EXPECT_TRUE(some.groups.at("public"));
    EXPECT_FALSE(some.groups.at("base"));
    EXPECT_TRUE(settings_of(bj::value()).groups.size() == 16);
}

TEST(ApplySettings, GroupsNarrowAndWidenTheManagedScopesOnly) {
    const auto files = parse_list(R"(["files:read","files:write","remote_files:read","remote_files:write",)"
                                  R"("remote_files:share"])");
    auto off = apply_settings(fresh(), edit_of(R"({"groups":{"files":false}})"));
    EXPECT_EQ(scopes(off), without(parse_list(kScopes), files));
    EXPECT_EQ(events(off), without(parse_list(kEvents), {"file_shared"}));
    // Everything else stays where it was.
    auto rest = off;
    rest.as_object()["oauth_config"] = *at(fresh(), {"oauth_config"});
    rest.as_object()["settings"] = *at(fresh(), {"settings"});
    EXPECT_EQ(json::write(rest), fresh_text("orvane"));

    // "base" cannot be switched off, and unknown ids do nothing.
    EXPECT_EQ(json::write(apply_settings(fresh(), edit_of(R"({"groups":{"base":false,"nope":false}})"))),
              fresh_text("orvane"));

    // Switched on again, the group's scopes come last in table order; hand-added ones stay in place.
    auto hand = off;
    auto& bot = hand.as_object()["oauth_config"].as_object()["scopes"].as_object()["bot"].as_array();
    bot.insert(bot.begin() + 2, "custom:scope");
    auto& ev = hand.as_object()["settings"].as_object()["event_subscriptions"].as_object()["bot_events"].as_array();
    ev.insert(ev.begin(), "custom_event");
    auto on = apply_settings(hand, edit_of(R"({"groups":{"files":true,"dm":false}})"));
    auto expected = without(parse_list(kScopes), files);
    expected.insert(expected.begin() + 2, "custom:scope");
    expected = without(expected, {"im:write", "mpim:write"});
    expected.insert(expected.end(), files.begin(), files.end());
    EXPECT_EQ(scopes(on), expected);
    auto expected_events = without(parse_list(kEvents), {"file_shared"});
    expected_events.insert(expected_events.begin(), "custom_event");
    expected_events.push_back("file_shared");
    EXPECT_EQ(events(on), expected_events);
    // The hand-added names survive narrowing too.
    auto narrowed = apply_settings(on, edit_of(R"({"groups":{"files":false}})"));
    EXPECT_EQ(scopes(narrowed)[2], "custom:scope");
    EXPECT_EQ(events(narrowed)[0], "custom_event");
}

TEST(ApplySettings, Texts) {
    struct Case {
        std::string edit;
        std::string display_information;
    } cases[] = {
        {R"({"name":"  x  "})",
         R"j({"name":"x","description":"Coding agent in your threads (orvane)","background_color":"#7a2e0e"})j"},
        {R"({"name":"   "})",
         R"j({"name":"","description":"Coding agent in your threads (orvane)","background_color":"#7a2e0e"})j"},
        {R"({"description":" \t "})", R"({"name":"orvane","background_color":"#7a2e0e"})"},
        {R"({"longDescription":" long ","backgroundColor":""})",
         R"j({"name":"orvane","description":"Coding agent in your threads (orvane)","long_description":"long"})j"},
        {R"({"name":null,"description":null})",
         R"j({"name":"orvane","description":"Coding agent in your threads (orvane)","background_color":"#7a2e0e"})j"},
    };
    for (const auto& c : cases) {
        auto m = apply_settings(fresh(), edit_of(c.edit));
        EXPECT_EQ(json::write(*at(m, {"display_information"})), c.display_information) << c.edit;
    }
    auto shown = apply_settings(fresh(), edit_of(R"({"displayName":" Helper "})"));
    EXPECT_EQ(text_or_json(at(shown, {"features", "bot_user", "display_name"})), "Helper");
    // The description's key was the middle one: the others keep their order.
    auto m = bj::parse(R"({"display_information":{"description":"d","name":"n","background_color":"#000000"}})");
    EXPECT_EQ(json::write(*at(apply_settings(m, edit_of(R"({"description":""})")), {"display_information"})),
              R"({"name":"n","background_color":"#000000"})");
}

TEST(ApplySettings, RepairsWhatItWritesInto) {
    // No bot user: one is made from the display name as given, else the name, else "orvane".
    struct Case {
        std::string manifest, edit, features;
    } cases[] = {
        {R"({})", R"({"displayName":" D ","name":"N"})",
         R"({"bot_user":{"display_name":"D","always_online":true},"app_home":{"messages_tab_enabled":true,)"
         R"("messages_tab_read_only_enabled":false}})"},
        {R"({"features":{"bot_user":null,"app_home":{"home_tab_enabled":true,"messages_tab_enabled":false}}})",
         R"({"name":" N "})",
         R"({"bot_user":{"display_name":" N ","always_online":true},"app_home":{"home_tab_enabled":true,)"
         R"("messages_tab_enabled":true,"messages_tab_read_only_enabled":false}})"},
        {R"("not a manifest")", R"({})",
         R"({"bot_user":{"display_name":"orvane","always_online":true},"app_home":{"messages_tab_enabled":true,)"
         R"("messages_tab_read_only_enabled":false}})"},
        {R"({"features":[1],"oauth_config":{"scopes":"x"}})", R"({})",
         R"({"bot_user":{"display_name":"orvane","always_online":true},"app_home":{"messages_tab_enabled":true,)"
         R"("messages_tab_read_only_enabled":false}})"},
    };
    for (const auto& c : cases) {
        auto m = apply_settings(bj::parse(c.manifest), edit_of(c.edit));
        EXPECT_EQ(json::write(*at(m, {"features"})), c.features) << c.manifest;
        // Only "base" is on in a manifest without scopes, and both lists are written.
        EXPECT_EQ(scopes(m).size(), GROUPS[0].scopes.size()) << c.manifest;
        EXPECT_EQ(events(m).size(), GROUPS[0].events.size()) << c.manifest;
    }
}

TEST(WithSocketMode, OffDropsTheSubscriptionsAndOnBringsBackThoseOfTheGroupsOn) {
    auto off = with_socket_mode(fresh(), false);
    EXPECT_EQ(json::write(*at(off, {"settings"})),
              R"({"interactivity":{"is_enabled":false},"org_deploy_enabled":false,"socket_mode_enabled":false,)"
              R"("token_rotation_enabled":false})");
    EXPECT_EQ(json::write(with_socket_mode(off, false)), json::write(off));

    // Files and reactions off, base's scopes missing, a hand-added event in front of the managed ones.
    auto m = apply_settings(fresh(), edit_of(R"({"groups":{"files":false,"reactions":false}})"));
    auto& bot = m.as_object()["oauth_config"].as_object()["scopes"].as_object()["bot"].as_array();
    bot.erase(bot.begin());  // "app_mentions:read": "base" now reads as off
    auto& ev = m.as_object()["settings"].as_object()["event_subscriptions"].as_object()["bot_events"].as_array();
    ev = bj::array{"channel_created", "custom_event", "app_mention"};
    auto on = with_socket_mode(m, true);
    EXPECT_EQ(json::write(*at(on, {"settings", "event_subscriptions", "bot_events"})),
              R"(["custom_event","app_mention","message.channels","message.groups","message.im","message.mpim",)"
              R"("member_joined_channel","channel_created"])");
    EXPECT_EQ(text_or_json(at(on, {"settings", "socket_mode_enabled"})), "true");
    // From off, the subscriptions come back at the end of the settings.
    auto back = with_socket_mode(off, true);
    EXPECT_EQ(events(back), parse_list(kEvents));
}

TEST(CreateAppUrl, EncodesTheCompactManifest) {
    const std::string url = create_app_url("orvane");
    const std::string prefix = "https://api.slack.com/apps?new_app=1&manifest_json=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string encoded = url.substr(prefix.size());
    EXPECT_TRUE(encoded.starts_with("%7B%22display_information%22%3A%7B%22name%22%3A%22orvane%22")) << encoded;
    for (std::string_view part :
         {"%22background_color%22%3A%22%237a2e0e%22", "Coding%20agent%20in%20your%20threads%20(orvane)"})
        EXPECT_NE(encoded.find(part), std::string::npos) << part;
    for (char c : encoded)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%-_.!~*'()", c)) << c;
    EXPECT_EQ(percent::decode(encoded), fresh_text("orvane"));
    EXPECT_NE(create_app_url("助手 +").find("%E5%8A%A9%E6%89%8B%20%2B"), std::string::npos);
}

TEST(SlackAppLinks, WithAndWithoutATeam) {
    auto none = slack_app_links("A1", std::nullopt);
    EXPECT_EQ(json::write(none.serialize()),
              R"({"settings":"https://api.slack.com/apps","install":"https://api.slack.com/apps",)"
              R"("appToken":"https://api.slack.com/apps","oauth":"https://api.slack.com/apps"})");
    auto links = slack_app_links("A1", "T9");
    EXPECT_EQ(links.settings, "https://app.slack.com/app-settings/T9/A1");
    EXPECT_EQ(links.install, links.settings + "/install-on-team");
    EXPECT_EQ(links.app_token, links.settings + "/socket-mode");
    EXPECT_EQ(links.oauth, links.settings + "/oauth");
}

TEST(SlackAppEdit, Reading) {
    auto full = edit_of(R"(["n","d",null,"l","#ffffff",{"files":false,"dm":true,"files":true}])");
    EXPECT_EQ(full.name, "n");
    EXPECT_EQ(full.display_name, "d");
    EXPECT_FALSE(full.description);
    EXPECT_EQ(full.long_description, "l");
    EXPECT_EQ(full.background_color, "#ffffff");
    EXPECT_EQ(full.groups, (std::map<std::string, bool>{{"dm", true}, {"files", true}}));
    auto some = edit_of(R"({"name":"x","other":[1,{}],"groups":null})");
    EXPECT_EQ(some.name, "x");
    EXPECT_FALSE(some.groups);

    struct Case {
        std::string text, error;
    } refused[] = {
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
        {R"({"name":3})", "invalid type: integer `3`, expected a string at line 1 column 9"},
        {R"({"groups":{"files":"no"}})", "invalid type: string \"no\", expected a boolean at line 1 column 23"},
        {R"(["n"])", "invalid length 1, expected struct SlackAppEdit with 6 elements at line 1 column 5"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
    };
    for (const auto& c : refused) EXPECT_EQ(error_of(read_edit(c.text)), c.error) << c.text;

    // Hostile requests: nesting past the reader's limit, even under a key that is passed over,
    // is refused, not followed; a huge text is taken as it is (lengths are the route's to judge).
    const std::string deep = R"({"other":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_TRUE(error_of(read_edit(deep)).starts_with("recursion limit exceeded")) << error_of(read_edit(deep));
    const std::string deep_groups = R"({"groups":{"files":)" + std::string(200, '{') + "}";
    EXPECT_FALSE(read_edit(deep_groups));
    const std::string huge(1 << 20, 'n');
    EXPECT_EQ(edit_of(R"({"name":")" + huge + R"("})").name, huge);
    EXPECT_FALSE(read_edit(R"({"groups":{"files":1e999}})"));
}

TEST(SlackAppsText, TextAndAt) {
    auto v = bj::parse(R"({"a":{"b":"s","n":1.5,"z":null,"o":{"k":[1]}},"t":true})");
    EXPECT_EQ(text_or_json(at(v, {"a", "b"})), "s");
    EXPECT_EQ(text_or_json(at(v, {"a", "n"})), "1.5");
    EXPECT_EQ(text_or_json(at(v, {"a", "z"})), "");
    EXPECT_EQ(text_or_json(at(v, {"a", "o"})), R"({"k":[1]})");
    EXPECT_EQ(text_or_json(at(v, {"t"})), "true");
    EXPECT_EQ(at(v, {"a", "b", "c"}), nullptr);
    EXPECT_EQ(at(v, {"x"}), nullptr);
    EXPECT_EQ(text_or_json(nullptr), "");
}

}  // namespace
}  // namespace orvane::chat::slack_apps
