#include <gtest/gtest.h>


#include "hub_fixture.hpp"

namespace orvane::hub {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace hub_create_test {

using orvane::testing::ok;

TEST(SessionKeys, FormsAndDirectories) {
    EXPECT_EQ(session_key("c1", "C123", "1700000000.000100"), "c1:C123:1700000000.000100");
    // The prefix, then exactly `n` characters of `alphabet`.
    auto shaped = [](std::string_view s, std::string_view prefix, std::size_t n, std::string_view alphabet) {
        return s.starts_with(prefix) && s.size() == prefix.size() + n &&
               s.substr(prefix.size()).find_first_not_of(alphabet) == std::string_view::npos;
    };
    const std::string_view hex = "0123456789abcdef";
    const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto a = ok(new_single_session_key("c1")), b = ok(new_single_session_key("c1"));
    EXPECT_TRUE(shaped(a, "c1:s-", 8, hex)) << a;
    EXPECT_NE(a, b);
    auto k = ok(new_station_session_key());
    EXPECT_TRUE(shaped(k, "tovik:c-", 10, hex)) << k;
    auto t = ok(new_session_token());
    EXPECT_TRUE(shaped(t, "", 32, url)) << t;

    const std::filesystem::path data = "/d";
    chat::ThreadRef thread{"C123", "1700000000.000100"};
    struct Case {
        std::string connect, key;
        const chat::ThreadRef* thread;
        std::filesystem::path expect;
    };
    const std::vector<Case> cases = {
        {"c1", "c1:C123:1700000000.000100", &thread, "/d/sessions/c1/C123-1700000000-000100/workspace"},
        {"c1", "c1:s-0a1b2c3d", nullptr, "/d/sessions/c1/s-0a1b2c3d/workspace"},
        {"tovik", "tovik:c-0123456789", nullptr, "/d/sessions/tovik/c-0123456789/workspace"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_workspace(data, c.connect, c.key, c.thread), c.expect) << c.key;
}

TEST(SessionKeys, AClientKeyAnswersForTenMinutes) {
    EXPECT_TRUE(client_key_counts(1'000, 1'000 + 599'999));
    EXPECT_FALSE(client_key_counts(1'000, 1'000 + 600'001));
}

class Creation : public orvane::testing::HubFixture {};

TEST_F(Creation, NewSessionRefusals) {
    config->profiles = {orvane::testing::test_profile("p1", "First", RuntimeKind::claude, {"m1"}),
                        orvane::testing::test_profile("x1", "Codex", RuntimeKind::codex, {"gpt"})};
    struct Case {
        NewSessionRequest request;
        std::string error;
    };
    auto req = [](RuntimeKind runtime, std::optional<std::string> profile, std::optional<std::string> model,
                  std::optional<std::string> effort) {
        NewSessionRequest r;
        r.runtime = runtime;
        r.profile = std::move(profile);
        r.model = std::move(model);
        r.effort = std::move(effort);
        return r;
    };
    const std::vector<Case> cases = {
        {req(RuntimeKind::claude, "x1", std::nullopt, std::nullopt), "no claude profile x1"},
        {req(RuntimeKind::claude, "p1", "m2", std::nullopt), "「First」没有启用 m2"},
        {req(RuntimeKind::claude, std::nullopt, "m2", std::nullopt),
         "no profile has m2 enabled; enable it on a profile first"},
        {req(RuntimeKind::claude, std::nullopt, std::nullopt, "HIGH"), "effort must be one of "},
    };
    for (const auto& c : cases) {
        auto made = hub->new_session(c.request);
        ASSERT_FALSE(made) << c.error;
        EXPECT_TRUE(made.error().full().starts_with(c.error)) << made.error().full();
    }
    config->profiles.pop_back();
    auto none = hub->new_session(req(RuntimeKind::codex, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "no codex profile configured");
    EXPECT_TRUE(ok(store->list_sessions()).empty());
}

TEST_F(Creation, NewSessionMakesItsRowDirectoriesAndHomeChat) {
    config->profiles[1].model = "m-default";
    NewSessionRequest r;
    r.profile = "p2";
    r.effort = "";
    r.title = "  Plans ";
    r.created_by = "u-1";
    r.client_key = "  ck-1 ";
    auto [key, chat] = ok(hub->new_session(r));
    auto row = ok(store->get_session(key));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->connect, "tovik");
    EXPECT_EQ(row->scope, store::SessionScope::All);
    EXPECT_EQ(row->profile, "p2");
    EXPECT_TRUE(row->profile_pinned);
    EXPECT_EQ(row->model, "m-default");
    EXPECT_EQ(row->effort, std::nullopt);
    EXPECT_EQ(row->title, "Plans");
    EXPECT_EQ(row->token.size(), 32u);
    EXPECT_TRUE(std::filesystem::is_directory(row->workspace));
    EXPECT_TRUE(std::filesystem::is_directory(config->data_dir / "repos"));
    EXPECT_EQ(chat.home, key);
    EXPECT_EQ(chat.title, "Plans");
    EXPECT_EQ(chat.surface, "tovik");
    EXPECT_EQ(hub->client_key(key), "ck-1");
    EXPECT_EQ(hub->client_key("tovik:c-none"), std::nullopt);
}

TEST_F(Creation, AConnectsBoundProfileIsPinnedOnlyWhenItEnablesTheBoundModel) {
    config->profiles = {orvane::testing::test_profile("p1", "First", RuntimeKind::claude, {"m1"}),
                        orvane::testing::test_profile("p2", "Second", RuntimeKind::claude, {"m2"})};
    auto& c = config->connects[0];
    c.bind.profile = "p1";
    struct Case {
        std::optional<std::string> model;
        std::string profile;
        bool pinned;
    };
    const std::vector<Case> cases = {{std::nullopt, "p1", true}, {"m1", "p1", true}, {"m2", "p2", false}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        c.bind.model = cases[i].model;
        const auto key = session_key("c1", "C1", std::to_string(i) + ".0");
        ok(hub->create_session(*config, key, c, false, chat::ThreadRef{"C1", std::to_string(i) + ".0"}, std::nullopt,
                                 "slack:c1:U1"));
        auto row = ok(store->get_session(key));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->profile, cases[i].profile) << i;
        EXPECT_EQ(row->profile_pinned, cases[i].pinned) << i;
        EXPECT_EQ(row->model, cases[i].model) << i;
        EXPECT_EQ(row->scope, store::SessionScope::Thread);
        EXPECT_EQ(row->created_by, "slack:c1:U1");
    }
}

TEST_F(Creation, BindSingleRefusalsAndRebinding) {
    auto& c = config->connects[0];
    auto multi = hub->bind_single("c1", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().full(), "connect c1 is not single-session");
    EXPECT_EQ(hub->bind_single("c9", std::nullopt, std::nullopt, std::nullopt).error().full(), "unknown connect c9");
    c.mode = ConnectMode::single_session;
    auto key = ok(hub->bind_single("c1", std::nullopt, " ", "u-1"));
    EXPECT_EQ(ok(store->binding("c1")), key);
    auto row = ok(store->get_session(key));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->scope, store::SessionScope::All);
    EXPECT_EQ(row->title, std::nullopt);
    EXPECT_EQ(hub->bind_single("c1", "c1:s-00000000", std::nullopt, std::nullopt).error().full(),
              "unknown session c1:s-00000000");
    c.bind.runtime = RuntimeKind::codex;
    EXPECT_EQ(hub->bind_single("c1", key, std::nullopt, std::nullopt).error().full(),
              "session " + key + " runs claude, the connect runs codex");
}

TEST_F(Creation, AddToThreadOnlyInTheBuiltInChat) {
    auto [key, chat] = ok(hub->new_session(NewSessionRequest{}));
    auto slack_thread = ok(store->open_thread("slack:T1", "C1", "1.0", std::nullopt, std::nullopt)).id;
    EXPECT_EQ(hub->add_to_thread(slack_thread, key).error().full(), "no orvane chat " + std::to_string(slack_thread));
    EXPECT_EQ(hub->add_to_thread(chat.id, "tovik:c-none").error().full(), "unknown session tovik:c-none");
    auto other = ok(hub->open_chat(key, "u-1", std::nullopt));
    auto [second, ignored] = ok(hub->new_session(NewSessionRequest{}));
    ok(hub->add_to_thread(other.id, second));
    EXPECT_EQ(ok(store->thread_sessions(other.id)).size(), 2u);
}

}  // namespace hub_create_test
}  // namespace orvane::hub
