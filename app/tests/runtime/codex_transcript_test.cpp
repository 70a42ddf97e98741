// What the Codex transcript decoder reads for the machine's session list, and the texts it tells
// apart in a person's message.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "runtime/codex_transcript.hpp"

namespace orvane::runtime::codex {
namespace {

namespace bj = boost::json;

TEST(TranscriptTexts, ContextBlocksAndRequests) {
    struct Case {
        const char* text;
        bool context;
    };
    const Case cases[] = {
        {"<environment_context>x</environment_context>", true},
        {"  \n<permissions>", true},
        {"<permissions instructions>", true},
        {"<permissions", true},
        {"<permissionsx>", false},
        {"<permissions_more>", false},
        {"<user_instructionsé>", false},
        {"text <environment_context>", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime::codex::is_context_block(c.text), c.context) << c.text;

    struct Request {
        const char* text;
        std::optional<std::string> request;
    };
    const Request requests[] = {
        {"fix the bug", "fix the bug"},
        {"   ", "   "},
        {"# AGENTS.md instructions for /w\n\nbe nice", std::nullopt},
        {"# AGENTS.md instructions", std::nullopt},
        {"# Files\n## My request for Codex:\n  do it \n", "do it"},
        {"# Files\n## My request:\nthis one\n## My request for Codex: that one", "that one"},
        {"# Files\n## My request: this one", "this one"},
        {"# Title only", "# Title only"},
        {"  hello ", "  hello "},
    };
    for (const auto& r : requests) EXPECT_EQ(runtime::codex::request_text(r.text), r.request) << r.text;

    struct Wrapped {
        const char* text;
        bool wrapped;
    };
    const Wrapped wrapped[] = {
        {"<turn_aborted>\nstopped\n</turn_aborted>", true},
        {"  <a-1></a-1>\n", true},
        {"<a></b>", false},
        {"<a b></a b>", false},
        {"<></>", false},
        {"<a>text", false},
        {"text</a>", false},
    };
    for (const auto& w : wrapped) EXPECT_EQ(runtime::codex::is_wrapped_block(w.text), w.wrapped) << w.text;

    auto content = json::parse(R"([{"text":"<environment_context>x</environment_context>"},{"text":"# AGENTS.md instructions for /w"},
        {"text":"<turn_aborted>x</turn_aborted>"},{"text":"  "},{"text":"first"},{"other":"no text"},{"text":"second"}])");
    EXPECT_EQ(user_text(*content), "first\nsecond");
    EXPECT_EQ(user_text(bj::value("as it is")), "as it is");
}

// ---- What the decoders read for the machine's session list

// A message as "person: …" or "agent: …".
std::string said_text(const runtime::Message& m) { return (m.person ? "person: " : "agent: ") + m.text; }

namespace codex_lines {

using runtime::Message;
using runtime::SessionHead;
using runtime::codex::Decoder;

// The messages of the Codex lines, in order, after the decoder surveyed them all.
std::vector<std::string> codex_said(const std::vector<const char*>& lines) {
    std::vector<bj::value> parsed;
    for (const char* l : lines) parsed.push_back(bj::parse(l));
    Decoder decoder("", std::nullopt);
    decoder.survey(parsed);
    std::vector<Message> out;
    for (const auto& l : parsed) decoder.messages(l, out);
    std::vector<std::string> texts;
    for (const auto& m : out) texts.push_back(said_text(m));
    return texts;
}

constexpr const char* kItemAsk =
    R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"<environment_context>x</environment_context>"},{"text":"# Files\n## My request for Codex:\n ask "},{"text":"<turn_aborted>x</turn_aborted>"}]}})";
constexpr const char* kItemAnswer =
    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"a"},{"text":"b"}]}})";
constexpr const char* kEventAsk = R"({"type":"event_msg","payload":{"type":"user_message","message":" event ask "}})";
constexpr const char* kEventAnswer = R"({"type":"event_msg","payload":{"type":"agent_message","message":"event answer"}})";

TEST(CodexTranscript, MessagesComeFromWhereTheFileRecordsThePerson) {
    struct Case {
        std::vector<const char*> lines;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        // No person on an event line: the response items, the agent's events left out.
        {{kItemAsk, kEventAnswer, kItemAnswer}, {"person: ask", "agent: a\nb"}},
        // A person on an event line: the events, the response items left out.
        {{kItemAsk, kEventAsk, kItemAnswer, kEventAnswer}, {"person: event ask", "agent: event answer"}},
        {{R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"text":"# AGENTS.md instructions for /w"},{"text":"first"},{"text":"second"}]}}})",
          R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"Reasoning","content":[{"text":"no"}]}}})"},
         {"person: first\nsecond"}},
        // Wrapped blocks and chatter are no person's words; a preamble is no request.
        {{kEventAsk, R"({"type":"event_msg","payload":{"type":"user_message","message":"<turn_aborted>x</turn_aborted>"}})",
          R"({"type":"event_msg","payload":{"type":"user_message","message":"<command-name>x"}})",
          R"({"type":"event_msg","payload":{"type":"user_message","message":"# AGENTS.md instructions for /w"}})"},
         {"person: event ask"}},
        {{R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"text":"rules"}]}})",
          R"({"type":"response_item","payload":{"type":"message","role":"user","content":"not a list"}})",
          R"({"type":"response_item","payload":{"type":"reasoning","content":[{"text":"hm"}]}})"},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_said(c.lines), c.said) << c.lines.front();
}

TEST(CodexTranscript, SessionHeaderAndModel) {
    const Decoder decoder("", std::nullopt);
    auto head = [&](std::vector<const char*> lines) {
        std::vector<bj::value> parsed;
        for (const char* l : lines) parsed.push_back(bj::parse(l));
        return decoder.session_head(parsed);
    };
    const char* meta = R"({"type":"session_meta","payload":{"id":"t-1","cwd":"/w"}})";
    EXPECT_EQ(head({kItemAsk, meta}), (SessionHead{"t-1", "/w"}));
    // The first header counts, even when it lacks its working directory.
    EXPECT_EQ(head({R"({"type":"session_meta","payload":{"id":"t-0"}})", meta}), std::nullopt);
    EXPECT_EQ(head({kItemAsk}), std::nullopt);

    EXPECT_EQ(decoder.line_model(bj::parse(R"({"type":"turn_context","payload":{"model":"gpt-x"}})")), "gpt-x");
    EXPECT_EQ(decoder.line_model(bj::parse(R"({"type":"session_meta","payload":{"model":"gpt-x"}})")), std::nullopt);
    EXPECT_EQ(decoder.title(std::vector<const bj::value*>{}), std::nullopt);
}

}  // namespace codex_lines

}  // namespace
}  // namespace orvane::runtime::codex
