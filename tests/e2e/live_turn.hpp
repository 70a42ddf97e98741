#pragma once
// What a watcher of a session with a transcript sees of its next agent turn, one that posts into
// its chat and then answers, as the end-to-end runs of both tools check it: the live messages drained from its queue, and
// the order and content they must have.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.hpp"
#include "live.hpp"

namespace orvane::e2e {

class LiveTurn {
public:
    using M = live::LiveMessage;

    explicit LiveTurn(queue::Receiver<M> rx) : rx_(std::move(rx)) {}

    // Takes what arrived; true once the turn ended ("clear") and the timeline holds the agent's
    // post (entries the hub wove in, call ids "post:…") and an entry with `answer`.
    bool done(std::string_view answer) {
        while (auto m = rx_.try_recv()) got_.push_back(std::move(*m));
        bool cleared = false, post = false, answered = false;
        for (const auto& m : got_) {
            cleared = cleared || std::holds_alternative<M::Clear>(m.what);
            if (const auto* t = std::get_if<M::Timeline>(&m.what))
                for (const auto& e : t->entries) {
                    post = post || (e.call_id && e.call_id->starts_with("post:"));
                    answered = answered || e.text.find(answer) != std::string::npos;
                }
        }
        return cleared && post && answered;
    }

    // Every message as JSON, one a line, for a failure's message.
    std::string dump() const {
        std::string out;
        for (const auto& m : got_) out += boost::json::serialize(live::to_json(m)) + "\n";
        return out;
    }

    // The replay first (the whole timeline from 0, then no steps), then the actor's "starting",
    // the decoder's steps with a speed and its 0, one "clear" after which only timeline messages
    // come, and a timeline without gaps that ends with the transcript's usage and model.
    void check() const {
        ASSERT_GE(got_.size(), 4u) << dump();
        const auto* replay = std::get_if<M::Timeline>(&got_[0].what);
        ASSERT_NE(replay, nullptr) << dump();
        EXPECT_EQ(replay->start, 0u);
        EXPECT_FALSE(replay->entries.empty()) << dump();
        EXPECT_EQ(boost::json::serialize(live::to_json(got_[1])), R"({"type":"steps","steps":[],"phase":null})");
        EXPECT_EQ(boost::json::serialize(live::to_json(got_[2])),
                  R"({"type":"step","event":{"kind":"phase","phase":"starting"}})");
        std::set<std::string> started;
        std::vector<std::int64_t> rates;
        std::size_t clears = 0, ends = 0;
        const M::Timeline* last = nullptr;
        std::optional<std::uint64_t> height;
        for (const auto& m : got_) {
            if (const auto* s = std::get_if<M::Step>(&m.what)) {
                EXPECT_EQ(clears, 0u) << "a step after the turn's end\n" << dump();
                if (const auto* start = std::get_if<live::LiveEvent::Start>(&s->event.what)) started.insert(start->id);
                if (const auto* end = std::get_if<live::LiveEvent::End>(&s->event.what)) {
                    EXPECT_TRUE(started.contains(end->id)) << end->id << " ended unstarted\n" << dump();
                    ++ends;
                }
            } else if (const auto* r = std::get_if<M::Rate>(&m.what)) {
                EXPECT_EQ(clears, 0u) << "a speed after the turn's end\n" << dump();
                rates.push_back(r->tokens_per_second);
            } else if (const auto* t = std::get_if<M::Timeline>(&m.what)) {
                // A tail made during the turn starts where the transcript stood; from then on each
                // message continues where the one before ended.
                if (height) {
                    EXPECT_EQ(t->start, *height) << dump();
                }
                height = t->start + t->entries.size();
                last = t;
            } else if (std::holds_alternative<M::Clear>(m.what)) {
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
        EXPECT_TRUE(last->usage.model.has_value()) << dump();
        EXPECT_GE(last->usage.model_calls, 1u) << dump();
    }

private:
    queue::Receiver<M> rx_;
    std::vector<M> got_;
};

}  // namespace orvane::e2e
