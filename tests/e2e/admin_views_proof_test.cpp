// A Slack thread's session of the real Claude Code as the admin views of the real station show it
// (its test door, read by curl): while the mention's turn is held at the model, the chats list shows
// the session's chat running, with the Slack connect and the thread's origin (the workspace's team
// name from the connect's state, the channel's name from the names book); once the turn ended the
// process is warm; and when the usage reader has read the transcript the usage report holds the
// turn's calls, priced by the price list's entry for the model that answered.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <boost/json.hpp>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "slack_proof.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace orvane::views_proof {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e::slack_proof;

// A model of the price list, so that the turn's calls have a cost.
constexpr const char* kModel = "claude-sonnet-4-5";
// Long enough for the usage reader's next pass, which comes a minute after the last one.
constexpr std::chrono::milliseconds kLong{300'000};
const std::string kAnn =
    R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";

class AdminViewsProof : public ::testing::Test {
protected:
    // A held answer goes before the fakes do, also when the test ended early.
    ~AdminViewsProof() override { released = true; }

    void SetUp() override {
        anthropic.answer_as(kModel);
        claude_station(station, work.path(), claude);
        store = e2e::ok(store::Store::open((station.data() / "tovik.db").string()));
        prime(slack);
    }
    void TearDown() override {
        released = true;
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        EXPECT_EQ(out.status, 0) << testing::slurp(log.string());
    }

    // The station's output goes to a file: it logs every request, and the test asks the usage
    // report for as long as the reader takes to come round, more than a pipe holds unread.
    void start() {
        auto l = launch(station, slack);
        l.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(l.output_fd, 0);
        e2e::start_with_door(station, l, running, door);
        ::close(l.output_fd);
    }

    // The mention's answer (its chat_post call) is held until the test lets it go.
    fakes::Reply model(const fakes::Call& call) {
        auto reply = claude_model(call);
        if (!call.tool_result && thread_of(call.last_text)) return std::move(reply).held([this] { return released.load(); });
        return reply;
    }

    std::optional<store::ThreadRow> mentioned_thread() {
        auto thread = store->thread_at("slack:T1", kChannel, kTs);
        if (!thread || !*thread) return std::nullopt;
        return **thread;
    }
    std::optional<std::string> session_of_thread() {
        auto thread = mentioned_thread();
        if (!thread) return std::nullopt;
        auto members = store->thread_sessions(thread->id);
        if (!members || members->empty()) return std::nullopt;
        return members->front().session;
    }

    // The chat of the session in the current chats list, when it is there.
    std::optional<bj::object> chat_of(const std::string& key) {
        auto [status, chats] = e2e::admin_send(door, "GET", "/chats", kAnn);
        if (status != 200 || !chats.is_array()) return std::nullopt;
        for (const auto& c : chats.as_array())
            if (c.is_object() && c.as_object().contains("session") && c.at("session") == key.c_str()) return c.as_object();
        return std::nullopt;
    }
    static std::string process(const bj::object& chat) {
        const auto& agents = chat.at("agents").as_array();
        return agents.size() == 1 ? std::string(agents[0].at("process").as_string()) : "?";
    }

    // The usage rows of the session in the usage report, and the report.
    std::pair<std::vector<bj::object>, bj::value> usage_of(const std::string& key) {
        auto [status, report] = e2e::admin_send(door, "GET", "/usage", kAnn);
        std::vector<bj::object> rows;
        if (status != 200 || !report.is_object()) return {rows, bj::object{{"status", status}, {"answer", report}}};
        for (const auto& r : report.at("rows").as_array())
            if (r.at("session") == key.c_str()) rows.push_back(r.as_object());
        return {rows, report};
    }

    std::atomic<bool> released{false};
    fakes::FakeAnthropic anthropic{[this](const fakes::Call& call) { return model(call); }};
    fakes::FakeSlack slack;
    e2e::ClaudeHome claude{anthropic.origin()};
    testing::TempDir work{e2e::work_base()};
    fs::path log = work.path() / "station.log";
    testing::StationDir station{testing::station_test_program()};
    std::shared_ptr<store::Store> store;
    testing::Running running;
    unsigned short door = 0;
};

TEST_F(AdminViewsProof, ASlackTurnIsListedRunningThenWarmAndItsUsageIsPriced) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(testing::eventually([&] { return slack.socket().open(); }, 30s)) << "the connect never opened";
    mention(slack.socket());
    std::optional<std::string> key;
    ASSERT_TRUE(testing::eventually([&] { return (key = session_of_thread()).has_value(); }, kLong))
        << "no session follows the thread";

    // While the answer is held the turn runs; the thread's origin carries the team's name, as the
    // connected connect's identity gives it, and the channel's name from the names book.
    const bj::value origin{{"teamName", "Team"}, {"channel", kChannel}, {"channelName", "release"}, {"threadTs", kTs}};
    std::optional<bj::object> chat;
    auto held_and_named = [&] {
        chat = chat_of(*key);
        return chat && process(*chat) == "running" && chat->at("origin") == origin;
    };
    ASSERT_TRUE(testing::eventually(held_and_named, kLong)) << (chat ? bj::serialize(*chat) : "not listed");
    EXPECT_FALSE(answer_of(slack).has_value()) << "the answer went out while held";
    // A Slack thread's session is a chat of its own: no built-in thread, its connect the Slack one.
    EXPECT_EQ(chat->at("id"), key->c_str());
    EXPECT_EQ(chat->at("thread"), nullptr);
    EXPECT_EQ(chat->at("last"), nullptr);
    EXPECT_EQ(chat->at("unread"), false);
    EXPECT_EQ(chat->at("connect"), "c1");
    EXPECT_EQ(chat->at("agents").at(0).at("key"), key->c_str());
    EXPECT_EQ(chat->at("agents").at(0).at("runtime"), "claude");
    EXPECT_FALSE(chat->at("title").as_string().empty());

    released = true;
    ASSERT_TRUE(testing::eventually([&] { return answer_of(slack).has_value(); }, kLong)) << "no answer reached Slack";
    // The turn ended: its process stays warm for the next message.
    auto ended = [&] {
        chat = chat_of(*key);
        if (!chat || process(*chat) != "warm") return false;
        const auto& last = chat->at("agents").at(0).at("lastTurn");
        return last.is_object() && last.as_object().contains("outcome") && last.at("outcome") == "completed";
    };
    ASSERT_TRUE(testing::eventually(ended, kLong)) << (chat ? bj::serialize(*chat) : "not listed");
    EXPECT_EQ(chat->at("origin"), origin);

    // The overview counts the session warm and lists its runtime's process group, sized by the
    // machine's own `ps` in whole MiB.
    bj::value overview;
    auto sized = [&] {
        auto [status, answer] = e2e::admin_send(door, "GET", "/overview", kAnn);
        overview = answer;
        if (status != 200 || !answer.is_object() || answer.at("counts").at("warm") != 1) return false;
        for (const auto& p : answer.at("processes").as_array())
            if (p.at("runtime") == "claude" && p.at("rssMb").is_int64() && p.at("rssMb").as_int64() > 0) return true;
        return false;
    };
    ASSERT_TRUE(testing::eventually(sized, kLong)) << bj::serialize(overview);
    EXPECT_EQ(overview.at("counts").at("running"), 0);

    // The turn's two answers (the post and the words after it) once the usage reader read them:
    // it reads the transcripts a minute after its last pass.
    std::vector<bj::object> rows;
    bj::value report;
    auto read = [&] {
        std::tie(rows, report) = usage_of(*key);
        std::int64_t calls = 0;
        for (const auto& r : rows) calls += r.at("calls").as_int64();
        return calls >= 2;
    };
    ASSERT_TRUE(testing::eventually(read, kLong)) << bj::serialize(report);
    const auto thread = mentioned_thread();
    ASSERT_TRUE(thread);
    const auto price = usage::price(kModel);
    ASSERT_TRUE(price);
    std::int64_t calls = 0;
    // One row, or two when the turn ran across midnight UTC.
    for (const auto& r : rows) {
        SCOPED_TRACE(bj::serialize(r));
        calls += r.at("calls").as_int64();
        EXPECT_EQ(r.at("thread"), thread->id);
        EXPECT_EQ(r.at("profile"), "e2e");
        EXPECT_EQ(r.at("runtime"), "claude");
        EXPECT_EQ(r.at("model"), kModel);
        // The fake writes no cache; each answer reads 5 tokens and writes 10.
        EXPECT_EQ(r.at("cacheRead"), 0);
        EXPECT_EQ(r.at("cacheWrite"), 0);
        EXPECT_EQ(r.at("input"), 5 * r.at("calls").as_int64());
        EXPECT_EQ(r.at("output"), 10 * r.at("calls").as_int64());
        const double input = static_cast<double>(r.at("input").as_int64());
        const double output = static_cast<double>(r.at("output").as_int64());
        ASSERT_TRUE(r.at("cost").is_number());
        EXPECT_DOUBLE_EQ(r.at("cost").to_number<double>(), (input * price->input + output * price->output) / 1e6);
        // The person who wrote in the thread, named from the names book.
        EXPECT_EQ(r.at("person"), "slack:c1:U1");
    }
    EXPECT_EQ(report.at("people").at("slack:c1:U1").at("name"), "Ann Lee") << bj::serialize(report.at("people"));
    EXPECT_EQ(calls, 2);
    const auto& label = report.at("threads").at(std::to_string(thread->id));
    EXPECT_EQ(label.at("surface"), thread->surface.c_str());
    EXPECT_EQ(label.at("archived"), false);
    EXPECT_EQ(report.at("reading"), false);
    EXPECT_EQ(report.at("profiles"), bj::parse(R"({"e2e":{"name":"E2E","runtime":"claude"}})"));
}

}  // namespace
}  // namespace orvane::views_proof
