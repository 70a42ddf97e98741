#pragma once
// A runtime driver and sessions that a test scripts (tests only): the sessions record what they
// are given, take or refuse prompts and steers as told, and send turn ends and progress events
// when the test asks. Everything is plain state under one lock, so the test may look at it from
// its own thread while the loop runs.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvane::testing {

class ScriptSession final : public runtime::AgentSession {
public:
    ScriptSession(std::string id, runtime::EventSender events) : id_(std::move(id)), events_(std::move(events)) {}

    std::string id() const override { return id_; }
    bool busy() const override {
        std::lock_guard lock(mutex_);
        return busy_;
    }
    boost::asio::awaitable<Status> prompt(std::string input) override {
        std::lock_guard lock(mutex_);
        if (refuse_prompts_ > 0) {
            --refuse_prompts_;
            co_return fail("the runtime refused the prompt");
        }
        if (disposed_ || exited_) co_return fail("the session is closed");
        if (busy_) co_return fail("a turn is running");
        busy_ = true;
        prompts_.push_back(std::move(input));
        co_return Status{};
    }
    boost::asio::awaitable<bool> steer(std::string input) override {
        std::lock_guard lock(mutex_);
        if (!busy_ || !take_steers_) {
            refused_steers_.push_back(std::move(input));
            co_return false;
        }
        steers_.push_back(std::move(input));
        co_return true;
    }
    boost::asio::awaitable<void> background_tools() override {
        std::lock_guard lock(mutex_);
        ++backgrounded_;
        co_return;
    }
    boost::asio::awaitable<void> abort() override {
        {
            std::lock_guard lock(mutex_);
            ++aborts_;
        }
        co_return;
    }
    boost::asio::awaitable<void> dispose() override {
        std::lock_guard lock(mutex_);
        disposed_ = true;
        busy_ = false;
        events_.reset();  // the pump sees the queue close
        co_return;
    }
    boost::asio::awaitable<Result<boost::json::value>> hand_off() override { co_return boost::json::value(id_); }

    // ---- What the test does
    // Ends the running turn with the outcome and reports it.
    void end(runtime::TurnOutcome outcome) {
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (events_) events_->send(runtime::RuntimeEvent{runtime::RuntimeEvent::TurnEnded{std::move(outcome)}});
    }
    // The process ends by itself, as a runtime reports it: a running turn fails first.
    void exit(const std::string& how) {
        std::lock_guard lock(mutex_);
        exited_ = true;
        if (!events_) return;
        if (std::exchange(busy_, false))
            events_->send(runtime::RuntimeEvent{runtime::RuntimeEvent::TurnEnded{
                runtime::TurnOutcome::failed(how + " during the turn", runtime::FailureClass::exited)}});
        events_->send(runtime::RuntimeEvent{runtime::RuntimeEvent::Exited{how}});
        events_.reset();
    }
    // A turn the runtime starts by itself.
    void start_by_itself() {
        std::lock_guard lock(mutex_);
        busy_ = true;
        if (events_) events_->send(runtime::RuntimeEvent{runtime::RuntimeEvent::TurnStarted{}});
    }
    void live(runtime::LiveEvent event) {
        std::lock_guard lock(mutex_);
        if (events_) events_->send(runtime::RuntimeEvent{runtime::RuntimeEvent::Live{std::move(event)}});
    }
    // The next `n` prompts are refused.
    void refuse_prompts(int n) {
        std::lock_guard lock(mutex_);
        refuse_prompts_ = n;
    }
    // Steers into a running turn are taken (the default) or refused.
    void take_steers(bool take) {
        std::lock_guard lock(mutex_);
        take_steers_ = take;
    }

    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    std::vector<std::string> steers() const {
        std::lock_guard lock(mutex_);
        return steers_;
    }
    std::vector<std::string> refused_steers() const {
        std::lock_guard lock(mutex_);
        return refused_steers_;
    }
    int backgrounded() const {
        std::lock_guard lock(mutex_);
        return backgrounded_;
    }
    bool disposed() const {
        std::lock_guard lock(mutex_);
        return disposed_;
    }
    int aborts() const {
        std::lock_guard lock(mutex_);
        return aborts_;
    }

private:
    const std::string id_;
    mutable std::mutex mutex_;
    std::optional<runtime::EventSender> events_;
    bool busy_ = false;
    bool disposed_ = false;
    bool exited_ = false;
    bool take_steers_ = true;
    int refuse_prompts_ = 0;
    int backgrounded_ = 0;
    int aborts_ = 0;
    std::vector<std::string> prompts_;
    std::vector<std::string> steers_;
    std::vector<std::string> refused_steers_;
};

class ScriptDriver final : public runtime::AgentDriver {
public:
    explicit ScriptDriver(RuntimeKind kind = RuntimeKind::claude) : kind_(kind) {}

    RuntimeKind kind() const override { return kind_; }
    boost::asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> open(runtime::OpenRequest request,
                                                                                 runtime::EventSender events) override {
        std::lock_guard lock(mutex_);
        opens_.push_back(request);
        if (request.resume && refuse_resume_) co_return fail("no conversation " + *request.resume);
        if (refuse_opens_ > 0) {
            --refuse_opens_;
            co_return fail("the runtime would not start");
        }
        auto id = request.resume.value_or("rt-" + std::to_string(sessions_.size() + 1));
        auto session = std::make_shared<ScriptSession>(std::move(id), std::move(events));
        if (refuse_first_ > 0) {
            --refuse_first_;
            session->refuse_prompts(1);
        }
        sessions_.push_back(session);
        co_return std::shared_ptr<runtime::AgentSession>(session);
    }
    boost::asio::awaitable<void> shutdown() override { co_return; }
    boost::asio::awaitable<Result<std::shared_ptr<runtime::AgentSession>>> adopt_session(
        boost::json::value, runtime::EventSender) override {
        co_return fail("nothing to adopt here");
    }

    // ---- What the test does
    void refuse_resume(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_resume_ = refuse;
    }
    void refuse_opens(int n) {
        std::lock_guard lock(mutex_);
        refuse_opens_ = n;
    }
    // Each of the next `n` sessions opened refuses its first prompt.
    void refuse_first_prompts(int n) {
        std::lock_guard lock(mutex_);
        refuse_first_ = n;
    }

    std::vector<runtime::OpenRequest> opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    // How many opens were asked for, without copying them.
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return opens_.size();
    }
    std::vector<std::shared_ptr<ScriptSession>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    // The session opened last; none before the first.
    std::shared_ptr<ScriptSession> last() const {
        std::lock_guard lock(mutex_);
        return sessions_.empty() ? nullptr : sessions_.back();
    }

private:
    const RuntimeKind kind_;
    mutable std::mutex mutex_;
    bool refuse_resume_ = false;
    int refuse_opens_ = 0;
    int refuse_first_ = 0;
    std::vector<runtime::OpenRequest> opens_;
    std::vector<std::shared_ptr<ScriptSession>> sessions_;
};

}  // namespace orvane::testing
