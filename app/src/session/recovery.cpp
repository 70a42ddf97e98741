// Going on after a restart cut a turn off, or after the session moved to another profile.
#include "session/session.hpp"

#include "base/try.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;

const std::string_view kRestartPrompt =
    "The station restarted while you were in the middle of a turn, so that turn was cut off. Check where you were "
    "(files, git state, anything you started), then continue. Post only if people need to know.";

// ---- Recovery

asio::awaitable<Status> SessionActor::do_recover() {
    auto deps = CO_TRY(upgrade());
    auto store = deps->store();
    // Cleared first, so that a failure below does not make every later start take it up again.
    CO_TRY(set_running(*store, false));
    // The turn the restart cut off has no end in its row; it gets one before the resume begins.
    CO_TRY(store->end_open_turns(key_, "aborted", kRestarted));
    auto pending = CO_TRY(store->pending_messages(key_));
    auto composed = co_await compose_input(deps, pending);
    auto input = CO_TRY(std::move(composed));
    std::string prompt(kRestartPrompt);
    if (!input.text.empty()) prompt += "\n\n" + input.text;
    auto starting = co_await start_turn_for(store::TurnFor(), deps, "resume", std::move(prompt));
    const bool given = CO_TRY(std::move(starting));
    if (!given) co_return Status{};
    co_return delivered(*store, pending, input.widgets);
}

asio::awaitable<Status> SessionActor::do_go_on() {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    bool running = st([](ActorState& s) { return s.turn.has_value() || (s.agent && s.agent->busy()); });
    if (running) co_return Status{};
    auto pending = CO_TRY(deps->store()->pending_messages(key_));
    if (!pending.empty()) co_return co_await do_kick();
    co_return started(co_await start_turn_for(store::TurnFor(), deps, "resume", std::string(kAllowancePrompt)));
}

}  // namespace orvane::session
