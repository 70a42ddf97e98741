#include "hub/titles.hpp"

#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace orvane::hub::titles_test {
namespace {

using orvane::testing::ok;

TEST(CleanTitle, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string a29(29, 'a');
    const std::vector<Case> cases = {
        {"  Fix   the\tlogin\n\npage  ", "Fix the login page"},
        {"Release notes...", "Release notes"},
        {"部署完成。。", "部署完成"},
        {"Mixed.。.", "Mixed"},
        {"Done. .", "Done."},                     // a blank keeps the first full stop
        {"Ship 1.2.3 today", "Ship 1.2.3 today"},  // a version number stays whole
        {" \t\n ", ""},
        {" ..。。 ", ""},
        {std::string(40, 'x'), std::string(30, 'x')},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
         "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
        {a29 + " tail", a29},  // the cut leaves a blank at the end: it goes too
        {"\u00a0no-break\u3000space\u00a0", "no-break space"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

class Titles : public orvane::testing::HubFixture {
protected:
    std::optional<std::string> auto_title(std::int64_t t) { return ok(store->auto_title(t)).title; }
    std::int64_t changes(std::int64_t t) { return ok(store->auto_title(t)).changes; }
    void people_talk(std::int64_t t, int messages) {
        for (int i = 0; i < messages; ++i) person_says(t, "more " + std::to_string(i));
    }
};

TEST_F(Titles, RulesAnswerTheAgent) {
    auto t = thread("1.0");
    // A title of nothing but blanks changes nothing and says nothing.
    EXPECT_EQ(ok(hub->name_chat(t, "   ")), "");
    EXPECT_EQ(auto_title(t), std::nullopt);
    // The first title is applied at once, even while someone reads the chat.
    ok(store->set_read("me", t, 0));
    EXPECT_EQ(ok(hub->name_chat(t, "Login bug.")), " Titled the chat \"Login bug\".");
    EXPECT_EQ(auto_title(t), "Login bug");
    EXPECT_EQ(changes(t), 0);
    // The same title again: no note.
    EXPECT_EQ(ok(hub->name_chat(t, "Login  bug")), "");
    // A second proposal with nothing new said.
    EXPECT_EQ(ok(hub->name_chat(t, "Other")),
              " Title not changed: people have said too little since it was given; change it only when it no "
              "longer says what the chat is about.");
    EXPECT_EQ(auto_title(t), "Login bug");
    EXPECT_EQ(ok(hub->name_chat(999, "Ghost")), " Title not changed: the chat is gone.");
}

TEST_F(Titles, ReplacementsNeedTalkOrARunningJobAndStopAtTwo) {
    add("c1:C1:2.0");
    auto t = thread("2.0", "c1:C1:2.0");
    ok(hub->name_chat(t, "First"));
    // Four messages are not enough; five are.
    people_talk(t, 4);
    EXPECT_TRUE(ok(hub->name_chat(t, "Second")).starts_with(" Title not changed: people have said too little"));
    people_talk(t, 1);
    EXPECT_EQ(ok(hub->name_chat(t, "Second")), " Titled the chat \"Second\".");
    EXPECT_EQ(changes(t), 1);
    // A running job of a session of the chat justifies a change too; an ended one does not.
    store::JobRow job;
    job.id = "j1";
    job.session = "c1:C1:2.0";
    job.token = "tok";
    job.state = "exited";
    ok(store->insert_job(job));
    EXPECT_FALSE(ok(hub->jobs_running(t)));
    ok(store->update_job("UPDATE jobs SET state = 'running' WHERE id = ?1", {std::string("j1")}, "j1"));
    EXPECT_TRUE(ok(hub->jobs_running(t)));
    EXPECT_EQ(ok(hub->name_chat(t, "Third")), " Titled the chat \"Third\".");
    EXPECT_EQ(changes(t), 2);
    people_talk(t, 5);
    EXPECT_EQ(ok(hub->name_chat(t, "Fourth")), " Title not changed: it has been changed as often as it may.");
    EXPECT_EQ(auto_title(t), "Third");
}

TEST_F(Titles, PeoplesTitleIsNeverOverwritten) {
    auto t = thread("3.0");
    ok(store->set_thread_title(t, std::string("Ours")));
    EXPECT_EQ(ok(hub->name_chat(t, "Theirs")), " Title not changed: people named this chat.");
    EXPECT_EQ(auto_title(t), std::nullopt);
}

TEST_F(Titles, AChangeWaitsUntilTheReadersLeftAndTheLaterTitleWins) {
    auto t = thread("4.0");
    ok(hub->name_chat(t, "First"));
    people_talk(t, 5);
    ok(store->set_read("me", t, 0));
    const auto read_at = *ok(store->last_read_at(t));
    EXPECT_EQ(ok(hub->name_chat(t, "Second")), " The chat will be titled \"Second\" once nobody has it open.");
    EXPECT_EQ(ok(hub->name_chat(t, "Third.")), " The chat will be titled \"Third\" once nobody has it open.");
    EXPECT_EQ(hub->held_title(t), "Third");
    EXPECT_EQ(auto_title(t), "First");
    // Read 179,999 ms before the check: still being read.
    EXPECT_FALSE(hub->title_check(t, read_at + 179'999));
    EXPECT_EQ(hub->held_title(t), "Third");
    // 180,000 ms: the later title is applied, as a replacement.
    EXPECT_TRUE(hub->title_check(t, read_at + 180'000));
    EXPECT_EQ(hub->held_title(t), std::nullopt);
    EXPECT_EQ(auto_title(t), "Third");
    EXPECT_EQ(changes(t), 1);
    // A check with no title held ends the task.
    EXPECT_TRUE(hub->title_check(t, read_at + 240'000));
}

TEST_F(Titles, TheTaskAppliesAHeldTitleToAChatNobodyRead) {
    hub->set_title_period_for_test(std::chrono::milliseconds(20));
    auto t = thread("5.0");
    hub->title_later(t, "Quiet");
    EXPECT_TRUE(until([&] { return auto_title(t) == "Quiet"; }));
    EXPECT_EQ(hub->held_title(t), std::nullopt);
    EXPECT_EQ(changes(t), 0);
    // A title the rules refuse at the check is dropped.
    ok(store->set_thread_title(t, std::string("Ours")));
    hub->title_later(t, "Refused");
    EXPECT_TRUE(until([&] { return !hub->held_title(t); }));
    EXPECT_EQ(auto_title(t), "Quiet");
}

TEST_F(Titles, TheTaskEndsWhenTheHubIsGone) {
    hub->set_title_period_for_test(std::chrono::milliseconds(20));
    auto t = thread("6.0");
    hub->title_later(t, "Orphan");
    hub.reset();
    // Proving that nothing happens: the task's checks would have run several times.
    run_for(std::chrono::milliseconds(150));
    EXPECT_EQ(auto_title(t), std::nullopt);
}

}  // namespace
}  // namespace orvane::hub::titles_test
