// The chats list: thread chats and session chats with their exact keys, which chats each archive
// state lists, titles, last messages, open cards, `mine`, pins, and the route's archive flag.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <functional>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin::views {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;

// The loop-only answers as a test sets them.
struct ChatSources final : Sources {
    std::shared_ptr<const config::Config> config() const override { return cfg; }
    bool has_chat(std::string_view connect) const override { return chats.contains(std::string(connect)); }
    std::optional<chat::Person> known_person(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<std::string> known_channel(std::string_view connect, std::string_view channel) const override {
        auto it = channels.find(std::string(connect) + "/" + std::string(channel));
        if (it == channels.end()) return std::nullopt;
        return it->second;
    }
    std::string process_state(std::string_view key) const override {
        asked.emplace(key);
        auto it = states.find(std::string(key));
        return it == states.end() ? "cold" : it->second;
    }
    std::optional<std::string> client_key(std::string_view key) const override {
        auto it = clients.find(std::string(key));
        if (it == clients.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> team_name(std::string_view connect) const override {
        auto it = teams.find(std::string(connect));
        if (it == teams.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<const config::Config> cfg = std::make_shared<config::Config>();
    std::set<std::string> chats;
    std::map<std::string, std::string> channels;  // "connect/channel"
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> clients;
    std::map<std::string, std::string> teams;
    // The sessions whose process state a build asked for.
    mutable std::set<std::string, std::less<>> asked;
};

class Chats : public ::testing::Test, protected testing::Loop {
protected:
    Chats() {
        AdminWiring parts;
        parts.store = store;
        parts.pool = &pool;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~Chats() override { pool.join(); }

    bj::array list(bool archived, std::string viewer = "a@x.test") {
        auto out = views::chats(api->workings().wiring, sources, {.email = viewer, .role = "member"}, archived);
        EXPECT_TRUE(out) << out.error().full();
        return out ? *out : bj::array();
    }
    // The ids of the listed chats, in order.
    std::vector<std::string> ids(bool archived) {
        std::vector<std::string> out;
        for (const auto& c : list(archived)) out.emplace_back(c.at("id").as_string());
        return out;
    }
    const bj::object* find(const bj::array& chats, std::string_view id) {
        for (const auto& c : chats)
            if (c.at("id").is_string() && c.at("id").get_string() == id) return &c.as_object();
        return nullptr;
    }

    void session(std::string key, std::string connect, std::optional<std::string> by = {},
                 std::optional<std::string> title = {}, std::int64_t active = 1) {
        auto row = testing::session_row(std::move(key), std::move(connect));
        row.created_by = std::move(by);
        row.title = std::move(title);
        row.last_active_at = active;
        ASSERT_TRUE(store->insert_session(row));
    }
    std::int64_t builtin(std::string ts, std::vector<std::string> sessions, std::optional<std::string> title = {},
                         std::optional<std::string> by = {}, std::optional<std::string> home = {}) {
        auto id = store->open_thread_of("tovik", "tovik", ts, title, by, home).value().id;
        for (const auto& s : sessions) EXPECT_TRUE(store->join_thread(id, s, "tovik"));
        return id;
    }
    std::int64_t slack(std::string channel, std::string ts, std::vector<std::string> sessions, std::string connect = "c1") {
        auto id = store->open_thread("slack:" + connect, channel, ts, std::nullopt, std::nullopt).value().id;
        for (const auto& s : sessions) EXPECT_TRUE(store->join_thread(id, s, connect));
        return id;
    }
    std::int64_t say(std::int64_t thread, std::string author, std::string text, std::int64_t at,
                     store::AuthorKind kind = store::AuthorKind::Person) {
        store::NewMessage m(thread, "m" + std::to_string(++said), kind, author, text);
        m.at = at;
        return store->insert_message(std::move(m)).value().n;
    }

    // A member's list as the chats route writes it.
    static std::string text_of(const MemberChats& member) {
        std::string text = "[";
        for (std::size_t r = 0; r < member.list->rows.size(); ++r) {
            if (r) text += ',';
            member.list->rows[r]->write(text, member.marks[r]);
        }
        return text + "]";
    }

    const std::vector<access::Viewer> viewers{{.email = "a@x.test", .role = "member"},
                                              {.email = "b@x.test", .role = "member"},
                                              {.email = "c@x.test", .role = "member"}};
    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<AdminApi> api;
    ChatSources sources;
    int said = 0;
};

TEST_F(Chats, ThreadAndSessionChatsAreExact) {
    session("s1", "tovik", "A@X.test", {}, 5);
    ASSERT_TRUE(store->set_session_model("s1", std::string("opus"), std::string("high")));
    session("c1:C1:2.0", "c1", {}, {}, 3);
    const auto t = builtin("1.0", {"s1"}, std::string("Plan"), std::string("b@x.test"));
    const auto n = say(t, "b@x.test", "  hello  ", 100);
    const auto s = slack("C1", "2.0", {"c1:C1:2.0"});
    say(s, "U7", "deploy please", 50);
    sources.chats = {"c1"};
    sources.channels["c1/C1"] = "general";
    sources.teams["c1"] = "Team";
    sources.states["s1"] = "warm";
    sources.clients["s1"] = "ck1";
    ASSERT_TRUE(store->set_pin("a@x.test", "c1:C1:2.0", true));
    const auto created = store->get_thread(t).value()->created_at;
    const auto pinned = store->pins("a@x.test").value().at("c1:C1:2.0");

    auto chats = list(false);
    ASSERT_EQ(chats.size(), 2u) << json::write(chats);
    const auto b = R"({"id":"b@x.test","name":"b@x.test","email":"b@x.test","via":"cloud"})";
    EXPECT_EQ(json::write(chats[0]),
              fmt::format(R"({{"id":"s1","session":"s1","thread":{},"title":"Plan",)"
                          R"("agents":[{{"key":"s1","runtime":"claude","model":"opus","effort":"high","process":"warm",)"
                          R"("pending":0,"lastTurn":null}}],)"
                          R"("last":{{"seq":{},"authorKind":"person","author":"b@x.test","authorName":"b@x.test",)"
                          R"("text":"hello","createdAt":100}},"unread":true,"mine":true,"lastActiveAt":{},)"
                          R"("connect":null,"origin":null,"creator":{},"people":[{}],)"
                          R"("archiveReminderDismissed":false,"clientKey":"ck1","pinned":null}})",
                          t, n, std::max<std::int64_t>(created, 100), b, b));
    EXPECT_EQ(json::write(chats[1]),
              fmt::format(R"({{"id":"c1:C1:2.0","session":"c1:C1:2.0","thread":null,"title":"deploy please",)"
                          R"("agents":[{{"key":"c1:C1:2.0","runtime":"claude","model":null,"effort":null,)"
                          R"("process":"cold","pending":0,"lastTurn":null}}],"last":null,"unread":false,"mine":false,)"
                          R"("lastActiveAt":3,"connect":"c1",)"
                          R"("origin":{{"teamName":"Team","channel":"C1","channelName":"general","threadTs":"2.0"}},)"
                          R"("people":[],"creator":null,"pinned":{}}})",
                          pinned));
}

TEST_F(Chats, ArchiveStatesDecideWhatIsListed) {
    // A thread whose sessions are all archived.
    session("gone", "tovik");
    builtin("1.0", {"gone"});
    ASSERT_TRUE(store->set_archived("gone", true, "manual"));
    // A hidden thread without a home, its session current and following no visible thread.
    session("quiet", "tovik");
    const auto hidden = builtin("2.0", {"quiet"});
    ASSERT_TRUE(store->set_thread_hidden(hidden, true, "manual"));

    EXPECT_EQ(ids(false), (std::vector<std::string>{"quiet"}));
    const auto current = list(false);
    EXPECT_EQ(current[0].at("title"), "（还没有消息）");
    EXPECT_EQ(current[0].at("thread"), nullptr);

    const auto archived = list(true);
    ASSERT_NE(find(archived, "quiet"), nullptr) << json::write(archived);
    const auto& note = find(archived, "quiet")->at("archived").as_object();
    EXPECT_EQ(json::write(note), fmt::format(R"({{"at":{},"by":"manual","alone":true}})",
                                             store->get_thread(hidden).value()->hidden_at.value()));
    EXPECT_EQ(find(archived, "quiet")->at("thread"), hidden);
    // The archived thread of the archived session, with the session's own note.
    ASSERT_NE(find(archived, "gone"), nullptr);
    EXPECT_EQ(find(archived, "gone")->at("archived").at("alone"), false);
    EXPECT_EQ(find(archived, "gone")->at("archived").at("by"), "manual");
    EXPECT_FALSE(find(archived, "gone")->contains("card"));
}

TEST_F(Chats, ThreadWithASlackSessionTakesItsConnectOriginAndTitle) {
    session("both", "c1");
    const auto t = builtin("1.0", {"both"});
    const auto s = slack("C9", "9.0", {"both"});
    say(s, "U1", "from slack", 10);
    sources.chats = {"c1"};
    sources.channels["c1/C9"] = "ops";

    const auto chats = list(false);
    ASSERT_EQ(chats.size(), 1u) << json::write(chats);
    EXPECT_EQ(chats[0].at("thread"), t);
    EXPECT_EQ(chats[0].at("connect"), "c1");
    EXPECT_EQ(json::write(chats[0].at("origin")),
              R"({"teamName":null,"channel":"C9","channelName":"ops","threadTs":"9.0"})");
    EXPECT_EQ(chats[0].at("title"), "from slack");

    // With a text of its own the built-in thread keeps its own title.
    say(t, "a@x.test", "own words", 20);
    EXPECT_EQ(list(false)[0].at("title"), "own words");
}

TEST_F(Chats, LastMessageText) {
    struct Case {
        std::string text;
        bool quotes;
        std::string shown;
    };
    const std::string long_text = std::string(240, 'x') + "字字字字字字字字字字";
    const Case cases[] = {
        {"   ", true, "引用了一条消息"},
        {"   ", false, ""},
        {" hi \n", true, "hi"},
        {long_text, false, long_text.substr(0, 200)},
        {std::string(190, 'y') + std::string(20, ' ') + "字", false, std::string(190, 'y') + std::string(10, ' ')},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto key = "k" + std::to_string(i);
        session(key, "tovik");
        const auto t = builtin(std::to_string(i++) + ".0", {key});
        store::NewMessage m(t, "q" + key, store::AuthorKind::Person, "a@x.test", c.text);
        if (c.quotes) m.quotes.push_back({.author = "b", .text = "quoted"});
        ASSERT_TRUE(store->insert_message(std::move(m)));
        const auto chats = list(false);
        ASSERT_NE(find(chats, key), nullptr);
        EXPECT_EQ(find(chats, key)->at("last").at("text"), bj::value(c.shown)) << key;
    }
    // 250 characters of three bytes each: the first 200 characters.
    session("wide", "tovik");
    std::string wide;
    for (int j = 0; j < 250; ++j) wide += "字";
    const auto t = builtin("w.0", {"wide"});
    say(t, "a@x.test", wide, 5);
    EXPECT_EQ(find(list(false), "wide")->at("last").at("text"), bj::value(wide.substr(0, 600)));
}

TEST_F(Chats, OpenCards) {
    auto options_card = [&](std::string key, std::string ts, bool dismiss) {
        session(key, "tovik");
        const auto t = builtin(ts, {key});
        say(t, "a@x.test", "first", 1);
        say(t, "a@x.test", "second", 2);
        say(t, "a@x.test", "third", 3);
        store::NewMessage m(t, "card" + key, store::AuthorKind::Agent, key, "pick one");
        m.options = bj::array{"yes", "no"};
        m.at = 4;
        const auto n = store->insert_message(std::move(m)).value().n;
        if (dismiss) {
            EXPECT_TRUE(store->dismiss("a@x.test", t, n));
        }
        return std::pair{t, n};
    };
    const auto [t1, n1] = options_card("open", "1.0", false);
    const auto [t2, n2] = options_card("dismissed", "2.0", true);
    session("other", "tovik");
    const auto t3 = builtin("3.0", {"other"});
    store::NewMessage m(t3, "cardx", store::AuthorKind::Agent, "other", "look");
    m.card = bj::object{{"type", "form"}};
    ASSERT_TRUE(store->insert_message(std::move(m)));

    const auto chats = list(false);
    auto keys = [](const bj::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    };
    const auto* open = find(chats, "open");
    ASSERT_NE(open, nullptr);
    const auto item_keys = keys(*open);
    // "decision" is set before "card", both after "clientKey"'s place and before "pinned".
    EXPECT_EQ(std::vector<std::string>(item_keys.end() - 3, item_keys.end()),
              (std::vector<std::string>{"decision", "card", "pinned"}));
    EXPECT_EQ(keys(open->at("decision")), (std::vector<std::string>{"seq", "before", "message", "options"}));
    EXPECT_EQ(keys(open->at("card")), (std::vector<std::string>{"seq", "card", "message", "before"}));
    EXPECT_EQ(open->at("card").at("seq"), n1);
    EXPECT_EQ(json::write(open->at("card").at("card")), R"({"type":"options","options":["yes","no"]})");
    EXPECT_EQ(json::write(open->at("decision").at("options")), R"(["yes","no"])");
    const auto& message = open->at("card").at("message").as_object();
    const auto message_keys = keys(message);
    EXPECT_EQ(std::vector<std::string>(message_keys.end() - 2, message_keys.end()),
              (std::vector<std::string>{"options", "card"}));
    const auto& before = open->at("card").at("before").as_array();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].at("text"), "second");
    EXPECT_EQ(before[1].at("text"), "third");
    EXPECT_EQ(open->at("decision").at("before"), open->at("card").at("before"));
    (void)t1;

    const auto* dismissed = find(chats, "dismissed");
    ASSERT_NE(dismissed, nullptr);
    EXPECT_EQ(keys(dismissed->at("decision")),
              (std::vector<std::string>{"seq", "dismissed", "message", "before", "options"}));
    EXPECT_EQ(dismissed->at("card").at("dismissed"), true);
    EXPECT_EQ(dismissed->at("card").at("seq"), n2);
    (void)t2;

    const auto* other = find(chats, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->contains("decision"));
    EXPECT_EQ(json::write(other->at("card").at("card")), R"({"type":"form"})");
    EXPECT_FALSE(other->at("card").at("message").as_object().contains("options"));

    // An archived chat carries neither.
    ASSERT_TRUE(store->set_thread_hidden(t1, true, "manual"));
    const auto archived = list(true);
    const auto* hidden = find(archived, "open");
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->contains("card"));
    EXPECT_FALSE(hidden->contains("decision"));
}

TEST_F(Chats, MineFollowsTheViewersIdentities) {
    // A speaker whose Slack user id the viewer claimed.
    session("other", "tovik");
    const auto t2 = builtin("2.0", {"other"});
    say(t2, "slack:c1:U7", "hi", 1);
    ASSERT_TRUE(store->set_slack_identity("a@x.test", "U7", true));
    // A session made by the viewer under another case.
    session("made", "tovik", "A@X.test");
    session("theirs", "tovik", "b@x.test");

    const auto chats = list(false);
    EXPECT_EQ(find(chats, "other")->at("mine"), true) << json::write(chats);
    EXPECT_EQ(find(chats, "made")->at("mine"), true);
    EXPECT_EQ(find(chats, "theirs")->at("mine"), false);
}

TEST_F(Chats, EmptyStoreAndPins) {
    EXPECT_EQ(json::write(list(false)), "[]");
    EXPECT_EQ(json::write(list(true)), "[]");
    session("pinned", "tovik", {}, {}, 2);
    session("plain", "tovik", {}, {}, 1);
    ASSERT_TRUE(store->set_pin("a@x.test", "pinned", true));
    const auto chats = list(false);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].as_object().rbegin()->key(), "pinned");
    EXPECT_EQ(chats[0].at("pinned"), store->pins("a@x.test").value().at("pinned"));
    EXPECT_EQ(chats[1].at("pinned"), nullptr);
    // Another viewer's pins are theirs.
    EXPECT_EQ(list(false, "b@x.test")[0].at("pinned"), nullptr);
}

// The lists of several members built as one read as each member's own list, every mark of the
// member's included (unread, mine, kept, a dismissed card, a pin); a build after a change takes the
// rows that did not change from the build before.
TEST_F(Chats, ListsBuiltAsOneReadAsEachMembersOwnList) {
    session("s1", "tovik", "a@x.test", {}, 5);
    const auto t1 = builtin("1.0", {"s1"}, std::string("Plan"), std::string("b@x.test"));
    say(t1, "b@x.test", "hello", 10);
    store::NewMessage card(t1, "card1", store::AuthorKind::Agent, "s1", "pick one");
    card.options = bj::array{"yes", "no"};
    card.at = 11;
    const auto n = store->insert_message(std::move(card)).value().n;
    ASSERT_TRUE(store->dismiss("a@x.test", t1, n));
    ASSERT_TRUE(store->set_read("c@x.test", t1, n));
    ASSERT_TRUE(store->keep_chat("b@x.test", t1));
    session("s2", "tovik", "b@x.test", std::string("Mine"), 3);
    ASSERT_TRUE(store->set_pin("b@x.test", "s2", true));
    session("s3", "tovik", {}, {}, 2);
    const auto t3 = builtin("3.0", {"s3"});
    say(t3, "slack:c1:U7", "hi", 1);
    ASSERT_TRUE(store->set_slack_identity("c@x.test", "U7", true));
    sources.states["s1"] = "warm";

    const auto built = current_chats(api->workings().wiring, sources, viewers);
    ASSERT_EQ(built.size(), viewers.size());
    std::set<std::string> texts;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        ASSERT_TRUE(built[i]) << built[i].error().full();
        EXPECT_EQ(text_of(**built[i]), json::write(list(false, viewers[i].email))) << viewers[i].email;
        EXPECT_EQ((*built[i])->list, (*built[0])->list) << "one list of rows for all";
        texts.insert(text_of(**built[i]));
    }
    EXPECT_EQ(texts.size(), viewers.size()) << "each member's marks differ";

    ASSERT_TRUE(store->set_title("s2", std::string("Renamed")));
    const auto before = (*built[0])->list;
    const auto again = current_chats(api->workings().wiring, sources, viewers, before);
    ASSERT_TRUE(again[1]);
    EXPECT_EQ(text_of(**again[1]), json::write(list(false, "b@x.test")));
    const auto& after = *(*again[1])->list;
    ASSERT_EQ(after.rows.size(), before->rows.size());
    for (const auto& row : after.rows)
        EXPECT_EQ(row == before->rows[before->last.at(row->id())], row->id() != "s2") << row->id();
}

// After each change, the lists built again only where the store's notices point read as each
// member's own list built whole, in order and with every mark of theirs; a change to one session
// builds that session's row alone.
TEST_F(Chats, ListsChangedWhereTheNoticesPointReadAsWholeLists) {
    session("s1", "tovik", "a@x.test", {}, 9);
    session("s2", "tovik", "b@x.test", std::string("Two"), 8);
    session("s3", "tovik", {}, {}, 7);
    session("s4", "tovik", {}, {}, 6);
    session("s5", "c1", {}, {}, 5);
    session("s6", "tovik", {}, {}, 4);
    const auto t1 = builtin("1.0", {"s1"}, std::string("Plan"), std::string("b@x.test"));
    say(t1, "b@x.test", "hello", 10);
    const auto t3 = builtin("3.0", {"s3", "s4"});
    say(t3, "c@x.test", "hi", 11);
    const auto slack_thread = slack("C1", "5.0", {"s5"});
    // A thread chat whose title and origin come from its last session's Slack thread.
    session("s8", "tovik", {}, {}, 3);
    session("s9", "tovik", {}, {}, 2);
    builtin("8.0", {"s8", "s9", "s5"});
    sources.chats.insert("c1");
    sources.channels["c1/C1"] = "general";

    std::vector<std::shared_ptr<const MemberChats>> known;
    for (auto& built : current_chats(api->workings().wiring, sources, viewers)) known.push_back(built.value());
    auto notices = store->changes().subscribe(io.get_executor());

    using C = store::Change;
    struct Case {
        std::string name;
        std::function<void()> change;
        // The sessions whose process state the build may ask for; none to leave it unchecked.
        std::optional<std::set<std::string, std::less<>>> asked;
    };
    const std::vector<Case> cases{
        {"a session's title", [&] { ASSERT_TRUE(store->set_title("s6", std::string("Six"))); }, {{"s6"}}},
        {"a message in a thread chat", [&] { say(t1, "b@x.test", "again", 12); }, {{"s1"}}},
        {"a read mark", [&] { ASSERT_TRUE(store->set_read("a@x.test", t1, 99)); }, {{}}},
        {"a pin", [&] { ASSERT_TRUE(store->set_pin("c@x.test", "s2", true)); }, {{}}},
        {"a new session", [&] { session("s7", "tovik", "c@x.test", {}, 20); }, {{"s7"}}},
        {"a session joining a thread chat", [&] { ASSERT_TRUE(store->join_thread(t3, "s7", "tovik")); }, {}},
        {"a first message in a Slack thread", [&] { say(slack_thread, "U1", "from slack", 13); }, {{"s5", "s8", "s9"}}},
        {"a session of a thread chat", [&] { ASSERT_TRUE(store->set_title("s9", std::string("Nine"))); }, {{"s5", "s8", "s9"}}},
        {"a session archived", [&] { ASSERT_TRUE(store->set_archived("s2", true, "manual")); }, {}},
        {"a thread chat hidden", [&] { ASSERT_TRUE(store->set_thread_hidden(t1, true, "manual")); }, {}},
        {"a thread chat's first session deleted", [&] { ASSERT_TRUE(store->delete_session("s3")); }, {}},
        {"a session's last activity", [&] {
             ASSERT_TRUE(store->update_session("UPDATE sessions SET last_active_at = 30 WHERE key = ?", {std::string("s4")}, "s4"));
         }, {}},
    };
    for (const auto& c : cases) {
        c.change();
        ChatChanges changes;
        while (auto got = notices->try_recv()) {
            ASSERT_TRUE(*got) << c.name;
            if (const auto* n = (*got)->as<C::Session>()) changes.sessions.insert(n->key);
            if (const auto* n = (*got)->as<C::SessionRemoved>()) changes.sessions.insert(n->key);
            if (const auto* n = (*got)->as<C::Thread>()) changes.threads.insert(n->id);
            if (const auto* n = (*got)->as<C::ThreadRemoved>()) changes.threads.insert(n->id);
            if (const auto* n = (*got)->as<C::Read>()) changes.viewers.insert(n->viewer);
            if (const auto* n = (*got)->as<C::Pins>()) changes.viewers.insert(n->viewer);
        }
        sources.asked.clear();
        const auto before = known.front()->list;
        const auto changed = changed_chats(api->workings().wiring, sources, viewers, known, before, changes);
        ASSERT_EQ(changed.size(), viewers.size());
        if (c.asked) {
            EXPECT_EQ(sources.asked, *c.asked) << c.name;
        }
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            ASSERT_TRUE(changed[i]) << c.name << ": " << changed[i].error().full();
            EXPECT_EQ(text_of(**changed[i]), json::write(list(false, viewers[i].email))) << c.name << ", " << viewers[i].email;
            EXPECT_EQ((*changed[i])->list, (*changed[0])->list) << c.name;
        }
        known.clear();
        for (const auto& m : changed) known.push_back(*m);
    }
}

TEST_F(Chats, RouteReadsArchivedOnlyAsOne) {
    session("now", "tovik");
    session("then", "tovik");
    ASSERT_TRUE(store->set_archived("then", true, "manual"));
    auto get = [&](std::string target) {
        handoff::Request r{http::verb::get, "/admin/api/chats" + target, 11};
        auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
        EXPECT_EQ(answer.status(), 200u) << answer.head.body();
        std::vector<std::string> out;
        const auto body = json::parse(answer.head.body()).value();
        for (const auto& c : body.as_array()) out.emplace_back(c.at("id").as_string());
        return out;
    };
    EXPECT_EQ(get(""), (std::vector<std::string>{"now"}));
    EXPECT_EQ(get("?archived=true"), (std::vector<std::string>{"now"}));
    EXPECT_EQ(get("?archived=01"), (std::vector<std::string>{"now"}));
    EXPECT_EQ(get("?archived=1"), (std::vector<std::string>{"then"}));
}

}  // namespace
}  // namespace orvane::admin::views
