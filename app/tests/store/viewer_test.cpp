#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::session_row;

class StoreViewer : public testing::StoreTest {};

TEST_F(StoreViewer, BindingsAnnounceBothSessionsOnceInByteOrder) {
    ok(s->set_binding("c", std::nullopt));
    EXPECT_TRUE(s.notices().empty());
    ok(s->set_binding("c", std::string("b")));
    ok(s->set_binding("c", std::string("b")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session b", "Session b"}));
    ok(s->set_binding("c", std::string("a")));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session a", "Session b"}));
    ok(s->set_binding("a-connect", std::string("z")));
    EXPECT_EQ(ok(s->list_bindings()), (std::map<std::string, std::string>{{"a-connect", "z"}, {"c", "a"}}));
    EXPECT_EQ(ok(s->binding("c")), "a");
    EXPECT_FALSE(ok(s->binding("none")));
}

TEST_F(StoreViewer, IdentitiesPinsDismissalsAndKeptChats) {
    ok(s->set_slack_identity("v", "U1", true));
    ok(s->set_slack_identity("v", "U1", true));
    ok(s->set_slack_identity("v", "U2", true));
    ok(s->set_slack_identity("v", "U2", false));
    EXPECT_EQ(ok(s->slack_identities("v")), (std::vector<std::string>{"U1"}));
    ok(s->set_pin("v", "s1", true));
    ok(s->set_pin("w", "s1", true));
    ok(s->set_pin("v", "s2", false));
    EXPECT_EQ(ok(s->pins("v")).size(), 1u);
    EXPECT_EQ(ok(s->pinned_sessions()), (std::set<std::string>{"s1"}));
    ok(s->dismiss("v", 3, 4));
    ok(s->dismiss("v", 3, 4));
    EXPECT_EQ(ok(s->dismissed("v")), (std::set<Store::EntryRef>{{3, 4}}));
    ok(s->keep_chat("v", 7));
    ok(s->keep_chat("w", 7));
    ok(s->keep_chat("w", 8));
    EXPECT_EQ(ok(s->kept_chats(std::nullopt)), (std::set<std::int64_t>{7, 8}));
    EXPECT_EQ(ok(s->kept_chats(std::string("v"))), (std::set<std::int64_t>{7}));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Identities v", "Identities v", "Identities v", "Identities v",
                                                     "Pins v", "Pins w", "Pins v", "ViewerRows v", "ViewerRows v",
                                                     "ViewerRows v", "ViewerRows w", "ViewerRows w"}));
}

TEST_F(StoreViewer, WidgetModelsAreToldOncePerModel) {
    auto untold = [&] {
        std::vector<std::string> out;
        for (auto& w : ok(s->untold_widget_models("s"))) out.push_back(w.path + "=" + w.model);
        return out;
    };
    ok(s->put_widget_state("s", "w/a.html", "{}", std::string("m1")));
    ok(s->put_widget_state("s", "w/b.html", "{}", std::nullopt));
    EXPECT_EQ(untold(), (std::vector<std::string>{"w/a.html=m1"}));
    ok(s->mark_widget_models_told("s", {{"w/a.html", "m1"}}));
    EXPECT_TRUE(untold().empty());
    ok(s->put_widget_state("s", "w/a.html", "{\"x\":1}", std::string("m1")));  // same model: stays told
    EXPECT_TRUE(untold().empty());
    ok(s->put_widget_state("s", "w/a.html", "{}", std::string("m2")));  // changed: told again later
    EXPECT_EQ(untold(), (std::vector<std::string>{"w/a.html=m2"}));
    ok(s->mark_widget_models_told("s", {{"w/a.html", "m1"}}));  // told an older model: stays untold
    EXPECT_EQ(untold(), (std::vector<std::string>{"w/a.html=m2"}));
    ok(s->put_widget_state("s", "w/a.html", "{}", std::nullopt));  // no model: never listed
    EXPECT_TRUE(untold().empty());
    EXPECT_EQ(ok(s->widget_state("s", "w/a.html")), "{}");
    EXPECT_FALSE(ok(s->widget_state("s", "nope")));
}

TEST_F(StoreViewer, WidgetLabelsAndThreads) {
    ok(s->insert_session(session_row("s")));
    auto t = ok(s->open_thread("slack:T", "C", "root", std::nullopt, std::nullopt)).id;
    ok(s->join_thread(t, "s", "c1"));
    NewMessage named(t, "1", AuthorKind::Agent, "s", "widget");
    named.attachments = {Attachment{"Board", "dir\\sub/board.html", 1, {}, {}, {}}};
    ok(s->insert_message(named));
    NewMessage unnamed(t, "2", AuthorKind::Agent, "s", "widget");
    unnamed.attachments = {Attachment{"", "a/b\\plain.html", 1, {}, {}, {}}};
    ok(s->insert_message(unnamed));
    ok(s->put_widget_state("s", "dir\\sub/board.html", "{}", std::string("m")));
    ok(s->put_widget_state("s", "a/b\\plain.html", "{}", std::string("m")));
    ok(s->put_widget_state("s", "nowhere", "{}", std::string("m")));
    auto w = ok(s->untold_widget_models("s"));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].label, "Board");
    EXPECT_EQ(w[0].thread, (std::pair<std::string, std::string>{"C", "root"}));
    EXPECT_EQ(w[1].label, "plain.html");  // after the later of "/" and "\"
    EXPECT_EQ(w[2].label, "nowhere");
    EXPECT_FALSE(w[2].thread);
}

}  // namespace
}  // namespace orvane::store
