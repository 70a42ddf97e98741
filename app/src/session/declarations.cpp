// What the turn in flight declares and needs, the waits it arms, and the working status its
// threads show.
#include "session/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/try.hpp"
#include "chat/internal.hpp"
#include "chat/status.hpp"
#include "store.hpp"

namespace orvane::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kThinking = "正在思考…";

}  // namespace

// ---- Declarations, needs and waits

void SessionActor::declare(Declared declared) {
    if (state_.turn) state_.turn->declared = declared;
}

namespace {
// Runs a store recorder on the turn in flight; a detail without a turn, or a store error, is dropped.
template <class F>
void record_on_turn(const ActorState& state, const std::weak_ptr<SessionDeps>& weak, F&& write) {
    if (!state.turn) return;
    const std::string id = state.turn->id;
    auto deps = weak.lock();
    if (!deps) return;
    (void)write(*deps->store(), id);
}
}  // namespace

void SessionActor::need(std::string_view text) {
    record_on_turn(state_, deps_, [&](store::Store& s, const std::string& id) { return s.set_need(id, text); });
}

void SessionActor::about(const std::optional<store::TurnAbout>& about) {
    record_on_turn(state_, deps_, [&](store::Store& s, const std::string& id) { return s.set_about(id, about); });
}

void SessionActor::wait_for(std::string_view text) {
    record_on_turn(state_, deps_,
                   [&](store::Store& s, const std::string& id) { return s.set_wait_for(id, text); });
}

void SessionActor::wait_ms(std::uint64_t seconds, std::uint64_t ms) {
    std::uint64_t gen = 0;
    {
        gen = ++state_.wait_gen;
        state_.waiting = gen;
        state_.wait_until = store::now_ms() + static_cast<std::int64_t>(ms);
        state_.waiting_seconds = seconds;
    }
    waits_.spawn(wait_timer(weak_from_this(), ms, gen, seconds));
}

asio::awaitable<void> SessionActor::wait_timer(std::weak_ptr<SessionActor> weak, std::uint64_t ms, std::uint64_t gen,
                                               std::uint64_t seconds) {
    if (ms > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (auto actor = weak.lock()) (void)actor->wait_over(gen, seconds);
}

std::optional<std::int64_t> SessionActor::idle_ms(std::int64_t now) {
    if (!state_.agent) return std::nullopt;
    if (state_.agent->busy() || state_.turn || state_.waiting) return std::nullopt;
    return now - state_.idle_since;
}

asio::awaitable<Status> SessionActor::do_wait_over(std::uint64_t gen, std::uint64_t seconds) {
    auto deps = CO_TRY(upgrade());
    if (deps->held()) co_return Status{};
    {
        if (!state_.waiting || *state_.waiting != gen) co_return Status{};
        state_.waiting.reset();
    }
    auto jobs = CO_TRY(deps->store()->list_jobs(key_));
    for (auto& job : jobs) {
        if (job.state == "running" && job.watch) {
            wait_ms(seconds, seconds * 1000);
            co_return Status{};
        }
    }
    auto s = std::to_string(seconds);
    log::info("the wait is over without word; asking again", {{"session", key_}, {"seconds", s}});
    co_return started(co_await start_turn_for(store::TurnFor(), deps, "nudge", wait_over_prompt(seconds)));
}

// ---- Working status and tools

void SessionActor::work_for(SessionDeps& deps, const std::vector<store::PendingMessage>& pending) {
    {
        for (auto& p : pending) {
            if (p.surface == chat::internal::kConnect) continue;
            auto same = std::find_if(state_.working_for.begin(), state_.working_for.end(), [&](const Working& w) {
                return w.connect == p.connect && w.thread.channel == p.channel && w.thread.thread_ts == p.thread_ts;
            });
            if (same != state_.working_for.end())
                same->ts = p.message.ts;
            else
                state_.working_for.push_back(Working{p.connect, chat::ThreadRef{p.channel, p.thread_ts}, p.message.ts});
        }
    }
    show_working(deps, std::string(kThinking));
}

void SessionActor::show_working(SessionDeps& deps, const std::string& status) {
    std::vector<Working> threads;
    {
        threads = state_.working_for;
    }
    for (auto& w : threads)
        if (auto chat = deps.chat(w.connect)) chat->working(w.thread, w.ts, status);
}

void SessionActor::done_working(SessionDeps& deps) {
    show_working(deps, {});
    state_.working_for.clear();
    state_.running_tools.clear();
}

void SessionActor::track_tool(const runtime::LiveEvent& event) {
    using E = runtime::LiveEvent;
    std::string status;
    {
        if (state_.working_for.empty()) return;
        auto& tools = state_.running_tools;
        if (auto* start = std::get_if<E::Start>(&event.what)) {
            if (start->step != runtime::LiveStepKind::tool || !start->tool) return;
            if (std::none_of(tools.begin(), tools.end(), [&](const RunningTool& t) { return t.step == start->id; }))
                tools.push_back(RunningTool{start->id, *start->tool});
        } else if (std::holds_alternative<E::Delta>(event.what)) {
            return;
        } else if (auto* end = std::get_if<E::End>(&event.what)) {
            std::erase_if(tools, [&](const RunningTool& t) { return t.step == end->id; });
        }
        status = tools.empty() ? std::string(kThinking) : std::string(chat::status::tool_status(tools.back().tool));
    }
    auto deps = deps_.lock();
    if (!deps) return;
    show_working(*deps, status);
}

}  // namespace orvane::session
