// Stopping, warming, evicting, suspending and releasing the session, and closing the actor.
#include "session/session.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "live.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;

// ---- Stop, warm, evict, suspend, release

void SessionActor::changed(SessionDeps& deps) { deps.store()->changes().send(store::Change::Session{key_}); }

asio::awaitable<Status> SessionActor::do_stop() {
    if (auto open = agent(); open && open->busy()) {
        // Set first: the turn's end, a later command, tells the chat that the task was stopped.
        st([](ActorState& s) { s.stop_requested = true; });
        co_await open->abort();
        co_return Status{};
    }
    if (st([](ActorState& s) { return s.turn.has_value(); })) co_return Status{};
    co_return co_await stop_waiting();
}

asio::awaitable<Status> SessionActor::stop_waiting() {
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    bool armed = st([](ActorState& s) { return std::exchange(s.waiting, std::nullopt).has_value(); });
    auto last = CO_TRY(store->last_turn(key_));
    // After a restart the wait lives only in the latest turn's row.
    bool recorded = last && last->ended_at && last->ending == "waiting";
    if (!armed && !recorded) co_return Status{};
    log::info("stopped while waiting", {{"session", key_}});
    auto stopped = co_await deps->stop_jobs(key_);
    CO_TRY(std::move(stopped));
    auto open = st([](ActorState& s) {
        s.nudges = 0;
        return std::exchange(s.agent, nullptr);
    });
    if (open) co_await open->dispose();
    CO_TRY(store->stop_wait(key_));
    co_await notice_about(std::nullopt, deps, std::string(kStoppedNotice));
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_warm() {
    if (agent() || handed_.load()) co_return Status{};
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    log::info("warming session process", {{"session", key_}});
    auto opened = co_await ensure_agent(deps);
    CO_TRY(std::move(opened));
    st([](ActorState& s) { s.idle_since = store::now_ms(); });
    changed(*deps);
    deps->idle(key_);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_evict() {
    auto taken = st([](ActorState& s) -> std::shared_ptr<runtime::AgentSession> {
        if (!s.agent || s.agent->busy() || s.turn || s.waiting) return nullptr;
        return std::exchange(s.agent, nullptr);
    });
    if (!taken) co_return Status{};
    log::info("evicting idle session process", {{"session", key_}});
    co_await taken->dispose();
    auto deps = CO_TRY(upgrade());
    changed(*deps);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_suspend() {
    std::shared_ptr<runtime::AgentSession> open;
    bool busy = false;
    std::optional<TurnInFlight> turn;
    std::vector<std::pair<std::int64_t, std::int64_t>> steered;
    {
        open = std::exchange(state_.agent, nullptr);
        busy = open && open->busy();
        state_.running_tools.clear();
        state_.working_for.clear();
        state_.stop_requested = false;
        turn = std::exchange(state_.turn, std::nullopt);
        steered = std::exchange(state_.steered, {});
    }
    if (!open && !turn) co_return Status{};
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    bool resume = busy;
    if (turn) resume = !turn->declared || turn->declared->kind == Declared::Kind::waiting;
    log::info("ending the runtime process: the station is in no workspace",
              {{"session", key_}, {"resume", resume ? "true" : "false"}});
    if (open) co_await open->dispose();
    if (turn) {
        std::optional<std::string> declared;
        if (turn->declared) declared = std::string(word(turn->declared->kind));
        CO_TRY(store->end_turn(turn->id, "aborted", std::string("other: the station left its workspace"), declared,
                               std::nullopt));
    }
    CO_TRY(set_running(*store, resume));
    if (turn || busy) CO_TRY(store->mark_undelivered(key_, steered));
    if (auto live = deps->live()) live->turn_ended(key_);
    changed(*deps);
    co_return Status{};
}

asio::awaitable<Status> SessionActor::do_release() {
    auto overdue = st([](ActorState& s) -> std::optional<std::uint64_t> {
        if (s.waiting && store::now_ms() >= s.wait_until) return s.waiting_seconds;
        return std::nullopt;
    });
    if (overdue) wait_ms(*overdue, 0);
    auto kicked = co_await do_kick();
    CO_TRY(std::move(kicked));
    if (st([](ActorState& s) { return s.notices.empty(); })) co_return Status{};
    auto deps = CO_TRY(upgrade());
    co_return co_await deliver_notices(deps);
}

asio::awaitable<Status> SessionActor::do_runtime_closed(std::string reason, std::uint64_t gen) {
    if (!is_current(gen)) co_return Status{};
    log::info("session runtime closed", {{"session", key_}, {"reason", reason}});
    // Dropped, not disposed: the runtime session has ended already.
    st([](ActorState& s) { s.agent.reset(); });
    auto deps = CO_TRY(upgrade());
    changed(*deps);
    co_return Status{};
}

asio::awaitable<void> SessionActor::close() {
    handed_.store(true);
    waits_.stop();
    auto open = st([](ActorState& s) { return std::exchange(s.agent, nullptr); });
    if (open) co_await open->dispose();
    co_await waits_.shutdown(TaskGroup::kStopLimit);
}

}  // namespace orvane::session
