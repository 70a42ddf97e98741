// Reading Claude Code's stream-JSON output: live events, the turn's start and end, failure classes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "runtime/claude_stream.hpp"

namespace orvane::runtime::claude {
namespace {

boost::json::value parse(std::string_view line) { return boost::json::parse(line); }

// One line of text per event, to compare whole sequences.
std::string describe(const runtime::LiveEvent& e) {
    static constexpr const char* kSteps[] = {"text", "thinking", "tool"};
    static constexpr const char* kFields[] = {"text", "input", "output"};
    static constexpr const char* kPhases[] = {"starting", "requesting", "responding", "working"};
    struct V {
        std::string operator()(const runtime::LiveEvent::Start& s) const {
            std::string out = "start " + s.id + " " + kSteps[static_cast<int>(s.step)];
            if (s.tool) out += " tool=" + *s.tool;
            if (s.input) out += " input=" + *s.input;
            if (s.subagent) out += *s.subagent ? " subagent" : " main";
            if (s.parent) out += " parent=" + *s.parent;
            return out;
        }
        std::string operator()(const runtime::LiveEvent::End& e) const { return "end " + e.id; }
        std::string operator()(const runtime::LiveEvent::Delta& d) const {
            return "delta " + d.id + " " + kFields[static_cast<int>(d.field)] + " " + d.text;
        }
        std::string operator()(const runtime::LiveEvent::Phase& p) const {
            return std::string("phase ") + kPhases[static_cast<int>(p.phase)];
        }
    };
    return std::visit(V{}, e.what);
}

std::vector<std::string> feed_all(LiveFromClaude& live, std::initializer_list<std::string_view> lines) {
    std::vector<std::string> out;
    for (auto line : lines)
        for (auto& e : live.feed(parse(line))) out.push_back(describe(e));
    return out;
}

using Lines = std::vector<std::string>;

std::string stream(std::string_view event, std::string_view parent = "") {
    std::string s = R"({"type":"stream_event","event":)" + std::string(event);
    if (!parent.empty()) s += R"(,"parent_tool_use_id":")" + std::string(parent) + "\"";
    else s += R"(,"parent_tool_use_id":null)";
    return s + "}";
}

TEST(ClaudeLive, PhasesFollowTheMainConversationOnly) {
    LiveFromClaude live;
    auto start = stream(R"({"type":"message_start","message":{"id":"m1"}})");
    auto stop = stream(R"({"type":"message_stop"})");
    auto sub_start = stream(R"({"type":"message_start","message":{"id":"m2"}})", "toolu_9");
    auto sub_stop = stream(R"({"type":"message_stop"})", "toolu_9");
    EXPECT_EQ(feed_all(live, {R"({"type":"system","subtype":"status","status":"requesting"})",
                              R"({"type":"system","subtype":"status","status":"compacting"})", start, stop,
                              sub_start, sub_stop}),
              (Lines{"phase requesting", "phase responding", "phase working"}));
}

TEST(ClaudeLive, BlocksGetStepIdsFromTheMessageOrTheirToolId) {
    LiveFromClaude live;
    auto lines = feed_all(
        live, {stream(R"({"type":"message_start","message":{"id":"msg_1"}})"),
               stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
               stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
               stream(R"({"type":"content_block_stop","index":0})"),
               stream(R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"),
               stream(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":""}})"),
               stream(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}})"),
               stream(R"({"type":"content_block_stop","index":2})"),
               stream(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_1","name":"Bash"}})"),
               stream(R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"toolu_2"}})"),
               // A tool call that never got input has nothing to add at its stop.
               stream(R"({"type":"content_block_stop","index":4})")});
    EXPECT_EQ(lines, (Lines{"phase responding", "start msg_1:0 thinking", "delta msg_1:0 text hm", "end msg_1:0",
                            "start msg_1:2 text", "delta msg_1:2 text Hi", "end msg_1:2",
                            "start toolu_1 tool tool=Bash", "start toolu_2 tool tool=tool"}));
}

TEST(ClaudeLive, AMessageWithoutIdIsNamedByTheTime) {
    LiveFromClaude live;
    auto before = clock::now_ms();
    auto lines = feed_all(live, {stream(R"({"type":"message_start","message":{}})"),
                                 stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")});
    auto after = clock::now_ms();
    ASSERT_EQ(lines.size(), 2u);
    auto id = lines[1].substr(std::string("start ").size());
    id = id.substr(0, id.find(' '));
    ASSERT_TRUE(id.ends_with(":0")) << id;
    auto ms = std::stoll(id.substr(0, id.size() - 2));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
}

TEST(ClaudeLive, UnknownBlocksAndBlocksOfAnEarlierMessageGiveNothing) {
    LiveFromClaude live;
    EXPECT_EQ(feed_all(live,
                       {stream(R"({"type":"message_start","message":{"id":"a"}})"),
                        stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use"}})"),
                        stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"),
                        stream(R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})"),
                        stream(R"({"type":"message_start","message":{"id":"b"}})"),
                        stream(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})"),
                        stream(R"({"type":"content_block_stop","index":1})"),
                        R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})", "[1,2]", "null",
                        R"({"type":7})"}),
              (Lines{"phase responding", "start a:1 text", "phase responding"}));
}

TEST(ClaudeLive, ToolInputStreamsAndIsCollectedUpToTheLimit) {
    LiveFromClaude live;
    std::string big(3000, 'x');
    auto piece = [&](const std::string& s) {
        return stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" + s +
                      R"("}})");
    };
    std::vector<std::string> lines;
    for (auto& l : {stream(R"({"type":"message_start","message":{"id":"m"}})"),
                    stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"Write"}})"),
                    piece(big), piece(big), piece("late"), stream(R"({"type":"content_block_stop","index":0})")})
        for (auto& e : live.feed(parse(l))) lines.push_back(describe(e));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "delta t1 input " + big);
    EXPECT_EQ(lines[4], "delta t1 input late");
    // The second piece crossed 4096 bytes and was kept whole; the third was streamed but not kept.
    EXPECT_EQ(lines[5], "start t1 tool tool=Write input=" + big + big);
}

TEST(ClaudeLive, ToolResultsEndTheirStepOnce) {
    LiveFromClaude live;
    auto lines = feed_all(
        live,
        {stream(R"({"type":"message_start","message":{"id":"m"}})"),
         stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"Bash"}})"),
         stream(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2","name":"Read"}})"),
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]},{"type":"tool_result","tool_use_id":"t2","content":""}]}})",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"unknown","content":"x"}]}})"});
    EXPECT_EQ(lines, (Lines{"phase responding", "start t1 tool tool=Bash", "start t2 tool tool=Read",
                            "delta t1 output one\n\ntwo", "end t1", "end t2"}));
}

// A child that opens blocks without end, or tool calls that never get their result, does not make
// the progress hold more and more: past the bounds, new ones are not followed, and what is
// followed still ends as before.
TEST(ClaudeLive, BlocksAndOpenToolCallsAreFollowedUpToTheirBounds) {
    LiveFromClaude live;
    std::size_t starts = 0;
    auto count = [&](const std::string& line) {
        for (auto& e : live.feed(parse(line))) starts += std::holds_alternative<runtime::LiveEvent::Start>(e.what);
    };
    count(stream(R"({"type":"message_start","message":{"id":"m"}})"));
    for (int i = 0; i < 10'000; ++i)
        count(stream(R"({"type":"content_block_start","index":)" + std::to_string(i) +
                     R"(,"content_block":{"type":"text"}})"));
    EXPECT_EQ(starts, kLiveBlocksPerMessage);

    // Tool calls across many messages, none answered.
    starts = 0;
    for (int m = 0; m < 1'000; ++m) {
        count(stream(R"({"type":"message_start","message":{"id":"m)" + std::to_string(m) + R"("}})"));
        count(stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t)" +
                     std::to_string(m) + R"(","name":"Bash"}})"));
    }
    EXPECT_EQ(starts, kLiveOpenTools);
    // A followed call still ends with its result, and its place is free again.
    auto lines = feed_all(live, {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t0","content":"done"}]}})",
                                 stream(R"({"type":"message_start","message":{"id":"n"}})"),
                                 stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"u","name":"Read"}})")});
    EXPECT_EQ(lines, (Lines{"delta t0 output done", "end t0", "phase responding", "start u tool tool=Read"}));
}

TEST(ClaudeLive, ToolOutputIsCutToItsFirst8000Characters) {
    LiveFromClaude live;
    feed_all(live, {stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"Bash"}})")});
    std::string output;
    for (int i = 0; i < 9000; ++i) output += "\xC3\xA9";  // é, two bytes each
    boost::json::object line{{"type", "user"},
                             {"message", {{"content", boost::json::array{{{"type", "tool_result"},
                                                                          {"tool_use_id", "t"},
                                                                          {"content", output}}}}}}};
    auto events = live.feed(boost::json::value(line));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<runtime::LiveEvent::Delta>(events[0].what).text, output.substr(0, 16000));
}

TEST(ClaudeLive, SubagentBlocksCarryTheirParent) {
    LiveFromClaude live;
    auto lines = feed_all(
        live,
        {stream(R"({"type":"message_start","message":{"id":"s"}})", "toolu_p"),
         stream(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t9","name":"Grep"}})", "toolu_p"),
         stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})", "toolu_p"),
         stream(R"({"type":"content_block_stop","index":0})", "toolu_p")});
    EXPECT_EQ(lines, (Lines{"start t9 tool tool=Grep subagent parent=toolu_p", "delta t9 input {}",
                            "start t9 tool tool=Grep input={} subagent parent=toolu_p"}));
}

// ---- The turn

struct Tracked {
    Turn turn;
    std::vector<std::string> events;
    int interrupts = 0;

    void line(std::string_view text) {
        auto step = track_turn(parse(text), turn);
        if (step.interrupt) ++interrupts;
        if (!step.event) return;
        if (step.event->as<RuntimeEvent::TurnStarted>()) {
            events.push_back("started");
        } else if (auto* ended = step.event->as<RuntimeEvent::TurnEnded>()) {
            auto& o = ended->outcome;
            if (o.kind == TurnOutcome::Kind::completed) events.push_back("completed");
            else if (o.kind == TurnOutcome::Kind::aborted) events.push_back("aborted");
            else events.push_back("failed " + std::to_string(static_cast<int>(o.failure)) + " " + o.detail);
        }
    }
};

TEST(ClaudeTurn, AnInitWhileIdleStartsATurnOnce) {
    Tracked t;
    t.line(R"({"type":"system","subtype":"init"})");
    t.line(R"({"type":"system","subtype":"init"})");
    EXPECT_EQ(t.events, (Lines{"started"}));
    EXPECT_TRUE(t.turn.busy);
    t.line(R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})");
    EXPECT_FALSE(t.turn.busy);
    // A turn the station started (busy already set) is not announced.
    t.turn.busy = true;
    t.line(R"({"type":"system","subtype":"init"})");
    EXPECT_EQ(t.events, (Lines{"started", "completed"}));
}

TEST(ClaudeTurn, ResultsEndTheTurnByErrorFlagAbortAndAuthFailure) {
    struct Case {
        const char* name;
        bool aborting;
        std::optional<std::string> auth_failure;
        const char* line;
        const char* want;
    };
    const Case cases[] = {
        {"plain success", false, {}, R"({"type":"result","subtype":"success","is_error":false,"result":"done"})", "completed"},
        {"is_error under subtype success", false, {},
         R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 429 slow down"})",
         "failed 1 API Error: 429 slow down"},
        {"is_error must be the value true", false, {}, R"({"type":"result","is_error":"true","result":"x"})", "completed"},
        {"subtype stands in for the text", false, {}, R"({"type":"result","subtype":"error_max_turns","is_error":true})",
         "failed 2 error_max_turns"},
        {"no text at all", false, {}, R"({"type":"result","is_error":true})", "failed 2 "},
        {"abort wins over the error flag", true, {}, R"({"type":"result","is_error":true,"result":"x"})", "aborted"},
        {"auth failure wins over abort", true, "401 bad key",
         R"({"type":"result","subtype":"error_during_execution","is_error":true})", "failed 0 401 bad key"},
    };
    for (auto& c : cases) {
        Tracked t;
        t.turn.busy = true;
        t.turn.aborting = c.aborting;
        t.turn.auth_failure = c.auth_failure;
        t.line(c.line);
        EXPECT_EQ(t.events, (Lines{c.want})) << c.name;
        EXPECT_FALSE(t.turn.busy || t.turn.aborting || t.turn.auth_failure) << c.name;
    }
}

TEST(ClaudeTurn, AFailureDetailIsCutTo1000CharactersButClassifiedWhole) {
    Tracked t;
    std::string text(1200, 'x');
    text += " rate limit";
    boost::json::object line{{"type", "result"}, {"is_error", true}, {"result", text}};
    auto step = track_turn(boost::json::value(line), t.turn);
    auto& o = step.event->as<RuntimeEvent::TurnEnded>()->outcome;
    EXPECT_EQ(o.detail, std::string(1000, 'x'));
    EXPECT_EQ(o.failure, FailureClass::rate_limit);
}

TEST(ClaudeTurn, TheFirstAuthRetryOfATurnInterruptsItOnce) {
    Tracked t;
    t.line(R"({"type":"system","subtype":"init"})");
    t.line(R"({"type":"system","subtype":"api_retry","error_status":500,"error":"server_error"})");
    EXPECT_EQ(t.interrupts, 0);
    EXPECT_FALSE(t.turn.aborting);
    t.line(R"({"type":"system","subtype":"api_retry","error_status":401})");
    t.line(R"({"type":"system","subtype":"api_retry","error_status":403,"error":"forbidden"})");
    EXPECT_EQ(t.interrupts, 1);
    EXPECT_TRUE(t.turn.aborting);
    t.line(R"({"type":"result","subtype":"error_during_execution","is_error":true})");
    EXPECT_EQ(t.events, (Lines{"started", "failed 0 401 authentication failed"}));

    // The error in its other shapes; the next turn may fail the same way again.
    t.line(R"({"type":"system","subtype":"api_retry","error_status":403,"error":{"code":"denied"}})");
    t.line(R"({"type":"result"})");
    t.line(R"({"type":"system","subtype":"api_retry","error_status":401,"error":"authentication_failed"})");
    t.line(R"({"type":"result"})");
    EXPECT_EQ(t.interrupts, 3);
    EXPECT_EQ(t.events[2], R"(failed 0 403 {"code":"denied"})");
    EXPECT_EQ(t.events[3], "failed 0 401 authentication_failed");
}

TEST(ClaudeTurn, ClassifiesFailedResults) {
    const std::pair<const char*, FailureClass> cases[] = {
        {"Error 429: too many", FailureClass::rate_limit},
        {"status (429).", FailureClass::rate_limit},
        {"code 4010 from upstream", FailureClass::model},
        {"code x429", FailureClass::model},
        {"Invalid API KEY", FailureClass::auth},
        {"Authentication failed", FailureClass::auth},
        {"USAGE LIMIT reached", FailureClass::rate_limit},
        {"Overloaded", FailureClass::rate_limit},
        {"401 and a rate limit", FailureClass::auth},
        {"403", FailureClass::auth},
        {"You've hit your weekly limit", FailureClass::rate_limit},
        {"you've hit your limit · resets 5pm", FailureClass::rate_limit},
        {"hit your monthly limit", FailureClass::model},
        {"rate-limit", FailureClass::rate_limit},
        {"ratelimit", FailureClass::rate_limit},
        {"", FailureClass::model},
        {"API Error: 400 scripted failure", FailureClass::model},
        // Words are runs of letters and digits in the Unicode sense.
        {"错误401：未授权", FailureClass::model},
        {"错误 401：未授权", FailureClass::auth},
        {"\xD9\xA1" "401", FailureClass::model},  // an Arabic-Indic digit joins the word
        // Lower-casing is Unicode's: the Kelvin sign becomes k.
        {"API \xE2\x84\xAA" "EY missing", FailureClass::auth},
    };
    for (auto& [text, want] : cases) EXPECT_EQ(classify_result(text), want) << text;
}

// A stream recorded from the real tool: a turn with a Bash call, then a failed model call.
TEST(ClaudeStream, ARecordedStreamGivesTheTurnsAndTheirProgress) {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/claude_stream.jsonl");
    ASSERT_TRUE(in);
    LiveFromClaude live;
    Tracked t;
    std::vector<std::string> events;
    std::string line;
    while (std::getline(in, line)) {
        for (auto& e : live.feed(parse(line))) {
            auto d = describe(e);
            if (d.starts_with("phase") || d.starts_with("delta") || d.starts_with("start") || d.starts_with("end"))
                events.push_back(d.substr(0, d.find(' ', 6)));
        }
        std::size_t before = t.events.size();
        t.line(line);
        if (t.events.size() > before) events.push_back("turn " + t.events.back().substr(0, 6));
    }
    EXPECT_EQ(events, (Lines{"turn starte", "phase requesting", "phase responding", "start toolu_1797242746829", "delta toolu_1797242746829",
                             "delta toolu_1797242746829", "start toolu_1797242746829", "phase working",
                             "delta toolu_1797242746829", "end toolu_1797242746829", "phase requesting",
                             "phase responding", "start msg_1797242746919:0", "delta msg_1797242746919:0",
                             "delta msg_1797242746919:0", "end msg_1797242746919:0", "phase working", "turn comple",
                             "turn starte", "phase requesting", "turn failed"}));
    EXPECT_EQ(t.events.back(), "failed 2 API Error: 400 scripted failure");
}

}  // namespace
}  // namespace orvane::runtime::claude

namespace orvane::runtime::claude {
namespace {

TEST(ClaudeLines, ParsesLinesOneAfterAnother) {
    LineParser p;
    EXPECT_EQ(p.parse("not json"), nullptr);
    EXPECT_EQ(p.parse(R"({"type":"x"} trailing)"), nullptr);
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NE(p.parse(nested(127)), nullptr);
    EXPECT_EQ(p.parse(nested(128)), nullptr);
    // Longer than the reused arena, then a short one again.
    std::string big = R"({"type":"user","text":")" + std::string(100'000, 'z') + R"("})";
    auto* v = p.parse(big);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("text").as_string().size(), 100'000u);
    v = p.parse(R"({"type":"result","n":[1,2,3]})");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("type").as_string(), "result");
    EXPECT_EQ(v->at("n").as_array().size(), 3u);
}

}  // namespace
}  // namespace orvane::runtime::claude
