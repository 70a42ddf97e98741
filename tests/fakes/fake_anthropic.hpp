#pragma once
// A loopback stand-in for the Anthropic Messages API: `POST /v1/messages` answered with a
// stream of server-sent events (or an error) that the test scripts per call. Runs on a thread
// of its own; real clients (the Claude Code command-line tool) are pointed at `origin()`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fakes {

// One server-sent event of a streamed answer, sent after `pause`.
struct SseEvent {
    std::string name;
    std::string data;  // JSON text
    std::chrono::milliseconds pause{0};
};

// What one call is answered with.
struct Reply {
    unsigned status = 200;
    std::vector<SseEvent> events;  // the stream, when status is 200
    std::string error_body;        // the JSON body otherwise

    // A message with one text block, streamed in pieces, ending the turn.
    static Reply text(const std::string& text);
    // A message with one tool call whose input (JSON text) streams in two pieces; it stops
    // for the tool's result.
    static Reply tool_call(const std::string& name, const std::string& input_json);
    // An API error answer: {"type":"error","error":{"type":…,"message":…}}.
    static Reply error(unsigned status, const std::string& type, const std::string& message);
    // Pauses this long before every event (a slow stream).
    Reply paced(std::chrono::milliseconds pause) &&;
};

// What the fake read of one call.
struct Call {
    std::string path;
    std::string api_key;       // the x-api-key header
    std::string model;
    std::string system;        // the system prompt's text blocks, joined by line breaks
    std::string last_text;     // the last text block of the last user message
    std::optional<std::string> tool_result;  // the text of a tool result in the last user message
    std::string body;
};

class FakeAnthropic {
public:
    using Script = std::function<Reply(const Call&)>;
    explicit FakeAnthropic(Script script);
    ~FakeAnthropic();
    FakeAnthropic(const FakeAnthropic&) = delete;
    FakeAnthropic& operator=(const FakeAnthropic&) = delete;

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The message calls received so far (token counts and other paths are left out).
    std::vector<Call> calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace orvane::fakes
