#pragma once
// A chat surface for tests: it records what it is asked to post and show, answers names and
// earlier messages from tables the test fills, and leaves every operation it is not told about to
// `ChatSurface`'s defaults.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.hpp"

namespace orvane::testing {

class RecordingChat final : public chat::ChatSurface {
public:
    // ---- What the test sets before the surface is used.

    std::string bot_user = "UBOT";
    // Empty: the default name.
    std::string name = "scout";
    // None: the default workspace.
    std::optional<std::string> team;
    // People's names by user id.
    std::map<std::string, std::string> names{{"U1", "Ann"}};
    // Posts are refused with "post refused".
    bool failing_posts = false;
    // The seconds part of the ts a post answers; the n-th post gets "<seconds>.<100000 + n>".
    std::string post_seconds = "1700000000";
    // `posts()` names the channel as well: "CHANNEL/THREAD_TS TEXT".
    bool posts_name_channel = false;
    // Answers history reads from `earlier`; otherwise the surface keeps no history.
    bool keeps_history = false;
    std::vector<chat::HistoryMessage> earlier;

    // ---- The surface.

    std::string bot_user_id() const override { return bot_user; }
    std::string bot_name() const override { return name.empty() ? ChatSurface::bot_name() : name; }
    std::optional<std::string> workspace() const override { return team ? team : ChatSurface::workspace(); }
    boost::asio::awaitable<Status> start(std::shared_ptr<ChatSurface>, chat::InboundHandler) override {
        co_return Status{};
    }
    boost::asio::awaitable<Result<std::string>> post(chat::ThreadRef thread, std::string text,
                                                     std::vector<store::Attachment>) override {
        co_await wait_while(posts_held_);
        std::lock_guard lock(mutex_);
        if (failing_posts) co_return fail("post refused");
        posts_.push_back((posts_name_channel ? thread.channel + "/" : std::string()) + thread.thread_ts + " " + text);
        co_return post_seconds + "." + std::to_string(100000 + posts_.size());
    }
    boost::asio::awaitable<std::optional<std::string>> user_name(std::string user) override {
        co_await wait_while(names_held_);
        std::lock_guard lock(mutex_);
        auto found = names.find(user);
        co_return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void working(const chat::ThreadRef& thread, const std::optional<std::string>& ts,
                 const std::string& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(thread.thread_ts + " " + ts.value_or("-") + " " + status);
    }
    boost::asio::awaitable<std::optional<Result<std::vector<chat::HistoryMessage>>>> history(
        chat::ThreadRef thread, std::string before, std::size_t limit) override {
        if (!keeps_history) co_return co_await ChatSurface::history(std::move(thread), std::move(before), limit);
        std::lock_guard lock(mutex_);
        history_asks_.push_back(before + "/" + std::to_string(limit));
        std::vector<chat::HistoryMessage> out;
        for (const auto& m : earlier)
            if (m.ts < before) out.push_back(m);
        co_return Result<std::vector<chat::HistoryMessage>>(std::move(out));
    }
    boost::asio::awaitable<void> stop() override { co_return; }

    // ---- Slow name lookups and posts.

    // Name lookups wait from here until `release_names`, as those of a slow chat would.
    void hold_names() { hold(names_held_); }
    // Ends the waits (they go on when the loop runs next) and holds no more lookups.
    void release_names() { release(names_held_); }
    std::size_t names_waiting() const { return waiting(names_held_); }
    // The same for posts, which are recorded only once they go on.
    void hold_posts() { hold(posts_held_); }
    void release_posts() { release(posts_held_); }
    std::size_t posts_waiting() const { return waiting(posts_held_); }

    // ---- What it was asked.

    // "THREAD_TS TEXT" of every post (see `posts_name_channel`), oldest first.
    std::vector<std::string> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // "THREAD_TS MESSAGE_TS STATUS" of every status shown, oldest first.
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // "BEFORE/LIMIT" of every history read.
    std::vector<std::string> history_asks() const {
        std::lock_guard lock(mutex_);
        return history_asks_;
    }

private:
    // A kind of call held until released, with the waits of the calls that came meanwhile.
    struct Hold {
        bool on = false;
        std::vector<boost::asio::steady_timer*> gates;
    };
    void hold(Hold& h) {
        std::lock_guard lock(mutex_);
        h.on = true;
    }
    void release(Hold& h) {
        std::lock_guard lock(mutex_);
        h.on = false;
        for (auto* gate : h.gates) gate->cancel();
    }
    std::size_t waiting(const Hold& h) const {
        std::lock_guard lock(mutex_);
        return h.gates.size();
    }
    // While `h` is on, waits until its release cancels the wait.
    boost::asio::awaitable<void> wait_while(Hold& h) {
        boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                       boost::asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            if (!h.on) co_return;
            h.gates.push_back(&gate);
        }
        (void)co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::lock_guard lock(mutex_);
        std::erase(h.gates, &gate);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> posts_;
    std::vector<std::string> statuses_;
    std::vector<std::string> history_asks_;
    Hold names_held_;
    Hold posts_held_;
};

}  // namespace orvane::testing
