// Token usage read from the agents' transcripts: what each answer counts, how files are read
// again, to whom answers are attributed, the background passes and the prices.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "eventually.hpp"
#include "former.hpp"
#include "settings.hpp"
#include "store_fixture.hpp"
#include "transcript.hpp"
#include "usage.hpp"

namespace orvane::usage {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using store::testing::ok;

constexpr std::int64_t kAt = 1'767'323'045'000;  // 2026-01-02T03:04:05Z
constexpr const char* kStamp = "2026-01-02T03:04:05Z";

std::string line(const bj::value& v) { return bj::serialize(v) + "\n"; }

std::string claude_answer(const std::string& id, bj::object usage, const std::string& model = "claude-opus-4-5",
                          bool sidechain = false, const char* stamp = kStamp) {
    return line({{"type", "assistant"},
                 {"timestamp", stamp},
                 {"isSidechain", sidechain},
                 {"message", {{"id", id}, {"model", model}, {"usage", std::move(usage)}}}});
}

std::string codex_meta(const std::string& id, const std::string& cwd = "/nowhere") {
    return line({{"type", "session_meta"}, {"timestamp", kStamp}, {"payload", {{"id", id}, {"cwd", cwd}}}});
}
std::string codex_model(const std::string& model) {
    return line({{"type", "turn_context"}, {"timestamp", kStamp}, {"payload", {{"model", model}}}});
}
std::string codex_count(bj::value last, bj::value total, const char* stamp = kStamp) {
    bj::object info{{"last_token_usage", std::move(last)}};
    if (!total.is_null()) info["total_token_usage"] = std::move(total);
    return line({{"type", "event_msg"}, {"timestamp", stamp}, {"payload", {{"type", "token_count"}, {"info", info}}}});
}

class UsageReader : public store::testing::StoreTest {
protected:
    void SetUp() override {
        write(data / "config.json", R"({"profiles":[{"id":"p1","home":"homes/p1","runtime":"claude"},{"id":"p2","home":"homes/p2","runtime":"codex"}]})");
        settings = ok(settings::Settings::open(data / "config.json", data));
        usage = Usage::create(s.store, settings, pool);
    }
    void TearDown() override { pool.join(); }

    store::SessionRow session(const std::string& key, const std::string& runtime, std::int64_t created_at = 1) {
        auto row = store::testing::session_row(key);
        row.runtime = runtime;
        row.workspace = "/w/" + key;
        row.runtime_session_id = "t-" + key;
        row.created_at = created_at;
        return row;
    }
    // The session's transcript in the shared place.
    fs::path claude_file(const store::SessionRow& row, const std::string& name = "a") {
        return data / "transcripts" / "claude" / former::claude_project_name(row.workspace) / (name + ".jsonl");
    }
    fs::path codex_file(const std::string& thread) {
        return data / "transcripts" / "codex" / "2026" / "01" / "02" / ("rollout-2026-01-02T03-04-05-" + thread + ".jsonl");
    }
    static void write(const fs::path& p, const std::string& body, bool append = false) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, append ? std::ios::app | std::ios::binary : std::ios::binary) << body;
    }

    std::int64_t pass() { return ok(usage->read()); }

    // The session's rows as "id model input/cache_read/cache_write/cache_write_long/output [subagent] [fast]".
    std::vector<std::string> rows(const std::string& key) {
        auto db = raw();
        return ok(db.all(
            "SELECT id, model, input, cache_read, cache_write, cache_write_long, output, subagent, fast, turn FROM usage "
            "WHERE session = ? ORDER BY at, id",
            [](sqlite::Stmt& st) -> Result<std::string> {
                std::string id;
                std::optional<std::string> model, turn;
                std::int64_t n[5];
                bool subagent, fast;
                TRY(sqlite::Row(st).at(0, id).at(1, model).at(2, n[0]).at(3, n[1]).at(4, n[2]).at(5, n[3]).at(6, n[4])
                        .at(7, subagent).at(8, fast).at(9, turn).status());
                std::string out = id + " " + model.value_or("-");
                for (int i = 0; i < 5; ++i) out += (i ? "/" : " ") + std::to_string(n[i]);
                if (subagent) out += " subagent";
                if (fast) out += " fast";
                if (turn) out += " @" + *turn;
                return out;
            },
            key));
    }
    store::UsageFile file_state(const fs::path& p) { return ok(s->usage_files()).at(p.string()); }

    fs::path data = dir.path();
    boost::asio::thread_pool pool{1};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<Usage> usage;
};

TEST_F(UsageReader, EachAnswerCountsAsItsTranscriptSaysOnce) {
    struct Case {
        const char* name;
        std::string runtime;
        std::string body;
        std::vector<std::string> want;
        std::int64_t created_at = 1;
        // A Claude transcript named after the session's own runtime session, not one beside it.
        bool own_file = false;
    };
    const bj::object plain{{"input_tokens", 3}, {"output_tokens", 4}};
    const std::vector<Case> cases = {
        {"streamed answer", "claude",
         claude_answer("m1", {{"input_tokens", 9}, {"output_tokens", 5}}) +
             claude_answer("m1", {{"input_tokens", 9}, {"output_tokens", 120}}) +
             claude_answer("m1", {{"input_tokens", 9}, {"output_tokens", 40}}),
         {"m1 claude-opus-4-5 9/0/0/0/120"}},
        {"cache write split", "claude",
         claude_answer("m2", {{"cache_creation_input_tokens", 1000},
                              {"cache_creation", {{"ephemeral_1h_input_tokens", 600}, {"ephemeral_5m_input_tokens", 400}}},
                              {"cache_read_input_tokens", 7}}),
         {"m2 claude-opus-4-5 0/7/400/600/0"}},
        {"cache write without breakdown", "claude", claude_answer("m3", {{"cache_creation_input_tokens", 1000}}),
         {"m3 claude-opus-4-5 0/0/1000/0/0"}},
        {"breakdown that does not add up", "claude",
         claude_answer("m4", {{"cache_creation_input_tokens", 1000},
                              {"cache_creation", {{"ephemeral_1h_input_tokens", 100}, {"ephemeral_5m_input_tokens", 50}}}}),
         {"m4 claude-opus-4-5 0/0/900/100/0"}},
        {"synthetic answer", "claude", claude_answer("m5", plain, "<synthetic>"), {}},
        {"side conversation, fast", "claude",
         claude_answer("m6", {{"input_tokens", 1}, {"speed", "fast"}}, "claude-opus-4-5", true),
         {"m6 claude-opus-4-5 1/0/0/0/0 subagent fast"}},
        {"numbers that are not 64-bit integers", "claude",
         claude_answer("m7", {{"input_tokens", 1.5}, {"output_tokens", "9"}, {"cache_read_input_tokens", 18446744073709551615ull}}),
         {"m7 claude-opus-4-5 0/0/0/0/0"}},
        {"no usage, no id, garbage", "claude",
         line({{"type", "assistant"}, {"message", {{"id", "x"}, {"model", "m"}}}}) + "{\"usage\": not json\n" +
             line({{"type", "user"}, {"message", {{"usage", plain}}}}),
         {}},
        {"older than the session", "claude",
         claude_answer("m8", plain) + claude_answer("m9", plain, "claude-opus-4-5", false, "2026-01-02T03:04:10Z"),
         {"m9 claude-opus-4-5 3/0/0/0/4"}, kAt + 5'001 + 4'999},
        {"cached input", "codex",
         codex_meta("t-k9") + codex_model("gpt-6-sol") +
             codex_count({{"input_tokens", 1500}, {"cached_input_tokens", 1000}, {"output_tokens", 20}},
                         {{"total_tokens", 2520}}),
         {"codex:t-k9:2520 gpt-6-sol 500/1000/0/0/20"}},
        {"more cached than input", "codex",
         codex_meta("t-k10") + codex_count({{"input_tokens", 10}, {"cached_input_tokens", 30}}, {{"total_tokens", 40}}),
         {"codex:t-k10:40 - 0/30/0/0/0"}},
        {"a count repeated, a count without totals", "codex",
         codex_meta("t-k11") + codex_count({{"input_tokens", 10}}, {{"total_tokens", 12}}) +
             codex_count({{"input_tokens", 10}}, {{"total_tokens", 12}}) + codex_count({{"input_tokens", 1}}, nullptr) +
             codex_count({{"input_tokens", 2}}, bj::object{}),
         {"codex:t-k11:0 - 2/0/0/0/0", "codex:t-k11:12 - 10/0/0/0/0", "codex:t-k11:" + std::to_string(kAt) + " - 1/0/0/0/0"}},
        {"no info", "codex",
         codex_meta("t-k12") + line({{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}}), {}},
        // The clock stepped back after the session was made: its own transcripts still count.
        {"older than the session, in its own transcript", "claude", claude_answer("m10", plain),
         {"m10 claude-opus-4-5 3/0/0/0/4"}, kAt + 60'000, true},
        {"older than the session, in its own rollout", "codex",
         codex_meta("t-k14") + codex_count({{"input_tokens", 1}}, {{"total_tokens", 1}}), {"codex:t-k14:1 - 1/0/0/0/0"},
         kAt + 60'000},
        {"older than the session, in a rollout of its workspace", "codex",
         codex_meta("someone-else", "/w/k15") + codex_count({{"input_tokens", 1}}, {{"total_tokens", 1}}), {},
         kAt + 60'000},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto row = session("k" + std::to_string(i), c.runtime, c.created_at);
        ok(s->insert_session(row));
        write(c.runtime == "claude" ? claude_file(row, c.own_file ? *row.runtime_session_id : "a")
                                    : codex_file(*row.runtime_session_id),
              c.body);
    }
    s.notices();
    EXPECT_TRUE(usage->reading_all());
    pass();
    EXPECT_FALSE(usage->reading_all());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows("k" + std::to_string(i)), cases[i].want) << cases[i].name;
    EXPECT_EQ(s.notices(), std::vector<std::string>{"Usage"});
    // Nothing new: no rows and no notice.
    EXPECT_EQ(pass(), 0);
    EXPECT_TRUE(s.notices().empty());
}

// The session's live totals (the transcript tail) and the usage rows read the same lines into
// the same answers: calls, all input (cached and cache writes included), cached input, output.
TEST_F(UsageReader, TheTailAndTheRowsCountTheSameAnswers) {
    struct Case {
        const char* name;
        RuntimeKind runtime;
        std::string body;
        transcript::TranscriptUsage want;
    };
    auto cut = [](std::string l) { return l.substr(0, l.size() / 2); };
    const bj::object cached{{"input_tokens", 9}, {"cache_read_input_tokens", 100}, {"output_tokens", 5}};
    const std::vector<Case> cases = {
        {"streamed Claude answer", RuntimeKind::claude,
         claude_answer("m1", cached) +
             claude_answer("m1", {{"input_tokens", 9}, {"cache_read_input_tokens", 100}, {"output_tokens", 120}}) +
             claude_answer("m1", {{"input_tokens", 9}, {"cache_read_input_tokens", 100}, {"output_tokens", 40}}),
         {1, 109, 100, 120, "claude-opus-4-5"}},
        {"repeated Codex count", RuntimeKind::codex,
         codex_meta("t-k1") + codex_model("gpt-6-sol") +
             codex_count({{"input_tokens", 10}, {"cached_input_tokens", 4}, {"output_tokens", 2}}, {{"total_tokens", 12}}) +
             codex_count({{"input_tokens", 10}, {"cached_input_tokens", 4}, {"output_tokens", 2}}, {{"total_tokens", 12}}) +
             codex_count({{"input_tokens", 20}, {"output_tokens", 3}}, {{"total_tokens", 35}}),
         {2, 30, 4, 5, "gpt-6-sol"}},
        {"a line cut in half", RuntimeKind::claude,
         claude_answer("c1", cached) + cut(claude_answer("c2", cached)) + "\n" + claude_answer("c3", cached) +
             cut(claude_answer("c4", cached)),
         {2, 218, 200, 10, "claude-opus-4-5"}},
        {"a Codex line cut in half", RuntimeKind::codex,
         codex_meta("t-k3") + cut(codex_count({{"input_tokens", 10}}, {{"total_tokens", 10}})) + "\n" +
             codex_count({{"input_tokens", 7}}, {{"total_tokens", 17}}),
         {1, 7, 0, 0, std::nullopt}},
        {"usage: null", RuntimeKind::claude,
         line({{"type", "assistant"}, {"timestamp", kStamp},
               {"message", {{"id", "n1"}, {"model", "claude-opus-4-5"}, {"usage", nullptr}}}}) +
             claude_answer("n1", cached),
         {1, 109, 100, 5, "claude-opus-4-5"}},
        {"last_token_usage: null", RuntimeKind::codex,
         codex_meta("t-k5") + codex_count(nullptr, {{"total_tokens", 3}}) +
             codex_count({{"input_tokens", 3}}, {{"total_tokens", 3}}),
         {1, 3, 0, 0, std::nullopt}},
        // Out of range, of the wrong kind or negative: harmless either way.
        {"hostile counts", RuntimeKind::claude,
         claude_answer("h1", {{"input_tokens", 9'223'372'036'854'775'807LL},
                              {"cache_read_input_tokens", -5},
                              {"cache_creation_input_tokens", 10},
                              {"cache_creation", {{"ephemeral_1h_input_tokens", 40}}},
                              {"output_tokens", bj::array{1}}}) +
             line({{"type", "assistant"}, {"message", {{"id", "h2"}, {"model", "claude-opus-4-5"}, {"usage", 7}}}}),
         {1, 1'000'000'000'040, 0, 0, "claude-opus-4-5"}},
    };
    // Answer ids are the rows' keys across sessions: each case has ids of its own.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const bool claude = c.runtime == RuntimeKind::claude;
        auto row = session("k" + std::to_string(i), claude ? "claude" : "codex");
        ok(s->insert_session(row));
        const fs::path path = claude ? claude_file(row, *row.runtime_session_id) : codex_file(*row.runtime_session_id);
        write(path, c.body);
    }
    pass();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string key = "k" + std::to_string(i);
        const bool claude = c.runtime == RuntimeKind::claude;
        auto row = session(key, claude ? "claude" : "codex");
        transcript::TranscriptTail tail(c.runtime,
                                        claude ? claude_file(row, *row.runtime_session_id) : codex_file(*row.runtime_session_id));
        tail.read();
        EXPECT_EQ(tail.usage(), c.want) << c.name;

        auto db = raw();
        auto sums = ok(db.all(
            "SELECT count(*), coalesce(sum(input + cache_read + cache_write + cache_write_long), 0), "
            "coalesce(sum(cache_read), 0), coalesce(sum(output), 0) FROM usage WHERE session = ?",
            [](sqlite::Stmt& st) -> Result<std::vector<std::int64_t>> {
                std::vector<std::int64_t> n(4);
                TRY(sqlite::Row(st).at(0, n[0]).at(1, n[1]).at(2, n[2]).at(3, n[3]).status());
                return n;
            },
            key));
        ASSERT_EQ(sums.size(), 1u);
        EXPECT_EQ(sums[0], (std::vector<std::int64_t>{static_cast<std::int64_t>(c.want.model_calls),
                                                      static_cast<std::int64_t>(c.want.input_tokens),
                                                      static_cast<std::int64_t>(c.want.cached_tokens),
                                                      static_cast<std::int64_t>(c.want.output_tokens)}))
            << c.name;
    }
}

TEST_F(UsageReader, OnlyCompleteLinesAreReadAndAShrunkFileAgainFromTheStart) {
    auto row = session("s", "claude");
    ok(s->insert_session(row));
    ok(s->start_turn_for("t1", "s", "input", {}));  // keeps the session active
    auto p = claude_file(row);
    const std::string first = claude_answer("a", {{"output_tokens", 120}});
    std::string partial = claude_answer("b", {{"output_tokens", 1}});
    partial.pop_back();
    write(p, first + partial);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(file_state(p).offset, static_cast<std::int64_t>(first.size()));

    // The line is finished, and the answer of the first line streams on.
    write(p, "\n" + claude_answer("a", {{"output_tokens", 150}}), true);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("s"), (std::vector<std::string>{"a claude-opus-4-5 0/0/0/0/150 @t1", "b claude-opus-4-5 0/0/0/0/1 @t1"}));
    EXPECT_EQ(file_state(p).offset, static_cast<std::int64_t>(fs::file_size(p)));

    // Replaced by a shorter file: read from its start, known answers add nothing.
    write(p, claude_answer("a", {{"output_tokens", 1}}) + claude_answer("c", {{"output_tokens", 2}}));
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("s").size(), 3u);
    EXPECT_EQ(rows("s")[0], "a claude-opus-4-5 0/0/0/0/150 @t1");
}

// A transcript is read a slice at a time: a line longer than a slice (a tool's whole output) is
// passed over to its newline, the answers on either side of it still count, and while such a line
// is still being written the answers before it are counted and it waits for its newline.
TEST_F(UsageReader, ALineLongerThanASliceIsPassedOver) {
    auto row = session("s", "claude");
    ok(s->insert_session(row));
    ok(s->start_turn_for("t1", "s", "input", {}));
    auto p = claude_file(row);
    const std::string long_line = R"({"type":"user","message":{"content":")" + std::string(40u << 20, 'x');
    write(p, claude_answer("a", {{"output_tokens", 1}}) + long_line);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("s"), (std::vector<std::string>{"a claude-opus-4-5 0/0/0/0/1 @t1"}));
    EXPECT_EQ(file_state(p).offset, static_cast<std::int64_t>(claude_answer("a", {{"output_tokens", 1}}).size()));

    write(p, "\"}}\n" + claude_answer("b", {{"output_tokens", 2}}), true);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("s"), (std::vector<std::string>{"a claude-opus-4-5 0/0/0/0/1 @t1", "b claude-opus-4-5 0/0/0/0/2 @t1"}));
    EXPECT_EQ(file_state(p).offset, static_cast<std::int64_t>(fs::file_size(p)));
}

TEST_F(UsageReader, AnswersGoToTheTurnTheyFollow) {
    auto row = session("s", "claude");
    ok(s->insert_session(row));
    ok(s->start_turn_for("t1", "s", "input", {"p1", "U1", std::nullopt}));
    ok(s->start_turn_for("t2", "s", "input", {"p2", "U2", std::nullopt}));
    sql("UPDATE turns SET started_at = " + std::to_string(kAt) + " WHERE id = 't1';"
        "UPDATE turns SET started_at = " + std::to_string(kAt + 10'000) + " WHERE id = 't2';");
    write(claude_file(row), claude_answer("before", {}, "m", false, "2026-01-02T03:04:00Z") +
                                claude_answer("first", {}, "m", false, "2026-01-02T03:04:05Z") +
                                claude_answer("second", {}, "m", false, "2026-01-02T03:04:15Z"));
    pass();
    EXPECT_EQ(rows("s"), (std::vector<std::string>{"before m 0/0/0/0/0 @t1", "first m 0/0/0/0/0 @t1",
                                                   "second m 0/0/0/0/0 @t2"}));
    auto db = raw();
    EXPECT_EQ(ok(db.one_value<std::string>("SELECT person || ' ' || profile FROM usage WHERE id = 'second'")), "U2 p2");
}

TEST_F(UsageReader, WhichFilesASessionOwns) {
    // Without a cwd a session owns its project directory and its subagents' files; with one only
    // its own transcript, under any profile's home.
    auto own = session("own", "claude");
    auto taken = session("taken", "claude");
    taken.cwd = own.workspace;
    taken.runtime_session_id = "mine";
    taken.last_active_at = 2;  // listed first
    ok(s->insert_session(own));
    ok(s->insert_session(taken));
    auto project = former::claude_project_name(own.workspace);
    write(claude_file(own, "x"), claude_answer("x1", {}));
    write(claude_file(own, "x").parent_path() / "x" / "subagents" / "agent-1.jsonl", claude_answer("x2", {}));
    write(data / "homes" / "p2" / "projects" / project / "mine.jsonl", claude_answer("y1", {}));
    write(data / "homes" / "p2" / "projects" / project / "other.jsonl", claude_answer("z1", {}));
    pass();
    EXPECT_EQ(rows("taken"), std::vector<std::string>{"y1 claude-opus-4-5 0/0/0/0/0"});
    // Each file is read once a pass, for the first session that owns it.
    EXPECT_EQ(rows("own"), (std::vector<std::string>{"x1 claude-opus-4-5 0/0/0/0/0", "x2 claude-opus-4-5 0/0/0/0/0 subagent",
                                                     "z1 claude-opus-4-5 0/0/0/0/0"}));
}

TEST_F(UsageReader, CodexFilesOfNobodyAreNeverReadAgain) {
    auto stray = codex_file("stray");
    write(stray, codex_meta("stray") + codex_count({{"input_tokens", 1}}, {{"total_tokens", 1}}));
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(file_state(stray), (store::UsageFile{std::nullopt, static_cast<std::int64_t>(fs::file_size(stray)), std::nullopt}));

    // A session whose workspace is the file's working directory owns it; the model in force is kept.
    auto row = session("c", "codex");
    row.runtime_session_id.reset();
    ok(s->insert_session(row));
    auto p = codex_file("by-cwd");
    write(p, codex_meta("by-cwd", row.workspace) + codex_model("gpt-6-sol"));
    write(stray, codex_count({{"input_tokens", 2}}, {{"total_tokens", 3}}), true);
    ok(s->start_turn_for("t1", "c", "input", {}));
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(file_state(p).model, "gpt-6-sol");
    write(p, codex_count({{"input_tokens", 5}}, {{"total_tokens", 5}}), true);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("c"), std::vector<std::string>{"codex:by-cwd:5 gpt-6-sol 5/0/0/0/0 @t1"});
    EXPECT_EQ(file_state(stray).session, std::nullopt);
}

TEST_F(UsageReader, LaterPassesLookOnlyAtActiveSessions) {
    auto idle = session("idle", "claude"), busy = session("busy", "claude");
    ok(s->insert_session(idle));
    ok(s->insert_session(busy));
    write(claude_file(idle), claude_answer("i1", {}));
    write(claude_file(busy), claude_answer("b1", {}));
    EXPECT_EQ(pass(), 2);
    ok(s->start_turn_for("t1", "busy", "input", {}));
    write(claude_file(idle), claude_answer("i2", {}), true);
    write(claude_file(busy), claude_answer("b2", {}), true);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(rows("idle").size(), 1u);
    EXPECT_EQ(rows("busy").size(), 2u);
}

TEST_F(UsageReader, AFailedPassIsNotCountedAsComplete) {
    auto row = session("s", "claude");
    ok(s->insert_session(row));
    write(claude_file(row), claude_answer("a", {}));
    sql("ALTER TABLE usage RENAME TO kept");
    EXPECT_FALSE(usage->read());
    EXPECT_TRUE(usage->reading_all());
    sql("ALTER TABLE kept RENAME TO usage");
    // Still the first pass: the session is read although no turn of it ran.
    EXPECT_EQ(pass(), 1);
    EXPECT_FALSE(usage->reading_all());
}

TEST_F(UsageReader, TheTaskReadsAtOnceAndStops) {
    auto row = session("s", "claude");
    ok(s->insert_session(row));
    write(claude_file(row), claude_answer("a", {}));
    boost::asio::io_context io;
    usage->start(io.get_executor());
    bool read = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            read = co_await orvane::testing::eventually([&] { return !usage->reading_all(); }, std::chrono::seconds(20),
                                                        boost::asio::use_awaitable);
            usage->stop();
        },
        boost::asio::detached);
    // The loop runs out of work once the task has stopped.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(read);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(rows("s").size(), 1u);
}

// ---- Prices

TEST(UsagePrices, PriceByModelKey) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"claude-opus-4-5", 5.0},          {"claude-opus-4-5[1m]", 5.0}, {"Claude-Opus-4-5", 5.0},
        {"claude-opus-4-55", std::nullopt}, {"claude-opus-4-5-1", std::nullopt}, {"claude-fable-5-1", 10.0},
        {"gpt-6.1-sol", 2.0},              {"unknown", std::nullopt},
    };
    for (auto& [model, input] : cases) {
        auto p = price(model);
        EXPECT_EQ(p ? std::optional<double>(p->input) : std::nullopt, input) << model;
    }
    EXPECT_EQ(price("claude-fable-5-1")->cache_read, 0.25);
}

TEST(UsagePrices, CostOfAGroup) {
    store::UsageGroup g;
    g.day = "2026-01-02";
    g.session = "s";
    g.runtime = "claude";
    g.model = "claude-opus-4-5";
    g.fast = true;
    g.tokens.input = 1'000'000;
    EXPECT_EQ(cost(g), 10.0);
    g.fast = false;
    g.tokens.input = 0;
    g.tokens.cache_write = 1'000'000;
    g.tokens.cache_write_long = 1'000'000;
    g.tokens.cache_read = 2'000'000;
    g.tokens.output = 1'000'000;
    EXPECT_EQ(cost(g), 6.25 + 10.0 + 1.0 + 25.0);
    auto row = [](const store::UsageGroup& group) {
        std::string text;
        json::Writer out(text);
        to_json(out, group);
        return text;
    };
    EXPECT_EQ(json::parse(row(g))->at("cacheWrite").as_int64(), 2'000'000);
    g.model.reset();
    EXPECT_EQ(cost(g), std::nullopt);
    g.model = "gpt-9";
    EXPECT_EQ(row(g),
              R"({"day":"2026-01-02","session":"s","thread":null,"person":null,"profile":null,"runtime":"claude",)"
              R"("model":"gpt-9","calls":0,"input":0,"cacheRead":2000000,"cacheWrite":2000000,"output":1000000,"cost":null})");
    // Counts read from transcripts may be as large as a number gets: their sum stops there.
    g.tokens.cache_write = std::numeric_limits<std::int64_t>::max();
    g.thread = 7;
    g.person = "p@x.test";
    EXPECT_EQ(json::parse(row(g))->at("cacheWrite").as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(json::parse(row(g))->at("thread").as_int64(), 7);
    EXPECT_EQ(json::parse(row(g))->at("person").as_string(), "p@x.test");
}

TEST(UsagePrices, TableWithItsNote) {
    auto table = price_table();
    EXPECT_EQ(table.at("note").as_string(),
              "美元 / 100 万 token · 各类 token × 单价后相加；Claude fast ×2。GPT 按标准短上下文估算，仅记录输入、缓存读取和输出。"
              "GPT 价目核对于 2026-10-02，Claude 沿用 2026-09 价目");
    const auto& rows = table.at("rows").as_array();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(json::write(rows[0]),
              R"({"model":"gpt-6-astra","input":10.0,"cacheRead":1.0,"cacheWrite":null,"cacheWriteLong":null,"output":50.0})");
    EXPECT_EQ(json::write(rows[19]),
              R"({"model":"claude-haiku-4-5","input":1.0,"cacheRead":0.1,"cacheWrite":1.25,"cacheWriteLong":2.0,"output":5.0})");
}

}  // namespace
}  // namespace orvane::usage
