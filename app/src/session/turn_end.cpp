// The runtime session's live events, and the end of a turn: its row, the retry after an
// authentication failure, the move off a spent profile, the wait it declared, and the nudge.
#include "session/session.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "live.hpp"
#include "runtime/kinds.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;
using runtime::TurnOutcome;

namespace {

std::string_view outcome_word(TurnOutcome::Kind k) {
    switch (k) {
        case TurnOutcome::Kind::completed: return "completed";
        case TurnOutcome::Kind::aborted: return "aborted";
        case TurnOutcome::Kind::failed: return "failed";
    }
    return "failed";
}

}  // namespace

// ---- Live progress and the end of a turn

asio::awaitable<void> SessionActor::pump(runtime::EventReceiver events, std::weak_ptr<SessionActor> weak,
                                         std::uint64_t gen) {
    using R = runtime::RuntimeEvent;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        auto actor = weak.lock();
        if (!actor) co_return;
        if (auto* live = event->as<R::Live>()) {
            if (auto deps = actor->deps_.lock())
                if (auto hub = deps->live()) hub->event(actor->key_, live->event);
            actor->track_tool(live->event);
        } else if (event->as<R::TurnStarted>()) {
            (void)actor->turn_started(gen);
        } else if (auto* ended = event->as<R::TurnEnded>()) {
            if (auto deps = actor->deps_.lock()) {
                if (auto hub = deps->live()) hub->turn_ended(actor->key_);
                actor->done_working(*deps);
            }
            (void)actor->on_turn_ended(gen, ended->outcome);
        } else if (auto* exited = event->as<R::Exited>()) {
            // A dead process must stop counting as open (and warm) at once, not at the next prompt.
            (void)actor->runtime_closed(exited->how, gen);
        }
    }
}

asio::awaitable<Status> SessionActor::do_turn_started(std::uint64_t gen) {
    if (!is_current(gen)) co_return Status{};
    if (st([](ActorState& s) { return s.turn.has_value(); })) co_return Status{};
    auto deps = CO_TRY(upgrade());
    co_return begin_turn(*deps, "input", {});
}

asio::awaitable<Status> SessionActor::do_turn_ended(std::uint64_t gen, TurnOutcome end) {
    if (!is_current(gen)) co_return Status{};
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    std::optional<TurnInFlight> turn;
    bool stop = false;
    {
        state_.idle_since = store::now_ms();
        turn = std::exchange(state_.turn, std::nullopt);
        stop = std::exchange(state_.stop_requested, false);
    }
    CO_TRY(set_running(*store, false));
    const bool failed = end.kind == TurnOutcome::Kind::failed;
    if (turn) {
        std::optional<std::string> detail;
        if (failed) detail = std::string(runtime::name(end.failure)) + ": " + end.detail;
        std::optional<std::string> declared;
        std::optional<std::int64_t> wait;
        if (turn->declared) {
            declared = std::string(word(turn->declared->kind));
            if (turn->declared->kind == Declared::Kind::waiting)
                wait = static_cast<std::int64_t>(turn->declared->seconds);
        }
        CO_TRY(store->end_turn(turn->id, outcome_word(end.kind), detail, declared, wait));
    }

    auto take_agent = [this] { return st([](ActorState& s) { return std::exchange(s.agent, nullptr); }); };
    auto reset_nudges = [this] { st([](ActorState& s) { s.nudges = 0; }); };

    if (runtime::row(runtime_).reopens_on_auth_failure && failed && end.failure == runtime::FailureClass::auth && !stop &&
        !deps->held() && turn && !turn->auth_retried && !turn->declared) {
        reset_nudges();
        if (auto old = take_agent()) co_await old->dispose();
        log::info("Claude authentication failed; reopening and continuing once", {{"session", key_}});
        co_return started(co_await start_turn_for(turn->by, deps, "auth_retry", std::string(kAuthRetryPrompt)));
    }

    switch (end.kind) {
        case TurnOutcome::Kind::completed: break;
        case TurnOutcome::Kind::aborted:
            reset_nudges();
            if (stop) co_await notice_about(std::nullopt, deps, std::string(kStoppedNotice));
            break;
        case TurnOutcome::Kind::failed:
            if (end.failure == runtime::FailureClass::rate_limit) {
                reset_nudges();
                auto moved = deps->spend(key_);
                if (!moved) {
                    log::warn("could not move off a spent profile", {{"session", key_}, {"error", moved.error().full()}});
                    moved = std::nullopt;
                }
                if (!*moved) {
                    auto profile = st([](ActorState& s) { return s.profile; });
                    co_await notice_about(std::move(profile), deps, failure_notice(end));
                    break;
                }
                if (auto old = take_agent()) co_await old->dispose();
                log::info("allowance ran out; going on on another profile",
                          {{"session", key_}, {"from", (*moved)->first}, {"to", (*moved)->second}});
                auto pending = CO_TRY(store->pending_messages(key_));
                if (!pending.empty()) co_return co_await do_kick();
                co_return started(
                    co_await start_turn_for(store::TurnFor(), deps, "resume", std::string(kAllowancePrompt)));
            } else {
                auto profile = st([&](ActorState& s) {
                    s.nudges = 0;
                    return end.failure == runtime::FailureClass::auth ? s.profile : std::nullopt;
                });
                co_await notice_about(std::move(profile), deps, failure_notice(end));
            }
            break;
    }

    auto pending = CO_TRY(store->pending_messages(key_));
    if (!pending.empty()) co_return co_await do_kick();
    if (st([](ActorState& s) { return !s.notices.empty(); })) co_return co_await deliver_notices(deps);

    const bool completed = end.kind == TurnOutcome::Kind::completed;
    if (turn && completed && turn->declared && turn->declared->kind == Declared::Kind::waiting) {
        reset_nudges();
        auto seconds = turn->declared->seconds;
        wait_ms(seconds, seconds * 1000);
        deps->idle(key_);
        co_return Status{};
    }
    deps->idle(key_);
    if (completed && (!turn || !turn->declared)) {
        if (deps->held()) co_return Status{};
        const std::uint32_t limit = deps->max_nudges();
        auto n = st([&](ActorState& s) {
            auto was = s.nudges;
            s.nudges = was < limit ? was + 1 : 0;
            return was;
        });
        if (n < limit) {
            auto attempt = std::to_string(n + 1);
            log::info("turn ended without a state; nudging", {{"session", key_}, {"attempt", attempt}});
            co_return started(co_await start_turn_for(store::TurnFor(), deps, "nudge", std::string(kNudgePrompt)));
        }
        co_await notice_about(std::nullopt, deps, std::string(kNoStateNotice));
        co_return Status{};
    }
    reset_nudges();
    co_return Status{};
}

}  // namespace orvane::session
