#pragma once
// A loopback stand-in for the Anthropic Messages API: `POST /v1/messages` answered with a
// stream of server-sent events (or an error) that the test scripts per call, and `GET /v1/models`
// answered with the models set. Runs on a thread of its own; real clients (the Claude Code
// command-line tool) are pointed at `origin()`.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_http.hpp"

namespace orvane::fakes {

// What one call is answered with.
struct Reply {
    unsigned status = 200;
    std::vector<Event> events;     // the stream (JSON data), when status is 200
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
    // The message's start goes out at once and the rest once `released` answers true (asked every
    // few milliseconds): a turn that runs for as long as the test needs, however slow the machine.
    Reply held(std::function<bool()> released) &&;

    std::function<bool()> hold;  // set by `held`
};

// What the fake read of one call.
struct Call {
    std::string path;
    std::string api_key;       // the x-api-key header
    std::string authorization;  // the Authorization header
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

    unsigned short port() const { return http_.port(); }
    std::string origin() const { return http_.origin(); }
    // The message calls received so far (token counts and other paths are left out).
    std::vector<Call> calls() const;

    // `GET /v1/models` answers with this status and, for 200, these ids (none set: 200, no models).
    void set_models(unsigned status, std::vector<std::string> ids);
    // The model list requests received so far (their path with its query, and their keys).
    std::vector<Call> model_calls() const;
    // The model that the answers name (by default "claude-fake", which no price list knows).
    void answer_as(std::string model);

private:
    Answer answer(const Request& req);

    Script script_;
    mutable std::mutex mutex_;
    std::vector<Call> seen_;
    std::vector<Call> model_calls_;
    unsigned models_status_ = 200;
    std::vector<std::string> models_;
    std::string answer_model_ = "claude-fake";
    // Last: it stops serving before the state above goes.
    FakeHttp http_;
};

}  // namespace orvane::fakes
