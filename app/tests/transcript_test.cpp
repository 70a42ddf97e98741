// Reading the agents' transcripts: the incremental tail and its timelines, and where a session's
// transcript file is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"

namespace orvane::transcript {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const fs::path kData = fs::path(ORVANE_SOURCE_DIR) / "app/tests/data/transcripts";

// ---- The tail

class Tail : public testing::InTempDir {
protected:
    fs::path file() const { return dir / "t.jsonl"; }
    void append(std::string_view bytes) { std::ofstream(file(), std::ios::binary | std::ios::app) << bytes; }

    static std::vector<std::string> summary(const std::vector<TimelineEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            std::string s(word(e.kind));
            if (e.tool) s += " " + *e.tool;
            if (e.call_id) s += " #" + *e.call_id;
            if (e.ok) s += *e.ok ? " ok" : " failed";
            if (e.subagent) s += " side";
            s += ": " + e.text;
            out.push_back(s);
        }
        return out;
    }

    static TranscriptTail read_fixture(RuntimeKind kind, const char* name) {
        TranscriptTail tail(kind, kData / name);
        tail.read();
        return tail;
    }
};

TEST_F(Tail, ALineWithoutItsNewlineWaitsForIt) {
    TranscriptTail tail(RuntimeKind::claude, file());
    // No file yet: nothing, and nothing consumed.
    EXPECT_EQ(tail.read(), (std::pair<std::size_t, std::vector<TimelineEntry>>{0, {}}));

    append(R"({"type":"user","message":{"content":"one"}})" "\n" R"({"type":"user","message":{"content":"tw)");
    auto [first, fresh] = tail.read();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(summary(fresh), std::vector<std::string>{"user: one"});

    append(R"(o"}})");
    EXPECT_TRUE(tail.read().second.empty());
    append("\n");
    auto [second, more] = tail.read();
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(summary(more), std::vector<std::string>{"user: two"});
    EXPECT_TRUE(tail.read().second.empty());
    EXPECT_EQ(tail.entries().size(), 2u);
    EXPECT_EQ(tail.offset(), fs::file_size(file()));
}

TEST_F(Tail, AFileOfManyPiecesGivesEveryLineOnceWhereverThePiecesEnd) {
    // Lines of every length around the size a read takes at once, one of them longer than it and
    // one with an invalid byte, so that pieces end inside lines, inside a character and on a
    // newline: every line comes once, whole and in order.
    std::string text;
    std::vector<std::string> expected;
    const std::size_t lengths[] = {1, 100, 70'000, 262'000, 262'144, 600'000, 5, 262'143, 3};
    int i = 0;
    for (const auto length : lengths) {
        std::string body(length, static_cast<char>('a' + i % 26));
        if (i == 5) body[100] = '\xFF';
        text += R"({"type":"user","message":{"content":")" + body + "\"}}\n";
        std::string shown = i == 5 ? body.substr(0, 100) + "\uFFFD" + body.substr(101) : body;
        expected.push_back("user: " + clip(shown));
        ++i;
    }
    append(text);
    TranscriptTail tail(RuntimeKind::claude, file());
    auto [first, fresh] = tail.read();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(summary(fresh), expected);
    EXPECT_EQ(tail.offset(), text.size());
    // A line being written across the next read waits for its newline.
    append(R"({"type":"user","message":{"content":")" + std::string(300'000, 'z'));
    EXPECT_TRUE(tail.read().second.empty());
    append("\"}}\n");
    auto [at, more] = tail.read();
    EXPECT_EQ(at, expected.size());
    ASSERT_EQ(more.size(), 1u);
}

// A line past the limit gives nothing and is passed over to its newline, however it arrives
// (whole, or growing across reads and slices); the lines after it are read as ever, and the
// reader never holds the long line.
TEST_F(Tail, ALineOverTheLimitIsPassedOverToItsNewline) {
    const std::string before = R"({"type":"user","message":{"content":"before"}})" "\n";
    const std::string after = R"({"type":"user","message":{"content":"after"}})" "\n";
    const std::string long_head = R"({"type":"user","message":{"content":")";
    append(before + long_head + std::string(700'000, 'x'));
    TranscriptTail tail(RuntimeKind::claude, file(), 300'000);
    auto [first, fresh] = tail.read();
    EXPECT_EQ(summary(fresh), std::vector<std::string>{"user: before"});
    // More of the long line, then its end and a line after it.
    append(std::string(400'000, 'y'));
    EXPECT_TRUE(tail.read().second.empty());
    append("\"}}\n" + after);
    EXPECT_EQ(summary(tail.read().second), std::vector<std::string>{"user: after"});
    // Read in slices smaller than the line, the same.
    append(long_head + std::string(900'000, 'z') + "\"}}\n" + after);
    std::vector<TimelineEntry> sliced;
    for (;;) {
        auto slice = tail.next_slice(128 * 1024);
        sliced.insert(sliced.end(), slice.entries.begin(), slice.entries.end());
        if (!slice.more) break;
    }
    EXPECT_EQ(summary(sliced), std::vector<std::string>{"user: after"});
    // A line just under the limit is still read.
    append(long_head + std::string(200'000, 'w') + "\"}}\n");
    EXPECT_EQ(tail.read().second.size(), 1u);
}

// Everything a tail hands on in slices of at most `most` bytes until none is left: the entries in
// order, the last totals, and how many slices said they started over.
struct Sliced {
    std::vector<TimelineEntry> entries;
    TranscriptUsage usage;
    int restarts = 0;
};
Sliced read_in_slices(TranscriptTail& tail, std::uint64_t most) {
    Sliced out;
    for (;;) {
        auto slice = tail.next_slice(most);
        out.restarts += slice.restarted ? 1 : 0;
        out.entries.insert(out.entries.end(), slice.entries.begin(), slice.entries.end());
        out.usage = slice.usage;
        if (!slice.more) return out;
    }
}

// Claude answers with usage (one streamed over two lines), user lines of every length around the
// slices' sizes, one with an invalid byte, and lines that give nothing.
std::string mixed_transcript(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        const std::string id = "msg_" + std::to_string(i);
        text += R"({"type":"assistant","timestamp":"2025-03-01T10:00:01.000Z","message":{"id":")" + id +
                R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":"answer )" + std::to_string(i) +
                R"("}],"usage":{"input_tokens":10,"output_tokens":1}}})" "\n";
        text += R"({"type":"assistant","message":{"id":")" + id +
                R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":"more"}],)"
                R"("usage":{"input_tokens":10,"output_tokens":4}}})" "\n";
        std::string body(static_cast<std::size_t>(1 + (i * 7919) % 9000), static_cast<char>('a' + i % 26));
        if (i % 5 == 3) body[body.size() / 2] = '\xFF';
        text += R"({"type":"user","message":{"content":")" + body + "\"}}\n";
        text += "not json\n\n";
    }
    return text;
}

TEST_F(Tail, SlicesOfAnySizeGiveTheEntriesAndTotalsOfOneRead) {
    const std::string text = mixed_transcript(0, 40) + R"({"type":"user","message":{"content":")" +
                             std::string(20'000, 'L') + "\"}}\n";
    append(text);
    TranscriptTail whole(RuntimeKind::claude, file());
    whole.read();
    ASSERT_GT(whole.entries().size(), 100u);
    ASSERT_GT(whole.usage().model_calls, 0u);
    // From a few bytes (slices end inside lines and characters) to more than the whole file;
    // the last line is longer than all but that.
    for (const std::uint64_t most : {7ull, 4096ull, 65'536ull, 1ull << 22}) {
        TranscriptTail tail(RuntimeKind::claude, file());
        const auto got = read_in_slices(tail, most);
        EXPECT_EQ(got.entries, whole.entries()) << most;
        EXPECT_EQ(got.usage, whole.usage()) << most;
        EXPECT_EQ(got.restarts, 0) << most;
        EXPECT_EQ(tail.offset(), text.size()) << most;
        // Slices are handed on, not kept.
        EXPECT_TRUE(tail.entries().empty()) << most;
    }
}

TEST_F(Tail, AShorterFileStartsTheSlicesOverFromItsStart) {
    append(mixed_transcript(0, 10) + R"({"type":"user","message":{"content":"cut off)");
    TranscriptTail tail(RuntimeKind::claude, file());
    const auto before = read_in_slices(tail, 4096);
    ASSERT_FALSE(before.entries.empty());
    // Replaced by a shorter file: the line that waited for its newline is gone with it.
    const std::string shorter = mixed_transcript(20, 23);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << shorter;
    ASSERT_LT(shorter.size(), tail.offset());
    const auto after = read_in_slices(tail, 100);
    EXPECT_EQ(after.restarts, 1);
    TranscriptTail fresh(RuntimeKind::claude, file());
    fresh.read();
    EXPECT_EQ(after.entries, fresh.entries());
    EXPECT_EQ(tail.offset(), shorter.size());
    // Totals are kept over a restart: answers already counted are not counted again.
    EXPECT_EQ(after.usage.model_calls, before.usage.model_calls + fresh.usage().model_calls);
    // Nothing new: no restart, nothing handed on.
    const auto again = tail.next_slice(100);
    EXPECT_FALSE(again.restarted);
    EXPECT_FALSE(again.more);
    EXPECT_TRUE(again.entries.empty());
}

TEST_F(Tail, CarriageReturnsBlankLinesAndNonJsonLines) {
    append("{\"type\":\"user\",\"message\":{\"content\":\"a\"}}\r\n"
           "\n"
           "not json at all\n"
           "{\"type\":\"user\",\"message\":{\"content\":\"b\xFF\"}}\r\n"
           "{\"type\":\"user\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"content\":\"\"}}\n");
    TranscriptTail tail(RuntimeKind::claude, file());
    auto [first, fresh] = tail.read();
    EXPECT_EQ(summary(fresh), (std::vector<std::string>{"user: a", "user: b\uFFFD", "user: "}));
    EXPECT_EQ(fresh[2].at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(fresh[0].at, std::nullopt);
}

TEST_F(Tail, InvalidUtf8IsMendedWhereverItStands) {
    // Each invalid byte becomes U+FFFD: encoded surrogates, overlong forms, code points past
    // U+10FFFF and cut sequences; a valid four-byte character stays; a key may hold one too; a
    // line with one outside its texts is no JSON after mending either.
    struct Case {
        std::string content;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        // (Literals are split after a hex escape so that the next character is not read into it.)
        {"\"content\":\"a\xED\xA0\x80" "b\"", "a\uFFFD\uFFFD\uFFFDb"},
        {"\"content\":\"\xC0\xAF\"", "\uFFFD\uFFFD"},
        {"\"content\":\"\xF4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\"content\":\"x\xE6\x97\"", "x\uFFFD\uFFFD"},
        {"\"content\":\"\xF0\x9F\x98\x80 \xE5\xAE\x8C\"", "\U0001F600 完"},
        {"\"k\xFF\":1,\"content\":\"in a key\"", "in a key"},
        {"\xFF\"content\":\"outside\"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir / "mended.jsonl";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << R"({"type":"user","message":{)" << c.content << "}}\n";
        TranscriptTail tail(RuntimeKind::claude, path);
        auto [first, fresh] = tail.read();
        if (!c.text) {
            EXPECT_TRUE(fresh.empty()) << c.content;
            continue;
        }
        ASSERT_EQ(fresh.size(), 1u) << c.content;
        EXPECT_EQ(fresh[0].text, *c.text) << c.content;
    }
}

TEST_F(Tail, ClaudeAnswerOnThreeLinesCountsOnce) {
    auto tail = read_fixture(RuntimeKind::claude, "claude_answer_on_three_lines.jsonl");
    EXPECT_EQ(summary(tail.entries()), (std::vector<std::string>{
                                           "thinking: Let me look.",
                                           "assistant: Here it is.",
                                           "tool_call Bash #toolu_1: {\n  \"command\": \"ls\"\n}",
                                           "tool_result #toolu_1 failed: a.txt",
                                           "assistant: No response requested.",
                                           "user side: a side task",
                                       }));
    // msg_1 once; the synthetic answer adds its tokens but keeps the model.
    EXPECT_EQ(tail.usage(), (TranscriptUsage{2, 124, 100, 9, "claude-sonnet-4-5"}));
    EXPECT_EQ(tail.entries()[0].at, "2025-03-01T10:00:01.000Z");
}

TEST_F(Tail, ClaudeChatPostsAndTheirResultsAreHidden) {
    auto tail = read_fixture(RuntimeKind::claude, "claude_chat_post.jsonl");
    EXPECT_EQ(summary(tail.entries()), (std::vector<std::string>{
                                           "tool_call Read #toolu_read: {\n  \"file_path\": \"/a\"\n}",
                                           "tool_result #toolu_read ok: file text",
                                       }));
}

TEST_F(Tail, CodexMessagesCommandsAndExitCodes) {
    auto tail = read_fixture(RuntimeKind::codex, "codex_commands.jsonl");
    EXPECT_EQ(summary(tail.entries()), (std::vector<std::string>{
                                           "user: list the files",
                                           "thinking: Listing.",
                                           "tool_call shell #call_0: {\n  \"command\": [\n    \"ls\"\n  ]\n}",
                                           "tool_result #call_0 ok: Process exited with code 0\na.txt",
                                           "tool_result #call_2 failed: Process exited with code 2\nno such file",
                                           "tool_result #call_3 ok: plain output",
                                           "assistant: There is a.txt.",
                                       }));
    // A negative or fractional count is 0.
    EXPECT_EQ(tail.usage(), (TranscriptUsage{2, 30, 4, 2, "gpt-5-codex"}));
}

TEST_F(Tail, CodexScriptsShowTheirToolCalls) {
    struct Case {
        const char* fixture;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"codex_exec_only_calls.jsonl",
         {"tool_call read_file #c: {\n  \"path\": \"a.txt\"\n}", "tool_call list_dir #c#1: \"src\"",
          "tool_result #c ok: done"}},
        {"codex_exec_script.jsonl",
         {"tool_call exec #c: const a = await tools.read_file({path: 'a.txt'});\nconst b = await "
          "tools.list_dir('src');\nconsole.log(a, b);",
          "tool_call read_file #c#0: {\n  \"path\": \"a.txt\"\n}", "tool_call list_dir #c#1: \"src\"",
          "tool_result #c failed: Process exited with code 1", "tool_result #c#0 failed: （结果在脚本的输出里）",
          "tool_result #c#1 failed: （结果在脚本的输出里）"}},
        {"codex_exec_chat_post.jsonl", {}},
    };
    for (const auto& c : cases) {
        auto tail = read_fixture(RuntimeKind::codex, c.fixture);
        EXPECT_EQ(summary(tail.entries()), c.entries) << c.fixture;
    }
}

TEST_F(Tail, LongTextsAreClipped) {
    std::string long_text(4001, 'x');
    append(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + long_text + "\"}]}}\n");
    TranscriptTail tail(RuntimeKind::claude, file());
    auto [first, fresh] = tail.read();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].text, std::string(4000, 'x') + "\n… (1 more characters)");
}

TEST_F(Tail, ATruncatedFileIsReadAgainFromTheStart) {
    const std::string line = R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":1},"content":"a"}})" "\n";
    append(line + line);
    TranscriptTail tail(RuntimeKind::claude, file());
    EXPECT_EQ(tail.read().second.size(), 2u);
    fs::resize_file(file(), 0);
    append(R"({"type":"user","message":{"content":"again"}})" "\n");
    auto [first, fresh] = tail.read();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(summary(tail.entries()), std::vector<std::string>{"user: again"});
    // Usage and its message ids survive the restart.
    EXPECT_EQ(tail.usage().model_calls, 1u);
}

TEST_F(Tail, WeavingMergesByTime) {
    auto at = [](int seconds) { return std::optional<std::string>(clock::iso(seconds * 1000)); };
    TranscriptTail tail(RuntimeKind::claude, file());
    append(fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"content":"2"}}}})" "\n"
                       R"({{"type":"user","timestamp":"{}","message":{{"content":"6"}}}})" "\n",
                       *at(2), *at(6)));
    tail.read();
    std::vector<TimelineEntry> others;
    for (int s : {1, 5, 9}) others.push_back({at(s), EntryKind::tool_call, std::to_string(s)});
    // One without a time follows the rest in its place.
    others.push_back({std::nullopt, EntryKind::tool_call, "none"});
    tail.weave(others);
    std::vector<std::string> texts;
    for (const auto& e : tail.entries()) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "5", "6", "9", "none"}));

    // Equal times put the woven entry first; later reads append after the woven timeline.
    TranscriptTail equal(RuntimeKind::claude, file());
    equal.read();
    equal.weave({{at(2), EntryKind::tool_call, "same"}});
    EXPECT_EQ(equal.entries()[0].text, "same");
    append(R"({"type":"user","message":{"content":"later"}})" "\n");
    auto [first, fresh] = equal.read();
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(equal.entries().back().text, "later");
}

TEST_F(Tail, KindsOfLinesSpelledWithEscapesReadAsWritten) {
    // Lines are looked for their kind in the raw text before they are parsed: a kind written
    // with escapes, among lines of kinds no decoder reads, must give the same timeline and usage.
    struct Case {
        RuntimeKind kind;
        const char* fixture;
        std::vector<std::pair<std::string, std::string>> spelled;
    };
    const Case cases[] = {
        {RuntimeKind::claude, "claude_answer_on_three_lines.jsonl",
         {{"\"assistant\"", "\"\\u0061ssistant\""}, {"\"user\"", "\"us\\u0065r\""}}},
        {RuntimeKind::claude, "claude_chat_post.jsonl", {{"\"assistant\"", "\"assistan\\u0074\""}, {"\"user\"", "\"\\u0075ser\""}}},
        {RuntimeKind::codex, "codex_commands.jsonl",
         {{"\"response_item\"", "\"response\\u005Fitem\""},
          {"\"token_count\"", "\"token_c\\u006funt\""},
          {"\"turn_context\"", "\"turn_contex\\u0074\""}}},
        {RuntimeKind::codex, "codex_exec_script.jsonl", {{"\"response_item\"", "\"r\\u0065sponse_item\""}}},
    };
    const std::string others = R"({"type":"attachment","attachment":{"type":"skill_listing","content":"userType"}})" "\n"
                               R"({"type":"event_msg","payload":{"type":"agent_message","message":"assistant\u001b"}})" "\n";
    for (const auto& c : cases) {
        auto plain = read_fixture(c.kind, c.fixture);
        ASSERT_FALSE(plain.entries().empty()) << c.fixture;
        std::ifstream in(kData / c.fixture, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& [from, to] : c.spelled)
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        const auto spelled = dir / (std::string("spelled-") + c.fixture);
        std::ofstream(spelled, std::ios::binary) << others << text << others;
        TranscriptTail tail(c.kind, spelled);
        tail.read();
        EXPECT_EQ(tail.entries(), plain.entries()) << c.fixture;
        EXPECT_EQ(tail.usage(), plain.usage()) << c.fixture;
    }
}

TEST(MayName, FindsNamesWrittenOrEscaped) {
    struct Case {
        const char* raw;
        bool named;
    };
    const Case cases[] = {
        {R"({"type":"user"})", true},
        {R"({"type":"us\u0065r"})", true},
        {R"({"type":"\u0075ser"})", true},
        {R"({"type":"token\u005Fcount"})", true},
        // Kinds no reader wants, names only inside longer texts, escapes of other characters.
        {R"({"type":"attachment","userType":"external","text":"a user"})", false},
        {R"({"type":"system","content":"\u001b[31m\u00e9\u0041"})", false},
        {R"({"a":"\u00)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::may_name(c.raw, {"user", "token_count"}), c.named) << c.raw;
}

TEST_F(Tail, APageHoldsWhatTheWholeWovenTimelineHolds) {
    // Longer than a read's piece, with posts woven before, between, at the same time as and after
    // the transcript's entries, and one without a time.
    auto at = [](int seconds) { return std::optional<std::string>(clock::iso(1'700'000'000'000 + seconds * 1000ll)); };
    std::string text;
    for (int i = 0; i < 700; ++i) {
        text += fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"content":"{} {}"}}}})" "\n", *at(i), i,
                            std::string(500, 'x'));
        if (i % 3 == 0) text += R"({"type":"attachment","content":")" + std::string(300, 'y') + "\"}\n";
    }
    append(text);
    std::vector<TimelineEntry> posts;
    for (int s : {-5, 10, 10, 350}) posts.push_back({at(s), EntryKind::tool_call, "post " + std::to_string(s)});
    posts.push_back({std::nullopt, EntryKind::tool_call, "post without a time"});
    posts.push_back({at(100), EntryKind::tool_call, "post held back by the one before"});
    posts.push_back({at(900), EntryKind::tool_call, "post after the end"});

    TranscriptTail whole(RuntimeKind::claude, file());
    whole.read();
    whole.weave(posts);
    const auto& all = whole.entries();
    const std::uint64_t n = all.size();
    ASSERT_EQ(n, 707u);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::uint64_t, std::uint64_t> asked[] = {
        {most, 200}, {most, 1}, {most, most}, {0, 5}, {1, 5}, {n, n + 5}, {n + 1, 3}, {50, 10}, {5, 200}, {n - 1, 0}};
    for (const auto& [position, count] : asked) {
        const std::uint64_t end = std::min(n, position);
        const std::uint64_t start = count > end ? 0 : end - count;
        auto [first, entries] = page_before(RuntimeKind::claude, file(), posts, position, count);
        EXPECT_EQ(first, start) << position << " " << count;
        EXPECT_EQ(entries, std::vector<TimelineEntry>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                      all.begin() + static_cast<std::ptrdiff_t>(end)))
            << position << " " << count;
    }
    EXPECT_EQ(page_before(RuntimeKind::claude, dir / "missing.jsonl", posts, most, 3).second.size(), 3u);
}

TEST_F(Tail, EntriesAndUsageAsJson) {
    TimelineEntry bare{std::nullopt, EntryKind::assistant, "hi"};
    EXPECT_EQ(json::write(to_json(bare)), R"({"at":null,"kind":"assistant","text":"hi"})");
    TimelineEntry full{"t", EntryKind::tool_result, "x", "Bash", false, "c1", true};
    EXPECT_EQ(json::write(to_json(full)),
              R"({"at":"t","kind":"tool_result","text":"x","tool":"Bash","ok":false,"callId":"c1","subagent":true})");
    EXPECT_EQ(json::write(to_json(TranscriptUsage{1, 2, 3, 4, std::nullopt})),
              R"({"modelCalls":1,"inputTokens":2,"cachedTokens":3,"outputTokens":4,"model":null})");
}

TEST_F(Tail, FindsTranscriptFiles) {
    auto make = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "";
    };
    make(dir / "codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-other.jsonl");
    make(dir / "codex/sessions/2025/03/02/rollout-2025-03-02T10-00-00-th-1.jsonl");
    make(dir / "codex/sessions/2025/03/02/rollout-2025-03-02T10-00-00-th-1.jsonl.part");
    make(dir / "claude/projects/-w-a/s-1.jsonl");
    fs::create_directories(dir / "claude/projects/-w-b");
    EXPECT_EQ(transcript_path(RuntimeKind::codex, dir / "codex", "th-1"),
              dir / "codex/sessions/2025/03/02/rollout-2025-03-02T10-00-00-th-1.jsonl");
    EXPECT_EQ(transcript_path(RuntimeKind::codex, dir / "codex", "th-2"), std::nullopt);
    EXPECT_EQ(transcript_path(RuntimeKind::claude, dir / "claude", "s-1"), dir / "claude/projects/-w-a/s-1.jsonl");
    EXPECT_EQ(transcript_path(RuntimeKind::claude, dir / "claude", "s-2"), std::nullopt);
    EXPECT_EQ(transcript_path(RuntimeKind::claude, dir / "nowhere", "s-1"), std::nullopt);
}

}  // namespace
}  // namespace orvane::transcript
