// The machine's own conversations: listing, finding, reading and copying them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "error_of.hpp"
#include "machine_sessions.hpp"
#include "temp_dir.hpp"

namespace orvane::machine_sessions {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::string line(const bj::value& v) { return bj::serialize(v) + "\n"; }

// ---- Claude lines
std::string claude_user(const std::string& text, const std::string& cwd = "/work/a") {
    return line({{"type", "user"}, {"cwd", cwd}, {"timestamp", "2026-01-02T03:04:05.006Z"},
                 {"message", {{"role", "user"}, {"content", text}}}});
}
std::string claude_answer(const std::string& text, const std::string& model = "claude-opus-4-5") {
    return line({{"type", "assistant"},
                 {"timestamp", "2026-01-02T03:04:06Z"},
                 {"message", {{"model", model}, {"content", bj::array{{{"type", "text"}, {"text", text}}}}}}});
}
std::string claude_titled(const char* type, const char* key, const std::string& title) {
    return line({{"type", type}, {key, title}});
}

// ---- Codex lines
std::string codex_meta(const std::string& id, const std::string& cwd = "/work/b") {
    return line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}}}});
}
std::string codex_item(const std::string& role, const std::string& text) {
    return line({{"type", "response_item"},
                 {"timestamp", "2026-01-02T03:04:05Z"},
                 {"payload", {{"type", "message"}, {"role", role}, {"content", bj::array{{{"type", "input_text"}, {"text", text}}}}}}});
}
std::string codex_event(const std::string& type, const std::string& text) {
    return line({{"type", "event_msg"}, {"payload", {{"type", type}, {"message", text}}}});
}
std::string codex_model(const std::string& model) {
    return line({{"type", "turn_context"}, {"payload", {{"model", model}}}});
}

class MachineSessions : public testing::InTempDir {
protected:
    MachineRoots roots = MachineRoots::of({{"HOME", dir.string()}, {"CODEX_HOME", (dir / "codex").string()}});

    // Writes a transcript whose modification time is `age` seconds before now.
    fs::path write(const fs::path& p, const std::string& body, int age = 100) {
        fs::create_directories(p.parent_path());
        put(p, body);
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
        return p;
    }
    fs::path claude(const std::string& id, const std::string& body, int age = 100) {
        return write(roots.claude_root / "-work-a" / (id + ".jsonl"), body, age);
    }
    fs::path rollout(const std::string& day, const std::string& id, const std::string& body, int age = 100) {
        return write(roots.codex_root / "2026" / day / ("rollout-2026-01-" + day + "T10-00-00-" + id + ".jsonl"), body,
                     age);
    }
};

TEST_F(MachineSessions, RootsFollowTheEnvironment) {
    EXPECT_EQ(roots.claude_root, dir / ".claude" / "projects");
    EXPECT_EQ(roots.codex_root, dir / "codex" / "sessions");
    EXPECT_EQ(MachineRoots::of({{"HOME", "/h"}}).codex_root, fs::path("/h/.codex/sessions"));
}

TEST_F(MachineSessions, ListsNewestFirstWithTitlesModelsAndOneFilePerId) {
    claude("c-1", claude_user("first ask") + claude_answer("ok") + claude_titled("custom-title", "customTitle", "Mine") +
                      claude_titled("ai-title", "aiTitle", "Generated"),
           300);
    claude("c-2", claude_user("second ask") + claude_titled("summary", "summary", "old") +
                      claude_titled("summary", "summary", " newest ") + claude_answer("x", "<synthetic>"),
           50);
    // Only wrappers and reminders: nothing the person said.
    claude("c-3", claude_user("<command-name>/clear</command-name>") + claude_user("<system-reminder>x") +
                      claude_user("Caveat: the messages below") + claude_answer("ok"),
           10);
    // Two rollouts of one thread: the newer one's summary counts.
    rollout("01", "t-1", codex_meta("t-1") + codex_item("user", "older ask") + codex_model("gpt-6-sol"), 400);
    rollout("02", "t-1", codex_meta("t-1") + codex_item("user", "newer ask") + codex_model("gpt-6-luna"), 200);
    rollout("02", "t-2", codex_meta("t-2") + codex_item("user", "third ask"), 20);
    put(roots.codex_root.parent_path() / "session_index.jsonl",
        "{\"id\":\"t-1\",\"thread_name\":\"first name\"}\nnot json\n{\"id\":\"t-1\",\"thread_name\":\"  later name \"}\n"
        "{\"id\":\"t-2\",\"thread_name\":\"  \"}\n");

    auto all = list(roots, 100);
    std::vector<std::string> ids;
    for (auto& s : all) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"t-2", "c-2", "t-1", "c-1"}));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].title, std::nullopt);
    EXPECT_EQ(all[1].title, "newest");
    EXPECT_EQ(all[1].model, std::nullopt);
    EXPECT_EQ(all[2].first, "newer ask");
    EXPECT_EQ(all[2].model, "gpt-6-luna");
    EXPECT_EQ(all[2].title, "later name");
    EXPECT_EQ(all[2].cwd, "/work/b");
    EXPECT_EQ(all[3].title, "Mine");
    EXPECT_EQ(all[3].model, "claude-opus-4-5");
    EXPECT_EQ(all[3].cwd, "/work/a");
    EXPECT_EQ(all[3].size, fs::file_size(all[3].path));

    EXPECT_EQ(list(roots, 2).size(), 2u);
    auto json = bj::serialize(to_json(all[0]));
    EXPECT_TRUE(json.starts_with(R"({"runtime":"codex","id":"t-2","cwd":"/work/b","title":null,"first":"third ask")"))
        << json;
    EXPECT_TRUE(json.ends_with(R"(,"session":null})")) << json;
}

TEST_F(MachineSessions, FirstMessageIsCollapsedAndCut) {
    // 250 characters with a line break and a run of blanks.
    claude("long", claude_user("x  y\nz" + std::string(244, 'w')));
    claude("short", claude_user(" a\t b "));
    EXPECT_EQ(*find(roots, RuntimeKind::claude, "long")->first, "x y z" + std::string(195, 'w') + "…");
    EXPECT_EQ(*find(roots, RuntimeKind::claude, "short")->first, "a b");
}

TEST_F(MachineSessions, ModelChangedInTheTailOfALargeFileIsShown) {
    std::string body = codex_meta("big") + codex_item("user", "ask") + codex_model("gpt-6-sol");
    const std::string filler = codex_item("assistant", std::string(1000, 'x'));
    while (body.size() < 300 * 1024) body += filler;
    body += codex_model("gpt-6-astra");
    rollout("03", "big", body);
    auto s = find(roots, RuntimeKind::codex, "big");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->model, "gpt-6-astra");
}

TEST_F(MachineSessions, FindRefusesIdsThatAreNotPlainNames) {
    claude("ok-1", claude_user("hello"));
    write(roots.claude_root / "x.jsonl", claude_user("outside a project"));
    rollout("01", "t-9", codex_meta("t-9") + codex_item("user", "hi"));
    struct Case {
        RuntimeKind runtime;
        const char* id;
        bool found;
    };
    const Case cases[] = {
        {RuntimeKind::claude, "ok-1", true},   {RuntimeKind::codex, "t-9", true},
        {RuntimeKind::claude, "../x", false},  {RuntimeKind::claude, "-work-a/ok-1", false},
        {RuntimeKind::claude, "ok-1.", false}, {RuntimeKind::codex, "t.9", false},
        {RuntimeKind::claude, "", false},      {RuntimeKind::claude, "ok 1", false},
        {RuntimeKind::codex, "t", false},
    };
    for (const auto& c : cases) EXPECT_EQ(find(roots, c.runtime, c.id).has_value(), c.found) << c.id;
}

TEST_F(MachineSessions, CodexAnswersInARowReadAsOneMessage) {
    auto p = rollout("04", "r", codex_meta("r") + codex_item("user", "<environment_context>x</environment_context>") +
                                    codex_item("user", "do it") + codex_item("assistant", "one") +
                                    codex_item("assistant", "two") + codex_item("assistant", "three") +
                                    codex_item("user", "and then") + codex_item("assistant", "four"));
    auto read = conversation(RuntimeKind::codex, p, 1000);
    const std::int64_t at = 1'767'323'045'000;  // 2026-01-02T03:04:05Z
    EXPECT_EQ(read.said, (std::vector<Said>{{true, "do it", at},
                                            {false, "one\n\ntwo\n\nthree", at},
                                            {true, "and then", at},
                                            {false, "four", at}}));
    EXPECT_EQ(read.total, 4u);
    EXPECT_EQ(bj::serialize(to_json(read.said[0])), R"({"person":true,"text":"do it","at":1767323045000})");
    auto missing = conversation(RuntimeKind::codex, dir / "missing.jsonl", 1000);
    EXPECT_TRUE(missing.said.empty());
    EXPECT_EQ(missing.total, 0u);
}

// Only the last messages are held while the file is read; an agent's texts that follow one another
// are still joined when the message they join was the first of those kept.
TEST_F(MachineSessions, OnlyTheLastMessagesAreKeptAndAllAreCounted) {
    const std::int64_t at = 1'767'323'045'000;
    auto p = rollout("07", "k", codex_meta("k") + codex_item("user", "do it") + codex_item("assistant", "one") +
                                    codex_item("user", "and then") + codex_item("assistant", "two") +
                                    codex_item("assistant", "three"));
    struct Case {
        std::size_t keep;
        std::vector<Said> said;
    };
    const Case cases[] = {
        {1, {{false, "two\n\nthree", at}}},
        {2, {{true, "and then", at}, {false, "two\n\nthree", at}}},
        {0, {}},
        {9, {{true, "do it", at}, {false, "one", at}, {true, "and then", at}, {false, "two\n\nthree", at}}},
    };
    for (const auto& c : cases) {
        auto read = conversation(RuntimeKind::codex, p, c.keep);
        EXPECT_EQ(read.said, c.said) << c.keep;
        EXPECT_EQ(read.total, 4u) << c.keep;
    }
}

// Only a regular file is read as a transcript: a FIFO in its place gives nothing at once, instead
// of holding the reading thread until something writes to it.
TEST_F(MachineSessions, AFifoInATranscriptsPlaceIsNotRead) {
    const fs::path fifo = dir / "waiting.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = conversation(RuntimeKind::codex, fifo, 10);
    EXPECT_TRUE(read.said.empty());
    EXPECT_EQ(read.total, 0u);
    EXPECT_FALSE(summarize(RuntimeKind::codex, fifo, 0, 0));
}

// A long conversation is read a line at a time, each line's memory gone before the next.
TEST_F(MachineSessions, AConversationOfManyLinesIsReadWhole) {
    std::string lines = codex_meta("m");
    for (int i = 0; i < 5'000; ++i) lines += codex_item(i % 2 ? "assistant" : "user", "line " + std::to_string(i));
    auto read = conversation(RuntimeKind::codex, rollout("08", "m", lines), 2);
    EXPECT_EQ(read.total, 5'000u);
    EXPECT_EQ(read.said, (std::vector<Said>{{true, "line 4998", 1'767'323'045'000}, {false, "line 4999", 1'767'323'045'000}}));
}

// A line past the reader's limit (a tool's whole output) is passed over to its newline; the
// conversation around it reads as ever, and the long line's words are not in it.
TEST_F(MachineSessions, ALineOverTheLimitIsPassedOver) {
    auto p = rollout("06", "l", codex_meta("l") + codex_item("user", "before") +
                                    codex_item("assistant", std::string(65u << 20, 'x')) +
                                    codex_item("user", "after") + codex_item("assistant", "done"));
    auto said = conversation(RuntimeKind::codex, p, 1000).said;
    EXPECT_EQ(said, (std::vector<Said>{{true, "before", 1'767'323'045'000},
                                       {true, "after", 1'767'323'045'000},
                                       {false, "done", 1'767'323'045'000}}));
}

TEST_F(MachineSessions, EventsWinOverResponseItems) {
    auto p = rollout("05", "e", codex_meta("e") + codex_item("user", "item words") + codex_event("user_message", "event words") +
                                    codex_item("assistant", "item answer") + codex_event("agent_message", "event answer"));
    auto said = conversation(RuntimeKind::codex, p, 1000).said;
    EXPECT_EQ(said, (std::vector<Said>{{true, "event words", std::nullopt}, {false, "event answer", std::nullopt}}));
    EXPECT_EQ(find(roots, RuntimeKind::codex, "e")->first, "event words");
}

TEST_F(MachineSessions, CopiesEveryRolloutOfTheThreadThroughPartNames) {
    auto older = rollout("01", "t-5", codex_meta("t-5") + codex_item("user", "before"), 300);
    auto newer = rollout("02", "t-5", codex_meta("t-5") + codex_item("user", "after"), 100);
    rollout("02", "t-6", codex_meta("t-6") + codex_item("user", "other"), 100);
    auto s = find(roots, RuntimeKind::codex, "t-5");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path, newer);
    auto dest = dir / "data" / "transcripts" / "codex";
    // An earlier copy is replaced.
    write(dest / "2026" / "02" / newer.filename(), "stale");
    auto copied = copy_transcript(roots, *s, dest);
    ASSERT_TRUE(copied) << testing::error_of(copied);
    EXPECT_EQ(*copied, dest / "2026" / "02" / newer.filename());
    EXPECT_EQ(files::read_file(*copied).value(), files::read_file(newer).value());
    EXPECT_EQ(files::read_file(dest / "2026" / "01" / older.filename()).value(), files::read_file(older).value());
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dest))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{older.filename().string(), newer.filename().string()}));
}

TEST_F(MachineSessions, CopyRefusesAFileOutsideTheRoot) {
    auto outside = write(dir / "elsewhere" / "c-1.jsonl", claude_user("hi"));
    for (auto path : {outside, roots.claude_root / "-work-a" / ".." / ".." / ".." / "elsewhere" / "c-1.jsonl"}) {
        MachineSession s{.runtime = RuntimeKind::claude, .id = "c-1", .path = path};
        auto copied = copy_transcript(roots, s, dir / "dest");
        EXPECT_EQ(testing::error_of(copied), path.string() + " is not the machine's");
    }
    EXPECT_FALSE(fs::exists(dir / "dest"));
}

TEST_F(MachineSessions, ACopyRefusedSaysWhyInItsMessageAndLeavesNoPart) {
    auto path = write(roots.claude_root / "-work-a" / "c-2.jsonl", claude_user("hi"));
    MachineSession s{.runtime = RuntimeKind::claude, .id = "c-2", .path = path};
    const auto dest = dir / "dest";
    auto copied = copy_transcript(roots, s, dest, 16);
    ASSERT_FALSE(copied);
    // The admin page shows the message alone: the reason is in it.
    EXPECT_EQ(copied.error().message(), "copying " + path.string() + ": the file is larger than 16 bytes");
    EXPECT_TRUE(fs::is_empty(dest / "-work-a"));
}

// Absent values are written as null, never left out: clients read every key.
TEST(MachineRecords, EveryKeyIsWrittenAbsentOnesAsNull) {
    MachineSession empty;
    empty.id = "e";
    EXPECT_EQ(bj::serialize(to_json(empty)),
              R"({"runtime":"claude","id":"e","cwd":"","title":null,"first":null,"model":null,"updatedAt":0,)"
              R"("size":0,"session":null})");
    EXPECT_EQ(bj::serialize(to_json(Said{false, "ok", std::nullopt})), R"({"person":false,"text":"ok","at":null})");
}

}  // namespace
}  // namespace orvane::machine_sessions
