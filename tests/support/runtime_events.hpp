#pragma once
// A runtime session's events as short texts, for tests: "live phase requesting",
// "live start ID tool NAME INPUT", "live delta ID text PIECE", "live end ID", "turn started",
// "turn ended completed", "turn ended failed rate_limit: MESSAGE", "exited HOW".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvane::testing {

inline std::string describe(const runtime::LiveEvent& e) {
    using E = runtime::LiveEvent;
    if (const auto* s = std::get_if<E::Start>(&e.what)) {
        static const char* steps[] = {"text", "thinking", "tool"};
        std::string out = "live start " + s->id + " " + steps[static_cast<int>(s->step)];
        if (s->tool) out += " " + *s->tool;
        if (s->input) out += " " + *s->input;
        return out;
    }
    if (const auto* d = std::get_if<E::Delta>(&e.what)) {
        static const char* fields[] = {"text", "input", "output"};
        return "live delta " + d->id + " " + fields[static_cast<int>(d->field)] + " " + d->text;
    }
    if (const auto* x = std::get_if<E::End>(&e.what)) return "live end " + x->id;
    static const char* phases[] = {"starting", "requesting", "responding", "working"};
    return std::string("live phase ") + phases[static_cast<int>(std::get<E::Phase>(e.what).phase)];
}

inline std::string describe(const runtime::RuntimeEvent& e) {
    using R = runtime::RuntimeEvent;
    using K = runtime::TurnOutcome::Kind;
    if (const auto* l = e.as<R::Live>()) return describe(l->event);
    if (e.as<R::TurnStarted>()) return "turn started";
    if (const auto* t = e.as<R::TurnEnded>()) {
        switch (t->outcome.kind) {
            case K::completed: return "turn ended completed";
            case K::aborted: return "turn ended aborted";
            case K::failed:
                return "turn ended failed " + std::string(runtime::name(t->outcome.failure)) + ": " + t->outcome.detail;
        }
    }
    return "exited " + e.as<R::Exited>()->how;
}

}  // namespace orvane::testing

namespace orvane::runtime {

// The receiving side of a session's events, kept as texts as they come.
class Events {
public:
    explicit Events(const boost::asio::any_io_executor& ex) : ex_(ex), channel_(queue::channel<RuntimeEvent>(ex)) {}

    EventSender sender() const { return channel_.first; }

    std::vector<std::string> all() {
        drain();
        return seen_;
    }
    bool saw(const std::string& text) {
        drain();
        return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
    }
    // The answer's streamed text: every text delta, joined.
    std::string text() {
        drain();
        return text_;
    }
    void clear() {
        drain();
        seen_.clear();
        text_.clear();
    }
    std::string dump() {
        drain();
        std::string out;
        for (const auto& s : seen_) out += s + "\n";
        return out;
    }
    // Waits until the event was seen; false when the time ran out.
    boost::asio::awaitable<bool> until(std::string text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!saw(text)) {
            if (std::chrono::steady_clock::now() > end) co_return false;
            boost::asio::steady_timer t(ex_, std::chrono::milliseconds(10));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return true;
    }

private:
    void drain() {
        while (auto e = channel_.second.try_recv()) {
            seen_.push_back(testing::describe(*e));
            if (const auto* l = e->as<RuntimeEvent::Live>())
                if (const auto* d = std::get_if<runtime::LiveEvent::Delta>(&l->event.what);
                    d && d->field == runtime::LiveField::text)
                    text_ += d->text;
        }
    }

    boost::asio::any_io_executor ex_;
    std::pair<EventSender, EventReceiver> channel_;
    std::vector<std::string> seen_;
    std::string text_;
};

// A new session of the driver, or none with the failure recorded.
inline boost::asio::awaitable<std::shared_ptr<AgentSession>> open_session(AgentDriver& driver, OpenRequest request,
                                                                          Events& events) {
    auto opened = co_await driver.open(std::move(request), events.sender());
    if (!opened) {
        ADD_FAILURE() << opened.error().full();
        co_return nullptr;
    }
    co_return *opened;
}

}  // namespace orvane::runtime
