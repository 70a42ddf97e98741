// The row builders: persons, authors' names, declared endings, previews, entries, threads and
// sessions as admin clients see them.
#include <gtest/gtest.h>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "access.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "error_of.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin::views {
namespace {

namespace bj = boost::json;

// The loop-only answers as a test sets them; records which persons were asked for.
struct FakeSources final : Sources {
    std::shared_ptr<const config::Config> config() const override { return cfg; }
    bool has_chat(std::string_view connect) const override { return chats.contains(std::string(connect)); }
    std::optional<chat::Person> known_person(std::string_view connect, std::string_view user) const override {
        asked.emplace_back(connect, user);
        auto it = persons.find(std::string(connect) + "/" + std::string(user));
        if (it == persons.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> known_channel(std::string_view connect, std::string_view channel) const override {
        auto it = channels.find(std::string(connect) + "/" + std::string(channel));
        if (it == channels.end()) return std::nullopt;
        return it->second;
    }
    std::string process_state(std::string_view key) const override {
        auto it = states.find(std::string(key));
        return it == states.end() ? "cold" : it->second;
    }

    std::shared_ptr<const config::Config> cfg = std::make_shared<config::Config>();
    std::set<std::string> chats;
    std::map<std::string, chat::Person> persons;  // "connect/user"
    std::map<std::string, std::string> channels;  // "connect/channel"
    std::map<std::string, std::string> states;
    mutable std::vector<std::pair<std::string, std::string>> asked;
};

class Rows : public ::testing::Test, protected testing::Loop {
protected:
    Rows() {
        AdminWiring parts;
        parts.store = store;
        parts.names = names;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }

    std::string person(std::optional<std::string> id) { return json::write(person_json(api->workings().wiring, sources, id)); }

    std::int64_t thread(std::string surface, std::string channel, std::optional<std::string> title = {}) {
        return store->open_thread(surface, channel, "1.0", title, std::nullopt).value().id;
    }

    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<access::MemberNames> names = std::make_shared<access::MemberNames>();
    std::shared_ptr<AdminApi> api;
    FakeSources sources;
};

TEST_F(Rows, PersonsByTheirIdsForm) {
    names->names["a@x.test"] = "Ann";
    EXPECT_EQ(person("slack:c1:U1"), R"({"id":"slack:c1:U1","name":"U1","email":null,"via":"slack"})");
    EXPECT_EQ(person("slack::U1"), R"({"id":"slack::U1","name":"slack::U1","email":"slack::U1","via":"cloud"})");
    EXPECT_EQ(person("slack:c1:"), R"({"id":"slack:c1:","name":"slack:c1:","email":"slack:c1:","via":"cloud"})");
    EXPECT_EQ(person("local"), R"({"id":"local","name":"本机管理页","email":null,"via":"local"})");
    EXPECT_EQ(person("a@x.test"), R"({"id":"a@x.test","name":"Ann","email":"a@x.test","via":"cloud"})");
    EXPECT_EQ(person(std::nullopt), "null");
    EXPECT_TRUE(sources.asked.empty());

    sources.chats.insert("c1");
    sources.persons["c1/U1:x"] = {.name = "Uma", .email = "u@x.test"};
    sources.persons["c1/U2"] = {.name = "", .email = ""};
    EXPECT_EQ(person("slack:c1:U1:x"), R"({"id":"slack:c1:U1:x","name":"Uma","email":"u@x.test","via":"slack"})");
    EXPECT_EQ(person("slack:c1:U2"), R"({"id":"slack:c1:U2","name":"U2","email":null,"via":"slack"})");
    ASSERT_EQ(sources.asked.size(), 2u);
    EXPECT_EQ(sources.asked[0].second, "U1:x");
}

TEST_F(Rows, PeopleAreOnePerAddressElsePerId) {
    sources.chats.insert("c1");
    sources.persons["c1/U1"] = {.name = "One", .email = "s@x.test"};
    sources.persons["c1/U2"] = {.name = "Two", .email = "s@x.test"};
    auto people = people_json(api->workings().wiring, sources,
                              {"a@x.test", "a@x.test", "local", "local", "slack:c1:U1", "slack:c1:U2", "slack:c1:U3",
                               "slack:c1:U4"});
    std::vector<std::string> ids;
    for (const auto& p : people) ids.emplace_back(p.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"a@x.test", "local", "slack:c1:U1", "slack:c1:U3", "slack:c1:U4"}));
}

TEST(PutDeclared, WritesTheLegacyWordInPlaceAndTheCurrentOneAfter) {
    struct Case {
        std::optional<std::string> declared;
        std::string expect;
    };
    for (const auto& c : {Case{"need_help", R"({"declared":"block","at":1,"ending":"need_help"})"},
                          Case{"need_decision", R"({"declared":"block","at":1,"ending":"need_help"})"},
                          Case{"final", R"({"declared":"final","at":1,"ending":"all_done"})"},
                          Case{"wait_for", R"({"declared":"wait_for","at":1,"ending":"wait_for"})"},
                          Case{std::nullopt, R"({"declared":null,"at":1})"}}) {
        bj::object o{{"declared", nullptr}, {"at", 1}};
        put_declared(o, c.declared);
        EXPECT_EQ(json::write(o), c.expect) << c.declared.value_or("none");
    }
}

TEST(ChatPreview, TakesTheFirstRuleThatGivesText) {
    store::ThreadRow tovik{.surface = "tovik", .channel = "D1"};
    store::ThreadRow slack{.surface = "slack:c1", .channel = "D0123"};
    store::ThreadRow titled{.surface = "tovik", .title = "  Fix CI ", .auto_title = "auto"};
    store::ThreadRow auto_titled{.surface = "tovik", .title = "  ", .auto_title = " auto "};
    using T = std::optional<std::string_view>;
    EXPECT_EQ(chat_preview(tovik, T("<@U12AB>  \nfix   the build\nmore"), T()), "fix the build");
    EXPECT_EQ(chat_preview(tovik, T("<@u1> hi"), T()), "<@u1> hi");
    EXPECT_EQ(chat_preview(tovik, T("<@> a <@A1 b"), T()), "<@> a <@A1 b");
    EXPECT_EQ(chat_preview(tovik, T(" \n\t\n"), T(" general ")), "#general");
    EXPECT_EQ(chat_preview(slack, T("<@U1>"), T()), "私信");
    EXPECT_EQ(chat_preview(tovik, T(), T()), "（还没有消息）");
    EXPECT_EQ(chat_preview(titled, T("text"), T("c")), "Fix CI");
    EXPECT_EQ(chat_preview(auto_titled, T("text"), T("c")), "auto");
}

TEST_F(Rows, NamesAuthorsByKindAndThread) {
    auto cfg = std::make_shared<config::Config>();
    config::Connect bot;
    bot.id = "c1";
    bot.bot_name = "Helper";
    cfg->connects.push_back(bot);
    sources.cfg = cfg;

    auto titled = testing::session_row("gone", "c9");
    titled.title = "Old work";
    ASSERT_TRUE(store->insert_session(titled));
    ASSERT_TRUE(store->insert_session(testing::session_row("untitled", "c9")));
    ASSERT_TRUE(store->insert_session(testing::session_row("helper", "tovik")));
    const auto chat = thread("tovik", "tovik");
    ASSERT_TRUE(store->join_thread(chat, "helper", "c1"));
    const auto slack = thread("slack:c1", "C1");
    sources.chats.insert("c1");
    sources.persons["c1/U7"] = {.name = "Ulla", .email = ""};
    names->names["b@x.test"] = "Bea";

    auto in_chat = thread_names(api->workings().wiring, sources, chat);
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Agent, "gone"), "Old work");
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Agent, "untitled"), std::nullopt);
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Agent, "helper"), "Helper");
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Agent, "nobody"), std::nullopt);
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Tovik, "tovik"), "orvane");
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Person, "local"), "管理员");
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Person, "b@x.test"), "Bea");
    EXPECT_EQ(author_name(in_chat, store::AuthorKind::Person, "c@x.test"), "c@x.test");

    // The slack thread has no member session: no chat surface, so no names of people.
    auto in_slack = thread_names(api->workings().wiring, sources, slack);
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Person, "local"), std::nullopt);
    ASSERT_TRUE(store->join_thread(slack, "gone", "c1"));
    in_slack = thread_names(api->workings().wiring, sources, slack);
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Person, "local"), std::nullopt);
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Person, "U7"), "Ulla");
    // Through its membership the session's connect is c1, which is configured.
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Agent, "gone"), "Helper");

    // A name found, or missing, is looked up once.
    sources.asked.clear();
    sources.persons["c1/U7"].name = "Changed";
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Person, "U7"), "Ulla");
    EXPECT_EQ(author_name(in_slack, store::AuthorKind::Person, "local"), std::nullopt);
    EXPECT_TRUE(sources.asked.empty());
}

TEST_F(Rows, EntriesCarryTheirAuthorEndingAndCard) {
    auto names = thread_names(api->workings().wiring, sources, thread("tovik", "tovik"));
    store::EntryRow options{.thread = 1, .n = 1, .ts = "1.1", .author_kind = store::AuthorKind::Agent,
                            .author = "k", .text = "pick", .options = bj::array{bj::object{{"label", "A"}}}, .at = 5};
    EXPECT_EQ(json::write(entry_json(options, names)),
              R"({"thread":1,"n":1,"kind":"message","target":null,"ts":"1.1","authorKind":"agent","author":"k",)"
              R"("text":"pick","attachments":[],"quotes":[],"declared":null,"options":[{"label":"A"}],"at":5,)"
              R"("authorName":null,"card":{"type":"options","options":[{"label":"A"}]}})");

    store::EntryRow edit{.thread = 1, .n = 2, .kind = store::EntryKind::Edit, .target = 1,
                         .author_kind = store::AuthorKind::Tovik, .author = "tovik", .text = "ok",
                         .declared = "need_decision", .card = bj::object{{"type", "x"}}, .at = 6};
    EXPECT_EQ(json::write(entry_json(edit, names)),
              R"({"thread":1,"n":2,"kind":"edit","target":1,"ts":null,"authorKind":"tovik","author":"tovik",)"
              R"("text":"ok","attachments":[],"quotes":[],"declared":"block","card":{"type":"x"},"at":6,)"
              R"("authorName":"orvane","ending":"need_help"})");
}

TEST_F(Rows, ThreadsOfTheBuiltInChatHaveNoChannelName) {
    ASSERT_TRUE(store->insert_session(testing::session_row("s1", "c1")));
    const auto id = thread("tovik", "C1");
    ASSERT_TRUE(store->join_thread(id, "s1", "c1"));
    sources.chats.insert("c1");
    sources.channels["c1/C1"] = "general";
    auto listing = store->list_threads("a@x.test", std::nullopt, id).value().at(0);
    auto o = thread_json(api->workings().wiring, sources, listing);
    EXPECT_TRUE(o.at("channelName").is_null());
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    const std::vector<std::string> tail{"sessions", "last",      "lastMessage", "read",   "unread",
                                        "people",   "firstText", "channelName", "creator"};
    ASSERT_GE(keys.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(keys.end() - tail.size(), keys.end()), tail);

    listing.thread.surface = "slack:c1";
    EXPECT_EQ(thread_json(api->workings().wiring, sources, listing).at("channelName"), "general");
}

TEST_F(Rows, SessionsWithoutTurnsAndUnknownOnes) {
    auto row = testing::session_row("k1");
    row.created_by = "local";
    ASSERT_TRUE(store->insert_session(row));
    auto maps = session_maps(api->workings().wiring, std::nullopt).value();
    auto o = session_json(api->workings().wiring, sources, "k1", maps).value();
    EXPECT_EQ(o.at("boundTo"), bj::array());
    EXPECT_EQ(o.at("process"), "cold");
    EXPECT_EQ(o.at("turns"), 0);
    EXPECT_EQ(o.at("pending"), 0);
    EXPECT_TRUE(o.at("firstText").is_null());
    EXPECT_TRUE(o.at("lastTurn").is_null());
    EXPECT_EQ(o.at("creator").at("name"), "本机管理页");
    EXPECT_EQ(o.at("participants"), bj::array());
    EXPECT_FALSE(o.contains("watch"));
    EXPECT_FALSE(o.contains("token"));

    ASSERT_TRUE(store->set_binding("c1", std::string("k1")));
    sources.states["k1"] = "warm";
    const auto& wiring = api->workings().wiring;
    o = session_json(wiring, sources, "k1", session_maps(wiring, std::string("k1")).value()).value();
    EXPECT_EQ(o.at("boundTo"), (bj::array{"c1"}));
    EXPECT_EQ(o.at("process"), "warm");

    auto unknown = session_json(api->workings().wiring, sources, "nope", maps);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(status_of(unknown.error()), 404);
    EXPECT_EQ(unknown.error().message(), "unknown session nope");
}

TEST_F(Rows, AListLeavesOutASessionGoneBeforeItsOwnRead) {
    ASSERT_TRUE(store->insert_session(testing::session_row("k1")));
    auto archived = testing::session_row("k2", "c2");
    ASSERT_TRUE(store->insert_session(archived));
    ASSERT_TRUE(store->set_archived("k2", true, "manual"));
    ASSERT_TRUE(store->insert_session(testing::session_row("k3")));
    auto maps = session_maps(api->workings().wiring, std::nullopt).value();
    auto rows = store->list_sessions().value();
    ASSERT_TRUE(store->delete_session("k3"));

    auto keys = [&](const std::optional<std::string>& connect, bool archived_only) {
        std::vector<std::string> out;
        auto list = write_sessions(api->workings().wiring, sources, rows, maps, connect, archived_only);
        EXPECT_TRUE(list);
        const auto parsed = json::parse(list.value_or("[]")).value();
        for (const auto& s : parsed.as_array()) out.emplace_back(s.at("key").as_string());
        return out;
    };
    EXPECT_EQ(keys(std::nullopt, false), std::vector<std::string>{"k1"});
    EXPECT_EQ(keys(std::nullopt, true), std::vector<std::string>{"k2"});
    EXPECT_EQ(keys(std::string("c2"), false), std::vector<std::string>{});
    EXPECT_EQ(keys(std::string("nobody"), false), std::vector<std::string>{});
}

TEST_F(Rows, ARecordedBuildAsksOnceAndThenAnswersAsTheLoopWould) {
    ASSERT_TRUE(store->insert_session(testing::session_row("s1", "c1")));
    const auto id = thread("slack:c1", "C1");
    ASSERT_TRUE(store->join_thread(id, "s1", "c1"));
    store::NewMessage said(id, "1.1", store::AuthorKind::Person, "U7", "hello");
    ASSERT_TRUE(store->insert_message(said));
    sources.chats.insert("c1");
    sources.persons["c1/U7"] = {.name = "Ulla", .email = "u@x.test"};
    sources.channels["c1/C1"] = "general";
    const auto listing = store->list_threads("a@x.test", std::nullopt, id).value().at(0);

    Recorded recorded(sources.cfg, {"c1"});
    const auto first = json::write(thread_json(api->workings().wiring, recorded, listing));
    EXPECT_TRUE(recorded.missed());
    recorded.resolve(sources);
    const auto second = json::write(thread_json(api->workings().wiring, recorded, listing));
    EXPECT_NE(first, second);
    EXPECT_EQ(second, json::write(thread_json(api->workings().wiring, sources, listing)));
    EXPECT_NE(second.find(R"("channelName":"general")"), std::string::npos) << second;
}

TEST_F(Rows, SessionsAnsweredAheadInStepsAreAnsweredAndTheOthersNotedAsMissed) {
    sources.states = {{"a", "warm"}, {"b", "running"}, {"c", "warm"}};
    Recorded recorded(sources.cfg, {});
    recorded.expect_sessions({"c", "a", "b", "a"});
    EXPECT_TRUE(recorded.answer_sessions(sources, 2)) << "one of three left";
    EXPECT_EQ(recorded.process_state("a"), "warm");
    EXPECT_EQ(recorded.process_state("b"), "running");
    EXPECT_FALSE(recorded.missed());
    EXPECT_EQ(recorded.process_state("c"), "cold") << "not answered yet";
    EXPECT_TRUE(recorded.missed());

    // Answered later, the step's answer stands; the resolve reads the noted question too.
    EXPECT_FALSE(recorded.answer_sessions(sources, 2));
    EXPECT_FALSE(recorded.answer_sessions(sources, 2)) << "nothing left to answer";
    recorded.resolve(sources);
    EXPECT_EQ(recorded.process_state("c"), "warm");
    EXPECT_EQ(recorded.process_state("zz"), "cold");
    EXPECT_FALSE(recorded.missed()) << "nothing is missed once resolved";
}

}  // namespace
}  // namespace orvane::admin::views
