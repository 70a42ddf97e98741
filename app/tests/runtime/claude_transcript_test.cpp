// What the Claude transcript decoder reads for the machine's session list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/claude_transcript.hpp"

namespace orvane::runtime::claude {
namespace {

namespace bj = boost::json;

// A message as "person: …" or "agent: …".
std::string said_text(const runtime::Message& m) { return (m.person ? "person: " : "agent: ") + m.text; }

namespace claude_lines {

using runtime::Message;
using runtime::SessionHead;
using runtime::claude::Decoder;

std::vector<std::string> claude_said(const Decoder& decoder, const char* line) {
    std::vector<Message> out;
    decoder.messages(bj::parse(line), out);
    std::vector<std::string> texts;
    for (const auto& m : out) texts.push_back(said_text(m));
    return texts;
}

TEST(ClaudeTranscript, MessagesOfALine) {
    struct Case {
        const char* line;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {R"({"type":"user","message":{"content":"  ask \n"}})", {"person: ask"}},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"<system-reminder>x"},{"type":"text","text":"b"}]}})",
         {"person: b"}},
        // Chatter is the person's only: an answer that reads like it stays.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Caveat: a"},{"type":"tool_use","name":"Bash"},{"type":"text","text":" "}]}})",
         {"agent: Caveat: a"}},
        {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})", {}},
        {R"({"type":"assistant","isSidechain":true,"message":{"content":"side"}})", {}},
        {R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})", {}},
        {R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":"error"}})", {}},
        {R"({"type":"summary","summary":"s","message":{"content":"x"}})", {}},
        {R"({"type":"user","message":{"content":7}})", {}},
        {R"({"type":"user"})", {}},
    };
    const Decoder decoder(std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(claude_said(decoder, c.line), c.said) << c.line;
}

TEST(ClaudeTranscript, SessionTitleAndModel) {
    const Decoder decoder(std::nullopt);
    std::vector<bj::value> head{bj::parse(R"({"type":"summary"})"), bj::parse(R"({"cwd":"/a"})"),
                                bj::parse(R"({"cwd":"/b"})")};
    EXPECT_EQ(decoder.session_head(head), (SessionHead{std::nullopt, "/a"}));
    EXPECT_EQ(decoder.session_head(std::span(head).first(1)), std::nullopt);

    struct Case {
        std::vector<const char*> lines;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {{R"({"type":"ai-title","aiTitle":"gen"})", R"({"type":"custom-title","customTitle":" mine "})"}, "mine"},
        // The last custom title is blank: none of that kind, the generated one shows.
        {{R"({"type":"custom-title","customTitle":"old"})", R"({"type":"custom-title","customTitle":" "})",
          R"({"type":"ai-title","aiTitle":"gen"})"},
         "gen"},
        {{R"({"type":"summary","summary":"first"})", R"({"type":"summary","summary":"last"})"}, "last"},
        {{R"({"type":"summary"})"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<bj::value> lines;
        for (const char* l : c.lines) lines.push_back(bj::parse(l));
        std::vector<const bj::value*> pointers;
        for (const auto& l : lines) pointers.push_back(&l);
        EXPECT_EQ(decoder.title(pointers), c.title) << c.lines.front();
    }

    EXPECT_EQ(decoder.line_model(bj::parse(R"({"type":"assistant","message":{"model":"m"}})")), "m");
    EXPECT_EQ(decoder.line_model(bj::parse(R"({"type":"user","message":{"model":"m"}})")), std::nullopt);
}

}  // namespace claude_lines

}  // namespace
}  // namespace orvane::runtime::claude
