#pragma once
// A loopback fake of the OpenAI Responses API for the Codex tool: `POST {base}/responses`
// answers with server-sent events that the test scripts, one script a request, in order.
// Runs on a thread of its own; every method may be called from the test's thread.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_http.hpp"

namespace orvane::fakes {

// What one request gets.
struct ModelReply {
    // The server-sent events, each an object with its "type" (the event's name).
    std::vector<boost::json::object> events;
    // Keep the stream open after `events` until `release` is called or the client goes (the
    // turn runs meanwhile); on release `tail` follows.
    bool hold = false;
    std::vector<boost::json::object> tail;
    // Answer with this status and an error body instead of a stream when it is not 200.
    unsigned status = 200;
    // Paused before every event (a slow stream).
    std::chrono::milliseconds pause{0};

    // A reply of one assistant message with the text, streamed in the given pieces.
    static ModelReply text(std::vector<std::string> pieces);
    // A reply that calls a function tool; `ns` is the tool's namespace ("mcp__server" for an
    // MCP server's tools), empty for none.
    static ModelReply call(std::string name, std::string ns, const boost::json::object& arguments);
    // The first pieces of a message, then the stream is held open (a turn that runs until released).
    static ModelReply hanging(std::vector<std::string> pieces);
    // Pauses this long before every event.
    ModelReply paced(std::chrono::milliseconds each) &&;
};

class FakeResponses {
public:
    FakeResponses();
    ~FakeResponses();
    FakeResponses(const FakeResponses&) = delete;
    FakeResponses& operator=(const FakeResponses&) = delete;

    // "http://127.0.0.1:PORT/v1": the provider's base URL.
    std::string base_url() const;
    unsigned short port() const { return http_.port(); }

    // Queues the answer of a later request. Requests beyond the script get a text reply "ok",
    // or what the function of `answer_with` makes of them.
    void push(ModelReply reply);
    // Answers the requests beyond the queued script from their bodies (a model that reads what
    // it was sent). Called on the fake's thread, one request at a time.
    using Script = std::function<ModelReply(const boost::json::value& body)>;
    void answer_with(Script script);
    // Lets the oldest held stream that is not yet released go on with its tail; a release
    // made before any stream holds lets the next one go through at once.
    void release();

    // The bodies of the requests to /responses so far, in arrival order.
    std::vector<boost::json::value> requests() const;
    // Waits until at least `count` requests arrived; false when the time ran out.
    bool wait_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Requests to any other path ("GET /v1/models").
    std::vector<std::string> other_requests() const;

private:
    Answer answer(const Request& req);
    ModelReply next(boost::json::value body);

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::deque<ModelReply> script_;
    Script answer_with_;
    std::vector<boost::json::value> bodies_;
    std::vector<std::string> others_;
    // Holds are served in the order they begin: the n-th hold goes on once `releases_` reaches n.
    std::size_t holds_ = 0;
    std::size_t releases_ = 0;
    // Last: it stops serving before the state above goes.
    FakeHttp http_;
};

// The text of every "input_text" part of the user messages of a request body, in order.
std::vector<std::string> user_texts(const boost::json::value& body);

// The output of a tool call when it is the last input item of a request body (the model is
// being told what its call answered).
std::optional<std::string> tool_output(const boost::json::value& body);

}  // namespace orvane::fakes
