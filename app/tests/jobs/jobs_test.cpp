// The jobs service: its directories and helper script, notices posted by real jobs through the
// real door, labels, names, whether a session is awake, and the reading of logs and exit files.
#include "jobs/jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <fmt/format.h>

#include "app_door.hpp"
#include "base/sqlite.hpp"
#include "error_of.hpp"
#include "jobs_fixture.hpp"
#include "mcp.hpp"
#include "ports.hpp"
#include "process_run.hpp"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using orvane::testing::error_of;
using testing::JobsTest;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST_F(JobsTest, MakesItsDirectoriesAndOneScriptAndAliasHoweverOftenItIsMade) {
    const auto bin = jobs->dir().bin();
    EXPECT_EQ(names_in(data() / "jobs"), (std::vector<std::string>{"bin", "exit", "logs", "pipes"}));
    // What jobs print passes there: nobody else's to read.
    EXPECT_EQ(fs::status(jobs->dir().pipes()).permissions() & fs::perms::all, fs::perms::owner_all);
    // An alias that points elsewhere is replaced.
    fs::remove(bin / "tovik-job");
    fs::create_symlink("elsewhere", bin / "tovik-job");
    auto again = Jobs::create(loop.io.get_executor(), store, pool, data(), nullptr, nullptr);
    ASSERT_TRUE(again) << again.error().full();
    auto third = Jobs::create(loop.io.get_executor(), store, pool, data(), nullptr, nullptr);
    ASSERT_TRUE(third) << third.error().full();

    EXPECT_EQ(names_in(bin), (std::vector<std::string>{"orvane-job", "tovik-job"}));
    EXPECT_EQ(fs::read_symlink(bin / "tovik-job"), fs::path("orvane-job"));
    EXPECT_EQ(orvane::testing::slurp((bin / "orvane-job").string()), kHelperScript);
    struct stat st {};
    ASSERT_EQ(::stat((bin / "orvane-job").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A start that finds the script as it writes it leaves that file alone; one changed in its bytes
// or its mode is written again.
TEST_F(JobsTest, TheScriptIsWrittenOnlyWhenItDiffers) {
    const auto script = jobs->dir().bin() / "orvane-job";
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::lstat(script.c_str(), &st), 0);
        return st.st_ino;
    };
    auto remake = [&] {
        auto made = Jobs::create(loop.io.get_executor(), store, pool, data(), nullptr, nullptr);
        ASSERT_TRUE(made) << made.error().full();
    };
    const auto first = inode();
    remake();
    EXPECT_EQ(inode(), first);

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"bytes", [&] { std::ofstream(script, std::ios::app) << "echo more\n"; }},
        {"shortened", [&] { fs::resize_file(script, 10); }},
        {"mode", [&] { fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write); }},
        {"a link", [&] {
             fs::rename(script, jobs->dir().bin() / "kept");
             fs::create_symlink("kept", script);
         }},
    };
    for (const auto& c : changes) {
        c.change();
        remake();
        EXPECT_EQ(orvane::testing::slurp(script.string()), kHelperScript) << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(script.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
    }
}

TEST_F(JobsTest, AConstructionThatCannotMakeItsDirectoriesMakesNoService) {
    fs::create_directories(dir.path() / "other");
    std::ofstream(dir.path() / "other" / "jobs") << "a file where the directory goes";
    auto made = Jobs::create(loop.io.get_executor(), store, pool, dir.path() / "other", nullptr, nullptr);
    EXPECT_FALSE(made);
}

TEST_F(JobsTest, TheScriptRefusesAnythingButNotify) {
    for (const char* name : {"orvane-job", "tovik-job"}) {
        auto o = orvane::testing::run({{(jobs->dir().bin() / name).string(), "foo"}, {}});
        EXPECT_EQ(o.status, 2) << name;
        EXPECT_EQ(o.err, "usage: orvane-job notify <words>\n") << name;
        EXPECT_EQ(o.out, "") << name;
    }
}

// Jobs that talk back through the helper script, its curl and the real door on the test's loop.
class JobNotices : public JobsTest {
protected:
    JobNotices() {
        auto listener = ports::listen(loop.io.get_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(listener);
        const auto port = listener->local_endpoint().port();
        auto endpoint = std::make_shared<const mcp::McpEndpoint>(store, std::vector<mcp::Tool>{});
        door = app_door::serve_mcp(std::move(*listener), std::move(endpoint), jobs);
        address = "http://127.0.0.1:" + std::to_string(port) + "/jobs/notify";
        EXPECT_TRUE(loop.run(jobs->set_notify_url(address)));
    }
    std::vector<std::string> notices(const std::string& id) {
        std::vector<std::string> texts;
        for (const auto& n : store->job_notices(id, 50).value_or(std::vector<store::JobNotice>{})) texts.push_back(n.text);
        return texts;
    }
    std::shared_ptr<handoff::Door> door;
    std::string address;
};

struct NoticeCase {
    std::string command;
    std::string stored;
};

TEST_F(JobNotices, AJobsWordsOrItsInputReachItsSession) {
    const NoticeCase cases[] = {
        {"orvane-job notify build done", "build done"},
        {"printf 'x\\n' | orvane-job notify", "x"},
        // The alias, and the former names of the job's variables.
        {"unset ORVANE_JOB_TOKEN ORVANE_JOB_NOTIFY; tovik-job notify  via   the alias", "via the alias"},
    };
    for (const auto& c : cases) {
        told.lines.clear();
        auto job = start(c.command);
        // The notice, then the end report.
        ASSERT_TRUE(told_at_least(2)) << c.command;
        EXPECT_EQ(notices(job.id), std::vector<std::string>{c.stored}) << c.command;
        EXPECT_EQ(told.lines[0], "s1: " + Jobs::named(job) + " says: " + c.stored) << c.command;
        EXPECT_EQ(told.lines[1], "s1: " + Jobs::named(job) + " ended with exit code 0.") << c.command;
    }
}

// A job that a station process before this one started knows only that one's address (in its
// environment); its notices reach the station that follows it now.
TEST_F(JobNotices, AJobStartedUnderAnEarlierAddressPostsToTheCurrentOne) {
    ASSERT_TRUE(loop.run(jobs->set_notify_url("http://127.0.0.1:1/jobs/notify")));
    auto job = start("while [ ! -e go ]; do sleep 0.05; done; orvane-job notify still here");
    ASSERT_TRUE(loop.run(jobs->set_notify_url(address)));
    EXPECT_EQ(orvane::testing::slurp((data() / "jobs" / "notify").string()), address + "\n");
    std::ofstream(work / "go") << "";
    ASSERT_TRUE(told_at_least(2));
    EXPECT_EQ(told.lines[0], "s1: " + Jobs::named(job) + " says: still here");
    EXPECT_EQ(notices(job.id), std::vector<std::string>{"still here"});
}

// The helper script reads the refusal of a notice for a job that ended: curl fails (22, an HTTP
// error), and nothing is kept or told.
TEST_F(JobNotices, AnEndedJobsTokenNoLongerNotifies) {
    auto ended = start("true");
    ASSERT_TRUE(told_at_least(1));
    ASSERT_TRUE(until([&] { return row(ended.id).state == "exited"; }));
    told.lines.clear();
    auto other = start("env ORVANE_JOB_TOKEN=" + ended.token + " orvane-job notify too late; echo \"status $?\"");
    // Only the end report of the job that tried, whose last lines show the refusal.
    ASSERT_TRUE(told_at_least(1));
    ASSERT_EQ(told.lines.size(), 1u);
    EXPECT_TRUE(told.lines[0].starts_with("s1: " + Jobs::named(other) + " ended with exit code 0.")) << told.lines[0];
    EXPECT_NE(told.lines[0].find("returned error: 400\nstatus 22\n"), std::string::npos) << told.lines[0];
    EXPECT_TRUE(notices(ended.id).empty());
}

struct NoticeText {
    std::string sent;
    std::string stored;
};

TEST_F(JobsTest, ANoticeIsTrimmedCutToFourThousandCharactersAndMadeValidText) {
    auto job = seeded("job_0a1b2c3d", "running");
    ASSERT_TRUE(store->insert_job(job));
    std::string e_acute;
    for (int i = 0; i < 5000; ++i) e_acute += "\u00e9";
    const NoticeText cases[] = {
        {" \t built \n", "built"},
        {"\u3000全角\u3000", "全角"},
        // Invalid bytes count as characters, one U+FFFD each.
        {"\xff\xfe" + e_acute + "  ", "\uFFFD\uFFFD" + e_acute.substr(0, 2 * 3998)},
        // Trimmed as a whole before the cut: white space inside the first 4,000 characters stays.
        {std::string(3999, 'a') + std::string(20'000, ' ') + "z", std::string(3999, 'a') + " "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(loop.run(jobs->notified(job.token, c.sent))) << c.stored.substr(0, 20);
        auto kept = store->job_notices(job.id, 1);
        ASSERT_TRUE(kept && !kept->empty());
        EXPECT_EQ(kept->front().text, c.stored) << c.stored.substr(0, 20);
    }
    ASSERT_EQ(told.lines.size(), std::size(cases));
    EXPECT_EQ(told.lines[0], R"(s1: Job "seeded" (job_0a1b2c3d) says: built)");

    // Refused notices store nothing and tell nobody.
    EXPECT_EQ(loop.run(jobs->notified(job.token, " \u3000\n")).error().full(), "nothing to say");
    EXPECT_EQ(loop.run(jobs->notified("", "hi")).error().full(), "unknown job token");
    EXPECT_EQ(loop.run(jobs->notified("no-such-token", "hi")).error().full(), "unknown job token");
    EXPECT_EQ(store->job_notices(job.id, 50)->size(), std::size(cases));
    EXPECT_EQ(told.lines.size(), std::size(cases));
}

// Posts every (token, text) at once, as posters on many connections do, and runs the loop until
// each was answered; the answers in posting order.
std::vector<Status> post_together(orvane::testing::Loop& loop, Jobs& jobs,
                                  const std::vector<std::pair<std::string, std::string>>& posts) {
    std::vector<std::optional<Status>> answers(posts.size());
    for (std::size_t i = 0; i < posts.size(); ++i)
        boost::asio::co_spawn(
            loop.io,
            [&jobs, &posts, &answers, i]() -> boost::asio::awaitable<void> {
                answers[i] = co_await jobs.notified(posts[i].first, posts[i].second);
            },
            boost::asio::detached);
    EXPECT_TRUE(loop.until([&] { return std::ranges::all_of(answers, [](const auto& a) { return a.has_value(); }); },
                           orvane::testing::kEventuallyLimit));
    std::vector<Status> out;
    for (auto& a : answers) out.push_back(a ? std::move(*a) : fail("not answered"));
    return out;
}

std::vector<std::string> notice_texts(store::Store& store, const std::string& id) {
    std::vector<std::string> texts;
    for (const auto& n : store.job_notices(id, 50).value_or(std::vector<store::JobNotice>{})) texts.push_back(n.text);
    return texts;
}

TEST_F(JobsTest, NoticesOfJobsThatDoNotRunAreRefusedAndKeptFromTheSession) {
    struct Case {
        const char* id;
        const char* state;
        std::optional<std::int64_t> port;
    };
    const Case cases[] = {
        {"job_00000001", "stopped", std::nullopt},
        {"job_00000002", "failed", std::nullopt},
        {"job_00000003", "exited", std::nullopt},
        // A service waiting to be started again has no process either.
        {"job_00000004", "exited", 5173},
    };
    for (const auto& c : cases) {
        auto job = seeded(c.id, c.state);
        job.port = c.port;
        ASSERT_TRUE(store->insert_job(job));
        EXPECT_EQ(error_of(loop.run(jobs->notified(job.token, "late"))),
                  Jobs::named(job) + " has ended: notices are taken only while it runs")
            << c.state;
        EXPECT_TRUE(notice_texts(*store, job.id).empty()) << c.state;
    }
    EXPECT_TRUE(told.lines.empty());
}

TEST_F(JobsTest, NoticesPostedTogetherAreAllStoredInTheirOrderAndEachAnswered) {
    const auto a = seeded("job_aaaaaaaa", "running");
    const auto b = seeded("job_bbbbbbbb", "running");
    ASSERT_TRUE(store->insert_job(a));
    ASSERT_TRUE(store->insert_job(b));
    std::vector<std::pair<std::string, std::string>> posts;
    std::vector<std::string> a_newest_first, b_newest_first, told_in_order;
    for (int i = 0; i < 40; ++i) {
        const auto& job = i % 2 ? b : a;
        posts.emplace_back(job.token, fmt::format("step {}", i));
        auto& texts = i % 2 ? b_newest_first : a_newest_first;
        texts.insert(texts.begin(), posts.back().second);
        told_in_order.push_back("s1: " + Jobs::named(job) + " says: " + posts.back().second);
    }
    // A notice with an unknown token among them is refused alone.
    posts.emplace(posts.begin() + 7, "no-such-token", "lost");

    const auto answers = post_together(loop, *jobs, posts);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (posts[i].first == "no-such-token") EXPECT_EQ(error_of(answers[i]), "unknown job token");
        else EXPECT_TRUE(answers[i]) << i << ": " << error_of(answers[i]);
    }
    EXPECT_EQ(notice_texts(*store, a.id), a_newest_first);
    EXPECT_EQ(notice_texts(*store, b.id), b_newest_first);
    EXPECT_EQ(told.lines, told_in_order);
}

TEST_F(JobsTest, AFailedWriteAnswersEachNoticeOfItsBatchWithTheErrorAndLosesNothingStored) {
    const auto job = seeded("job_0a1b2c3d", "running");
    ASSERT_TRUE(store->insert_job(job));
    ASSERT_TRUE(loop.run(jobs->notified(job.token, "before")));
    // Another connection makes the database refuse one notice, which fails its whole transaction.
    auto db = sqlite::Db::open((data() / "tovik.db").string());
    ASSERT_TRUE(db) << db.error().full();
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON job_notices WHEN NEW.text = 'boom' "
                         "BEGIN SELECT RAISE(ABORT, 'notice refused'); END"));

    const std::vector<std::pair<std::string, std::string>> posts = {
        {job.token, "a"}, {job.token, "boom"}, {job.token, "b"}, {job.token, "c"}};
    const auto answers = post_together(loop, *jobs, posts);
    // A notice is answered with success exactly when it is stored; the others of the refused
    // notice's transaction fail with it, and what was stored before stays.
    const auto stored = notice_texts(*store, job.id);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (std::ranges::find(stored, posts[i].second) != stored.end()) {
            EXPECT_TRUE(answers[i]) << posts[i].second;
        } else {
            EXPECT_NE(error_of(answers[i]).find("notice refused"), std::string::npos) << posts[i].second;
            ++failed;
        }
    }
    EXPECT_EQ(std::ranges::find(stored, "boom"), stored.end());
    EXPECT_GE(failed, 2u);
    EXPECT_EQ(stored.back(), "before");
    EXPECT_EQ(told.lines.size(), stored.size());

    // The next notices are written again.
    ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
    ASSERT_TRUE(loop.run(jobs->notified(job.token, "after")));
    EXPECT_EQ(notice_texts(*store, job.id).front(), "after");
    EXPECT_EQ(notice_texts(*store, job.id).size(), stored.size() + 1);
}

TEST_F(JobsTest, AfterCloseANoticeIsRefusedAndNotStored) {
    const auto job = seeded("job_0a1b2c3d", "running");
    ASSERT_TRUE(store->insert_job(job));
    close();
    EXPECT_EQ(error_of(loop.run(jobs->notified(job.token, "late"))), "the station is shutting down");
    EXPECT_TRUE(notice_texts(*store, job.id).empty());
    EXPECT_TRUE(told.lines.empty());
}

TEST_F(JobsTest, LabelsNameTheJobOrTheServiceWithItsPort) {
    store::JobRow j;
    j.id = "job_0a1b2c3d";
    j.name = "build";
    EXPECT_EQ(Jobs::named(j), R"(Job "build" (job_0a1b2c3d))");
    j.name = "web";
    j.port = 5173;
    EXPECT_EQ(Jobs::named(j), R"(Service "web" (job_0a1b2c3d, port 5173))");
}

struct NameCase {
    std::string name;
    std::string command;
    std::string expect;
};

TEST(JobName, TheGivenNameCutElseTheCommandsFirstWordElseJob) {
    const NameCase cases[] = {
        {std::string(100, 'n'), "make", std::string(60, 'n')},
        {std::string(59, 'a') + "é" + "zz", "make", std::string(59, 'a') + "é"},
        {"  build  ", "make", "build"},
        {"", "  npm run dev", "npm"},
        {" \t", "make\ttest", "make"},
        {"", "   ", "job"},
        {"", "\u00a0npm\u3000run", "npm"},
        // The first word stands in for a name as a name does: cut, and ended by a control character.
        {"", std::string(70'000, 'x'), std::string(60, 'x')},
        {"", std::string(59, 'x') + "éé", std::string(59, 'x') + "é"},
        {"", "npm\x07run", "npm"},
        {"", "\x1b[31mred", "job"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_name(c.name, c.command), c.expect) << c.name << " / " << c.command;
}

TEST_F(JobsTest, ASessionIsAwakeWhileItRunsATurnOrWasActiveLessThanFiveMinutesAgo) {
    const std::int64_t now = 10'000'000;
    auto idle = orvane::testing::session_row("idle");
    idle.last_active_at = now - 299'000;
    ASSERT_TRUE(store->insert_session(idle));
    auto asleep = orvane::testing::session_row("asleep");
    asleep.last_active_at = now - 300'000;
    ASSERT_TRUE(store->insert_session(asleep));
    auto busy = orvane::testing::session_row("busy");
    busy.last_active_at = 1;
    ASSERT_TRUE(store->insert_session(busy));
    ASSERT_TRUE(store->update_session("UPDATE sessions SET running = 1 WHERE key = ?", {std::string("busy")}, "busy"));
    EXPECT_TRUE(jobs->awake("idle", now));
    EXPECT_FALSE(jobs->awake("asleep", now));
    EXPECT_TRUE(jobs->awake("busy", now));
    EXPECT_FALSE(jobs->awake("nobody", now));
}

struct TailCase {
    std::string log;
    std::size_t n;
    std::string expect;
};

TEST(JobLogTail, TheLastLinesOfTheLastBytes) {
    orvane::testing::TempDir dir;
    const auto log = dir.path() / "a.log";
    const TailCase cases[] = {
        {"", 5, ""},
        {"one\ntwo\nthree\n", 2, "two\nthree"},
        {"one\ntwo\nthree", 2, "two\nthree"},
        {"one\r\ntwo\r\n", 5, "one\ntwo"},
        {"a\n\nb\n", 5, "a\n\nb"},
        {"\n", 5, ""},
        {"one\ntwo\n", 0, ""},
        {"bad \xff byte\n", 1, "bad \xEF\xBF\xBD byte"},
        // Only the last 65,536 bytes are read: the first line kept may be a partial one.
        {std::string(70'000, 'x') + "\nlast\n", 5, std::string(65'536 - 6, 'x') + "\nlast"},
    };
    for (const auto& c : cases) {
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.log;
        EXPECT_EQ(tail(log, c.n), c.expect) << c.log.substr(0, 40);
    }
    EXPECT_EQ(tail(dir.path() / "missing.log", 5), "");
    // A FIFO in the log's place is not read (and the read does not wait for a writer).
    const auto fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tail(fifo, 5), "");
}

struct ExitCase {
    std::string text;
    std::optional<std::int32_t> expect;
};

TEST(ExitCodeOf, ADecimalIntegerWithBlanksAroundIt) {
    orvane::testing::TempDir dir;
    const auto file = dir.path() / "job_1";
    const ExitCase cases[] = {
        {"3", 3}, {" 7\n", 7}, {"-1", -1}, {"", std::nullopt}, {"3x", std::nullopt}, {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(exit_code_of(file), c.expect) << c.text;
    }
    EXPECT_EQ(exit_code_of(dir.path() / "missing"), std::nullopt);
}

TEST(RestartDelay, DoublesFromOneSecondUpToAMinuteAfterShortRuns) {
    using std::chrono::seconds;
    std::vector<std::int64_t> delays;
    for (std::int64_t restarts : {-3, 0, 1, 2, 3, 4, 5, 6, 7, 100})
        delays.push_back(restart_delay(restarts, std::chrono::milliseconds(10))->count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(restart_delay(3, std::chrono::milliseconds(59'999)), seconds(8));
    EXPECT_EQ(restart_delay(3, std::chrono::milliseconds(60'000)), std::nullopt);
}

}  // namespace
}  // namespace orvane::jobs
