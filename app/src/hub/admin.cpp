// What a member does to one session through the admin API: delete it, stop its turn, end its warm
// runtime, change its settings; and the wait for quiet actors that the hand-over needs.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "hub/handed.hpp"
#include "hub/hub.hpp"
#include "model.hpp"
#include "runtime/kinds.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool is_rate_limit_failure(const std::optional<store::TurnSummary>& turn) {
    return turn && turn->outcome == "failed" && turn->detail && turn->detail->starts_with("rate_limit");
}

asio::awaitable<Status> Hub::delete_session(std::string key) {
    auto read = store_->get_session(key);
    if (!read) co_return fail(std::move(read.error()));
    if (!*read) co_return fail(fmt::format("unknown session {}", key));
    const auto row = std::move(**read);
    std::shared_ptr<session::SessionActor> actor;
    {
        if (auto found = actors_.find(key); found != actors_.end()) {
            actor = std::move(found->second);
            actors_.erase(found);
        }
    }
    std::function<void()> abort;
    {
        if (auto found = idle_timers_.find(key); found != idle_timers_.end()) {
            abort = std::move(found->second.abort);
            idle_timers_.erase(found);
        }
    }
    if (abort) abort();
    if (actor) co_await actor->close();
    // The session's jobs and services end before their rows go: otherwise their processes would
    // run on unowned in a deleted directory.
    if (auto stopped = co_await stop_all_jobs(key); !stopped)
        log::warn("jobs of a deleted session not stopped", {{"session", key}, {"error", stopped.error().full()}});
    live_->forget(key);
    if (auto s = store_->delete_session(key); !s) co_return s;
    std::error_code ignored;
    fs::remove(transcript_copy(key), ignored);
    // Only a tree inside the station's own sessions directory is removed: an old or edited row
    // may name a person's own directory as its workspace.
    const auto sessions = data_dir::Layout{config_()->data_dir}.sessions();
    fs::path tree = row.workspace;
    if (tree.filename() == "workspace" && files::strictly_below(tree, sessions)) tree = tree.parent_path();
    if (!row.workspace.empty() && files::strictly_below(tree, sessions)) fs::remove_all(tree, ignored);
    else if (!row.workspace.empty()) log::info("workspace outside the sessions directory left in place", {{"session", key}});
    log::info("session deleted", {{"session", key}});
    co_return Status{};
}

asio::awaitable<Status> Hub::stop_turn(std::string key) {
    auto row = store_->get_session(key);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return fail(fmt::format("unknown session {}", key));
    auto a = actor(**row);
    if (!a) co_return fail(std::move(a.error()));
    auto reply = (*a)->stop();
    // Named: see base/gcc12_await.hpp.
    auto got = reply.recv();
    (void)co_await std::move(got);
    co_return Status{};
}

asio::awaitable<void> Hub::evict(std::string key) {
    std::shared_ptr<session::SessionActor> a;
    {
        if (auto found = actors_.find(key); found != actors_.end()) a = found->second;
    }
    if (!a) co_return;
    auto reply = a->evict();
    auto got = reply.recv();
    (void)co_await std::move(got);
}

asio::awaitable<Status> Hub::configure(std::string key, Setting profile, Setting model, Setting effort) {
    auto read = store_->get_session(key);
    if (!read) co_return fail(std::move(read.error()));
    if (!*read) co_return fail(fmt::format("unknown session {}", key));
    const auto row = std::move(**read);
    auto kind = config::runtime_named(row.runtime);
    if (!kind) co_return fail(fmt::format("session {} runs an unknown runtime {}", key, row.runtime));
    const auto config = config_();
    const auto runtime = runtime::row(*kind).display;
    for (auto* s : {&profile, &model, &effort})
        if (*s && **s && (**s)->empty()) **s = std::nullopt;

    if (profile && *profile) {
        auto p = std::ranges::find(config->profiles, **profile, &config::Profile::id);
        if (p == config->profiles.end()) co_return fail(fmt::format("unknown profile {}", **profile));
        if (std::ranges::find(p->runtimes, *kind) == p->runtimes.end())
            co_return fail(fmt::format("「{}」不能跑 {}", p->name, runtime));
        auto check = model ? *model : row.model;
        if (check && !p->runs(*check))
            co_return fail(fmt::format("「{}」没有启用 {}：换一个模型，或先在它的 Profile 里启用", p->name, *check));
    }

    const auto requested = model ? *model : row.model;
    const bool changes = requested.has_value() != row.model.has_value() ||
                         (requested && row.model && !model::same(*requested, *row.model));
    const auto new_model = changes ? requested : row.model;
    const auto new_effort = effort ? *effort : (changes ? std::nullopt : row.effort);

    if (model && *model && new_model) {
        const bool offered = std::ranges::any_of(config->profiles, [&](const config::Profile& p) {
            return std::ranges::find(p.runtimes, *kind) != p.runtimes.end() && p.runs(*new_model);
        });
        if (!offered)
            co_return fail(fmt::format("没有能跑 {} 的 {} Profile：先在一个 Profile 上启用它", *new_model, runtime));
    }
    if (new_effort && (effort || profile)) {
        std::optional<std::string_view> chosen;
        if (profile) {
            if (*profile) chosen = **profile;
        } else if (row.profile_pinned && !changes) {
            chosen = row.profile;
        }
        std::optional<std::string_view> for_model;
        if (new_model) for_model = *new_model;
        auto levels = model_efforts(*kind, for_model, chosen);
        if (std::ranges::find(levels, *new_effort) == levels.end())
            co_return fail(fmt::format("{} 的思考深度只有 {}", runtime, text::join(levels, "、")));
    }
    if (process_state(key) == "running") co_return fail("这个会话正在跑，等这一轮结束再改");

    co_await evict(key);
    bool unpinned = false;
    if (profile && *profile) {
        if (auto s = store_->set_session_profile(key, **profile, true); !s) co_return s;
    } else if (profile || changes) {
        if (auto s = store_->set_session_profile(key, row.profile, false); !s) co_return s;
        unpinned = true;
    }
    if (new_model != row.model || new_effort != row.effort)
        if (auto s = store_->set_session_model(key, new_model, new_effort); !s) co_return s;
    if (unpinned)
        if (auto picked = run_on(key); !picked) co_return fail(std::move(picked.error()));
    std::string now_on;
    if (auto again = store_->get_session(key); again && *again) now_on = (*again)->profile;
    log::info("session changed", {{"session", key},
                                  {"profile", now_on},
                                  {"model", new_model.value_or("")},
                                  {"effort", new_effort.value_or("")}});
    auto last = store_->last_turn(key);
    if (!last) co_return fail(std::move(last.error()));
    if (is_rate_limit_failure(*last)) {
        auto a = actor(row);
        if (!a) co_return fail(std::move(a.error()));
        (void)(*a)->go_on();  // not awaited: the turn it starts may run long
    }
    co_return Status{};
}

asio::awaitable<Status> Hub::settle(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int quiet = 0;
    for (;;) {
        auto actors = actor_snapshot();
        quiet = std::ranges::all_of(actors, [](const auto& a) { return a->settled(); }) ? quiet + 1 : 0;
        if (std::chrono::steady_clock::now() > deadline)
            co_return fail(fmt::format("sessions did not settle within {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        if (quiet >= 3) co_return Status{};
    }
}

asio::awaitable<Result<HandedHub>> Hub::hand_off() {
    HandedHub record;
    bool handed_value = false;
    // Drivers in the order of their runtime names: "claude" before "codex".
    for (const auto& [kind, driver] : drivers_) {
        auto state = co_await driver->hand_off();
        if (state) {
            handed_value = handed_value || !state->is_null();
            record.drivers.emplace(kind, std::move(*state));
            continue;
        }
        if (handed_value) {
            log::warn("a driver could not hand over", {{"error", state.error().full()}});
            continue;
        }
        release(HoldReason::Station);
        co_return fail(std::move(state.error()).context(fmt::format("{} would not hand over", name(kind))));
    }
    std::vector<std::pair<std::shared_ptr<session::SessionActor>, boost::json::value>> kept;
    for (auto& a : actor_snapshot()) {
        std::optional<boost::json::value> value;
        if (auto agent = a->agent()) {
            auto state = co_await agent->hand_off();
            if (state) value = std::move(*state);
            else
                log::warn("runtime session not handed over", {{"session", a->key()}, {"error", state.error().full()}});
        }
        if (!value && !a->holds_state()) continue;
        kept.emplace_back(std::move(a), value ? std::move(*value) : boost::json::value(nullptr));
    }
    if (auto settled = co_await settle(std::chrono::seconds(10)); !settled)
        log::warn("handing over with sessions unsettled", {{"error", settled.error().full()}});
    for (auto& [a, value] : kept) record.sessions.push_back(a->snapshot(std::move(value)));
    log::info("handed over", {{"sessions", std::to_string(record.sessions.size())}});
    co_return record;
}

}  // namespace orvane::hub
