#pragma once
// What a watcher of a session with a transcript sees of its next agent turn, one that posts into
// its chat and then answers, as the end-to-end runs of both tools check it: the live messages as
// the clients get them (JSON, from the hub's queue or from an event stream's "live" frames), and
// the order and content they must have.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.hpp"
#include "live.hpp"

namespace orvane::e2e {

class LiveTurn {
public:
    // The messages of a subscription made in process.
    explicit LiveTurn(queue::Receiver<live::LiveHub::Shared> rx) : rx_(std::move(rx)) {}
    // The messages given to `take`, as a stream brings them.
    LiveTurn() = default;

    // One message as JSON; the session's "key", which a stream's frame adds, is left out.
    void take(boost::json::value message) {
        if (auto* o = message.if_object()) o->erase("key");
        got_.push_back(std::move(message));
    }

    // Takes what arrived; true once the turn ended ("clear") and the timeline holds the agent's
    // post (entries the hub wove in, call ids "post:…") and an entry with `answer`.
    bool done(std::string_view answer) {
        if (rx_)
            while (auto m = rx_->try_recv()) take(live::to_json(**m));
        bool cleared = false, post = false, answered = false;
        for (const auto& m : got_) {
            cleared = cleared || type(m) == "clear";
            if (type(m) != "timeline") continue;
            for (const auto& e : m.at("entries").as_array()) {
                const auto* call = e.as_object().if_contains("callId");
                post = post || (call && call->as_string().starts_with("post:"));
                answered = answered || std::string_view(e.at("text").as_string()).find(answer) != std::string_view::npos;
            }
        }
        return cleared && post && answered;
    }

    // Every message as JSON, one a line, for a failure's message.
    std::string dump() const {
        std::string out;
        for (const auto& m : got_) out += boost::json::serialize(m) + "\n";
        return out;
    }

    // The replay first (the whole timeline from 0, then no steps), then the actor's "starting",
    // the decoder's steps with a speed and its 0, one "clear" after which only timeline messages
    // come, and a timeline without gaps that ends with the transcript's usage and model.
    void check() const {
        ASSERT_GE(got_.size(), 4u) << dump();
        ASSERT_EQ(type(got_[0]), "timeline") << dump();
        EXPECT_EQ(got_[0].at("start").to_number<std::uint64_t>(), 0u) << dump();
        EXPECT_FALSE(got_[0].at("entries").as_array().empty()) << dump();
        EXPECT_EQ(boost::json::serialize(got_[1]), R"({"type":"steps","steps":[],"phase":null})");
        EXPECT_EQ(boost::json::serialize(got_[2]), R"({"type":"step","event":{"kind":"phase","phase":"starting"}})");
        std::set<std::string> started;
        std::vector<std::int64_t> rates;
        std::size_t clears = 0, ends = 0;
        const boost::json::value* last = nullptr;
        std::optional<std::uint64_t> height;
        for (const auto& m : got_) {
            const auto kind = type(m);
            if (kind == "step") {
                EXPECT_EQ(clears, 0u) << "a step after the turn's end\n" << dump();
                const auto& event = m.at("event");
                const std::string id = event.as_object().contains("id") ? std::string(event.at("id").as_string()) : "";
                if (event.at("kind") == "start") started.insert(id);
                if (event.at("kind") == "end") {
                    EXPECT_TRUE(started.contains(id)) << id << " ended unstarted\n" << dump();
                    ++ends;
                }
            } else if (kind == "rate") {
                EXPECT_EQ(clears, 0u) << "a speed after the turn's end\n" << dump();
                rates.push_back(m.at("tokensPerSecond").to_number<std::int64_t>());
            } else if (kind == "timeline") {
                // A tail made during the turn starts where the transcript stood; from then on each
                // message continues where the one before ended.
                const auto start = m.at("start").to_number<std::uint64_t>();
                if (height) {
                    EXPECT_EQ(start, *height) << dump();
                }
                height = start + m.at("entries").as_array().size();
                last = &m;
            } else if (kind == "clear") {
                ++clears;
            }
        }
        EXPECT_EQ(clears, 1u) << dump();
        EXPECT_GE(started.size(), 1u) << dump();
        EXPECT_GE(ends, 1u) << dump();
        ASSERT_GE(rates.size(), 2u) << dump();
        EXPECT_GE(rates.front(), 1) << dump();
        EXPECT_EQ(rates.back(), 0) << dump();
        ASSERT_NE(last, nullptr) << dump();
        const auto& usage = last->at("usage");
        EXPECT_TRUE(usage.at("model").is_string()) << dump();
        EXPECT_GE(usage.at("modelCalls").to_number<std::uint64_t>(), 1u) << dump();
    }

private:
    static std::string_view type(const boost::json::value& m) {
        const auto* o = m.if_object();
        const auto* t = o ? o->if_contains("type") : nullptr;
        return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
    }

    std::optional<queue::Receiver<live::LiveHub::Shared>> rx_;
    std::vector<boost::json::value> got_;
};

}  // namespace orvane::e2e
