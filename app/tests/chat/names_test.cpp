// The names book against the loopback Slack: one look-up per key, retries of people, the file,
// and how changes are announced and saved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "chat/names.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "slack_fixture.hpp"
#include "store_fixture.hpp"
#include "temp_dir.hpp"

using namespace orvane;
using namespace orvane::chat;
using names::Entries;
using names::Entry;
using names::NameBook;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

class Names : public chat::testing::SlackTest {
protected:
    fs::path file() const { return dir.path() / "slack-names.json"; }

    std::shared_ptr<NameBook> open() {
        return NameBook::open(file(), loop.io.get_executor(), pool, [this] { return now.load(); });
    }

    void put(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }

    // Runs the loop until `n` calls of `method` came and their answers were taken in.
    void settle(std::string_view method, std::size_t n) {
        ASSERT_TRUE(loop.until([&] { return slack.calls(method).size() >= n; }));
        loop.run_for(milliseconds(50));
    }

    orvane::testing::TempDir dir;
    std::atomic<std::uint64_t> now{1'700'000'000'000};
};

TEST_F(Names, TwoAskersStartOneLookUp) {
    slack.person("U1", {{"name", "li"}, {"real_name", "Li Lei"}, {"profile", {{"display_name", "Lei"}, {"email", "Li@Example.COM"}}}});
    auto book = open();
    EXPECT_EQ(book->person("u:T1:U1", "U1", "xoxb-a"), std::nullopt);
    EXPECT_EQ(book->person("u:T1:U1", "U1", "xoxb-b"), std::nullopt);
    settle("users.info", 1);
    EXPECT_EQ(book->person("u:T1:U1", "U1", "xoxb-a"), (Person{"Lei", "li@example.com"}));
    auto calls = slack.calls("users.info");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fields, (web_api::Fields{{"user", "U1"}}));
    EXPECT_EQ(calls[0].token, "xoxb-a");
}

TEST_F(Names, AtMost32LookUpsRunAtOnce) {
    // Shared with the fake's server, whose held answers may still look at it after the test.
    auto released = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 40; ++i) {
        auto answer = fakes::SlackAnswer::error("user_not_found");
        answer.hold = [released] { return released->load(); };
        slack.queue("users.info", std::move(answer));
    }
    auto book = open();
    for (int i = 0; i < 40; ++i) {
        const std::string id = "U" + std::to_string(i);
        EXPECT_EQ(book->person("u:T:" + id, id, "t"), std::nullopt);
    }
    settle("users.info", 32);
    EXPECT_EQ(slack.calls("users.info").size(), 32u);
    // Once those end, a person left out is looked up at the next ask.
    *released = true;
    ASSERT_TRUE(loop.until([&] {
        book->person("u:T:U39", "U39", "t");
        return slack.calls("users.info").size() == 33;
    }));
}

TEST_F(Names, APersonsNameIsTheFirstNonEmptyOne) {
    struct Case {
        bj::object user;
        Person person;
    };
    const Case cases[] = {
        {{{"name", "n"}, {"real_name", "R"}, {"profile", {{"display_name", "D"}, {"email", "A@B.C"}}}}, {"D", "a@b.c"}},
        {{{"name", "n"}, {"real_name", "R"}, {"profile", {{"display_name", ""}}}}, {"R", ""}},
        {{{"name", "n"}, {"real_name", 5}}, {"n", ""}},
        {{{"profile", {{"email", "X@Y.Z"}}}}, {"", "x@y.z"}},
    };
    auto book = open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string id = "U" + std::to_string(i);
        slack.person(id, cases[i].user);
        book->person("u:T:" + id, id, "t");
        settle("users.info", i + 1);
        EXPECT_EQ(book->person("u:T:" + id, id, "t"), cases[i].person) << json::write(cases[i].user);
    }
}

TEST_F(Names, AFailedPersonIsAskedAgainAfterTenMinutes) {
    auto book = open();
    EXPECT_EQ(book->person("u:T1:U9", "U9", "t"), std::nullopt);
    settle("users.info", 1);
    now += 599'999;
    EXPECT_EQ(book->person("u:T1:U9", "U9", "t"), std::nullopt);
    loop.run_for(milliseconds(100));
    EXPECT_EQ(slack.calls("users.info").size(), 1u);

    slack.person("U9", {{"name", "nine"}});
    now += 2;
    EXPECT_EQ(book->person("u:T1:U9", "U9", "t"), std::nullopt);
    settle("users.info", 2);
    EXPECT_EQ(book->person("u:T1:U9", "U9", "t"), (Person{"nine", ""}));
}

TEST_F(Names, ChannelsAreLookedUpOnce) {
    slack.channel("C1", {{"name", "general"}});
    slack.channel("D1", {{"name", "dm"}, {"is_im", true}});
    auto book = open();
    for (auto id : {"C1", "D1", "C404"}) EXPECT_EQ(book->channel(std::string("c:T:") + id, id, "t"), std::nullopt);
    settle("conversations.info", 3);
    EXPECT_EQ(book->channel("c:T:C1", "C1", "t"), "general");
    // A direct conversation and a failed look-up are known without a name: never asked again.
    EXPECT_EQ(book->channel("c:T:D1", "D1", "t"), std::nullopt);
    EXPECT_EQ(book->channel("c:T:C404", "C404", "t"), std::nullopt);
    loop.run_for(milliseconds(100));
    EXPECT_EQ(slack.calls("conversations.info").size(), 3u);
    auto nameless = book->entries().at("c:T:C404").channel;
    ASSERT_TRUE(nameless.has_value());
    EXPECT_EQ(*nameless, std::nullopt);
}

TEST_F(Names, ChangesAreAnnouncedOnceAndSavedOnce) {
    for (int i = 0; i < 10; ++i) slack.person("U" + std::to_string(i), {{"name", "p" + std::to_string(i)}});
    // The test holds the book's waits, so that all ten answers come within them however slow the
    // machine is.
    orvane::testing::ManualTime time;
    auto book = NameBook::open(file(), loop.io.get_executor(), pool, [this] { return now.load(); }, time.time());
    std::atomic<int> announced{0};
    book->on_change([&] { ++announced; });
    for (int i = 0; i < 10; ++i) book->person("u:T:U" + std::to_string(i), "U" + std::to_string(i), "t");
    ASSERT_TRUE(loop.until([&] { return book->entries().size() == 10 && time.waits().size() == 2; }));
    // One announcement after 200 ms and one save after 2 s, whatever the number of changes.
    EXPECT_EQ(time.waits(), (std::vector<milliseconds>{milliseconds(200), milliseconds(2000)}));
    EXPECT_EQ(slack.calls("users.info").size(), 10u);

    time.advance(milliseconds(199));
    EXPECT_EQ(time.waits().size(), 2u);
    time.advance(milliseconds(1));
    ASSERT_TRUE(loop.until([&] { return announced.load() > 0; }));
    EXPECT_FALSE(fs::exists(file()));

    time.advance(milliseconds(1800));
    ASSERT_TRUE(loop.until([&] { return fs::exists(file()); }));
    ASSERT_TRUE(loop.until([&] { return time.waits().empty(); }));
    EXPECT_EQ(announced.load(), 1);
    auto saved = names::decode(*files::read_file(file()));
    ASSERT_TRUE(saved) << orvane::testing::error_of(saved);
    EXPECT_EQ(*saved, book->entries());
    EXPECT_EQ(saved->size(), 10u);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A change after the save is announced and saved again.
    slack.person("U10", {{"name", "p10"}});
    book->person("u:T:U10", "U10", "t");
    ASSERT_TRUE(loop.until([&] { return time.waits().size() == 2; }));
    time.advance(milliseconds(2000));
    auto saved_names = [&]() -> std::size_t {
        auto text = files::read_file(file());
        if (!text) return 0;
        auto entries = names::decode(*text);
        return entries ? entries->size() : 0;
    };
    ASSERT_TRUE(loop.until([&] { return announced.load() == 2 && saved_names() == 11; }));
}

TEST_F(Names, AnnouncingTellsTheStoresSessions) {
    auto store = store::Store::open(":memory:");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->insert_session(store::testing::session_row("s1")));
    ASSERT_TRUE((*store)->insert_session(store::testing::session_row("s2")));
    auto rx = (*store)->changes().subscribe(loop.io.get_executor());
    auto book = open();
    book->attach(*store);
    book->later();
    std::vector<std::string> keys;
    ASSERT_TRUE(loop.until([&] {
        while (auto got = rx->try_recv())
            if (*got)
                if (auto* s = (*got)->as<store::Change::Session>()) keys.push_back(s->key);
        return keys.size() >= 2;
    }));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(Names, TheFileRoundTrips) {
    Entries entries;
    entries["u:T:U1"] = Entry{Person{"李雷 \"lei\"", "li@example.com"}, std::nullopt, 17};
    entries["c:T:C1"] = Entry{std::nullopt, std::optional<std::string>("general"), 18};
    entries["c:T:D1"] = Entry{std::nullopt, std::optional<std::string>(), 19};
    entries["u:?:U2"] = Entry{std::nullopt, std::nullopt, 0};
    std::string text = names::encode(entries);
    EXPECT_EQ(text.find(' ', text.find("lei")), std::string::npos) << "compact: " << text;
    EXPECT_EQ(text.find("\"person\":null"), std::string::npos);
    EXPECT_NE(text.find(R"("c:T:D1":{"channel":null,"at":19})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("u:?:U2":{"at":0})"), std::string::npos) << text;
    auto back = names::decode(text);
    ASSERT_TRUE(back) << orvane::testing::error_of(back);
    EXPECT_EQ(*back, entries);
}

TEST_F(Names, AKnownChannelWithoutANameIsNotLookedUp) {
    put(R"({"c:T:D1":{"channel":null,"at":5},"u:T:U1":{"person":null,"at":6,"other":[1]},)"
        R"("u:T:U2":{"person":{"name":"n","email":"e","x":1},"at":7}})");
    auto book = open();
    EXPECT_EQ(book->channel("c:T:D1", "D1", "t"), std::nullopt);
    EXPECT_EQ(book->person("u:T:U2", "U2", "t"), (Person{"n", "e"}));
    loop.run_for(milliseconds(100));
    EXPECT_TRUE(slack.calls().empty());
    // "person": null is no person: looked up.
    EXPECT_EQ(book->person("u:T:U1", "U1", "t"), std::nullopt);
    settle("users.info", 1);
}

TEST_F(Names, AnUnreadableFileGivesAnEmptyBookThatTheNextSaveReplaces) {
    const std::string cases[] = {
        R"({"u:T:U1":{"person":{"name":"n","email":"e"}}})",                        // no "at"
        R"({"u:T:U1":{"person":{"name":"n","email":"e"},"at":1,"at":2}})",          // "at" twice
        R"({"u:T:U1":{"person":{"name":"n","name":"m","email":"e"},"at":1}})",      // "name" twice
        R"({"u:T:U1":{"person":{"name":"n"},"at":1}})",                             // no "email"
        R"({"u:T:U1":{"person":{"name":"n","email":"e"},"at":-1}})",
        R"({"u:T:U1":{"person":{"name":"n","email":"e"},"at":1}} trailing)",
        R"({"u:T:U1":{"person":{"name":"n","email":"e"},"at":1}, "x": 3})",
        "not json",
        "{\"u:T:U1\":{\"person\":{\"name\":\"\xff\",\"email\":\"e\"},\"at\":1}}",  // not UTF-8: silently empty
        "",
    };
    slack.person("U1", {{"name", "fresh"}});
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        put(text);
        auto book = open();
        EXPECT_TRUE(book->entries().empty());
    }
    put(cases[0]);
    auto book = open();
    EXPECT_EQ(book->person("u:T:U1", "U1", "t"), std::nullopt);
    settle("users.info", 1);
    ASSERT_TRUE(loop.until([&] { return files::read_file(file()).value_or("") != cases[0]; },
                           orvane::testing::kEventuallyLimit));
    auto saved = names::decode(*files::read_file(file()));
    ASSERT_TRUE(saved) << orvane::testing::error_of(saved);
    EXPECT_EQ(saved->at("u:T:U1").person, (Person{"fresh", ""}));
}

TEST_F(Names, AFailedSaveIsTriedAgainAtTheNextChange) {
    fs::create_directory(file());  // a directory where the file should be: the rename fails
    slack.person("U1", {{"name", "one"}});
    slack.person("U2", {{"name", "two"}});
    orvane::testing::LogCapture log;
    orvane::testing::ManualTime time;
    auto book = NameBook::open(file(), loop.io.get_executor(), pool, [this] { return now.load(); }, time.time());
    book->person("u:T:U1", "U1", "t");
    ASSERT_TRUE(loop.until([&] { return book->entries().size() == 1 && time.waits().size() == 2; }));
    time.advance(milliseconds(2000));
    auto failed = [&] {
        for (const auto& line : log.lines())
            if (line.find("cannot save slack names") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(loop.until(failed));
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());
    book->person("u:T:U2", "U2", "t");
    ASSERT_TRUE(loop.until([&] { return book->entries().size() == 2 && time.waits().size() == 2; }));
    time.advance(milliseconds(2000));
    ASSERT_TRUE(loop.until([&] { return fs::exists(file()); }));
    auto saved = names::decode(*files::read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u);
}

}  // namespace
