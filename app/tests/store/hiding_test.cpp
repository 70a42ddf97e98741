#include <gtest/gtest.h>

#include "base/files.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::Opened;
using testing::TempDir;
using testing::session_row;

class StoreHiding : public testing::StoreTest {
protected:

    std::int64_t thread_of(const std::vector<std::string>& sessions, const std::string& surface = "slack:T",
                           std::optional<std::string> home = std::nullopt) {
        auto t = ok(s->open_thread_of(surface, "C", std::to_string(next_++), std::nullopt, std::nullopt, home));
        for (const auto& k : sessions) {
            if (!ok(s->get_session(k))) ok(s->insert_session(session_row(k)));
            ok(s->join_thread(t.id, k, "c1"));
        }
        ok(s->insert_message(NewMessage(t.id, "1", AuthorKind::Person, "u", "one")));
        ok(s->insert_message(NewMessage(t.id, "2", AuthorKind::Person, "u", "two")));
        s.notices();
        return t.id;
    }
    bool in_file(std::int64_t t) {
        return std::filesystem::exists(s->archive_dir() / "threads" / (std::to_string(t) + ".jsonl.zst"));
    }
    ThreadRow row(std::int64_t t) { return *ok(s->get_thread(t)); }

private:
    int next_ = 1;
};

TEST_F(StoreHiding, HidingMovesEntriesOutAndShowingByHandBringsThemBack) {
    auto t = thread_of({"a", "b"});
    ok(s->set_thread_hidden(t, true, "manual"));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + std::to_string(t) + " []"}));
    EXPECT_TRUE(in_file(t));
    EXPECT_EQ(row(t).hidden_by, "manual");
    ok(s->set_thread_hidden(t, false, "manual"));
    EXPECT_FALSE(in_file(t));
    EXPECT_TRUE(row(t).shown_at);
    EXPECT_FALSE(row(t).hidden_at);
    EXPECT_EQ(ok(s->entries_between(t, 1, 2)).size(), 2u);
    // Hidden again and shown by the station: the person's showing time stays.
    auto shown = row(t).shown_at;
    ok(s->set_thread_hidden(t, true, "auto"));
    ok(s->set_thread_hidden(t, false, "auto"));
    EXPECT_EQ(row(t).shown_at, shown);
    EXPECT_FALSE(row(t).hidden_by);
}

TEST_F(StoreHiding, ArchivingTheOnlySessionOfAChatHidesAndArchivesIt) {
    auto chat = thread_of({"a"}, "tovik", std::string("a"));
    ok(s->set_archived("a", true, "auto"));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + std::to_string(chat) + " []", "Session a"}));
    auto session = *ok(s->get_session("a"));
    EXPECT_EQ(row(chat).hidden_at, session.archived_at);
    EXPECT_EQ(row(chat).hidden_by, "auto");
    EXPECT_TRUE(in_file(chat));
    ok(s->set_archived("a", false, "manual"));
    EXPECT_FALSE(row(chat).hidden_at);
    EXPECT_FALSE(row(chat).shown_at);
    EXPECT_TRUE(ok(s->get_session("a"))->shown_at);
    EXPECT_FALSE(in_file(chat));
    EXPECT_EQ(ok(s->last_entry(chat)), 2);
}

TEST_F(StoreHiding, EntriesStayWhileAnUnarchivedSessionFollows) {
    auto t = thread_of({"a", "b"});
    ok(s->set_archived("a", true, "manual"));
    EXPECT_FALSE(in_file(t));
    ok(s->set_archived("b", true, "manual"));
    EXPECT_TRUE(in_file(t));
    // Nobody follows this one: the first settling archives it though it is not hidden.
    auto lonely = thread_of({});
    ok(s->set_thread_hidden(lonely, false, "auto"));
    EXPECT_TRUE(in_file(lonely));
    // A thread that does not exist is left alone.
    ok(s->set_thread_hidden(999, true, "manual"));
    EXPECT_FALSE(in_file(999));
}

TEST_F(StoreHiding, UnwritableArchiveLeavesEntriesButKeepsTheFlag) {
    auto t = thread_of({"a"});
    ok(files::create_dirs(s->archive_dir(), 0700));
    ok(files::write_in_place(s->archive_dir() / "threads", "in the way"));
    auto r = s->set_thread_hidden(t, true, "manual");
    EXPECT_FALSE(r);
    EXPECT_TRUE(row(t).hidden_at);
    EXPECT_EQ(ok(s->entries_between(t, 1, 2)).size(), 2u);
    EXPECT_TRUE(s.notices().empty());
}

// The marks alone leave the entries where they are and announce nothing; the settling moves them as
// the marks stand by then, so a message that showed the chat again in between keeps them in the table.
TEST_F(StoreHiding, MarksSettledLaterSettleAsTheThreadsAreThen) {
    auto chat = thread_of({"a"}, "tovik");
    ok(s->mark_thread_hidden(chat, true, "auto"));
    EXPECT_TRUE(row(chat).hidden_at);
    EXPECT_FALSE(in_file(chat));
    EXPECT_EQ(ok(s->entries_between(chat, 1, 2)).size(), 2u);
    EXPECT_TRUE(s.notices().empty());
    ok(s->insert_message(NewMessage(chat, "3", AuthorKind::Person, "u", "three")));
    EXPECT_FALSE(row(chat).hidden_at);
    ok(s->settle_threads({chat}));
    EXPECT_FALSE(in_file(chat));
    EXPECT_EQ(ok(s->entries_between(chat, 1, 3)).size(), 3u);

    auto followed = thread_of({"b"});
    EXPECT_EQ(ok(s->mark_archived("b", true, "auto")), std::vector<std::int64_t>{followed});
    EXPECT_TRUE(ok(s->get_session("b"))->archived_at);
    EXPECT_FALSE(in_file(followed));
    EXPECT_TRUE(s.notices().empty());
    ok(s->settle_threads({followed}));
    EXPECT_TRUE(in_file(followed));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Thread " + std::to_string(followed) + " []"}));
}

}  // namespace
}  // namespace orvane::store
