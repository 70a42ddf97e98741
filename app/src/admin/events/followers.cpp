#include "admin/events/inner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "admin/checks.hpp"
#include "admin/sign_in.hpp"
#include "admin/slack/admin.hpp"
#include "admin/views.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "jobs/views.hpp"
#include "login.hpp"
#include "machine_logins.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "updates/updates.hpp"

namespace orvane::admin::events {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- The host facts

asio::awaitable<bj::value> host_value(const AdminWiring& wiring) {
    if (!wiring.host_facts || !wiring.settings) co_return bj::value(nullptr);
    auto config = wiring.config();
    if (!config) co_return bj::value(nullptr);
    try {
        // Named: see base/gcc12_await.hpp.
        auto op = wiring.host_facts(config->data_dir);
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        log::warn("host facts not read", {{"error", e.what()}});
    }
    co_return bj::value(nullptr);
}

namespace {

asio::awaitable<void> refresh_one(std::shared_ptr<const Workings> parts, std::string id) {
    auto refreshed = co_await parts->features.profile_checks->refresh_quota(id);
    if (!refreshed) log::warn("quota refresh failed", {{"profile", id}, {"error", refreshed.error().full()}});
}

}  // namespace

// ---- Quota refreshes

void Events::refresh_quotas() {
    auto parts = admin.lock();
    if (!parts || !parts->wiring.quota || !parts->wiring.settings) return;
    quotas_refreshed = time.now();
    const auto now = std::max<std::int64_t>(clock::now_ms(), 0);
    auto config = parts->wiring.config();
    if (!config) return;
    for (const auto& profile : config->profiles) {
        bool fresh = false;
        {
            const auto& quotas = *parts->features.profile_checks->quotas;
            auto found = quotas.find(profile.id);
            fresh = found != quotas.end() && now - found->second.checked_at <= kQuotaFreshMs;
        }
        if (!fresh) tasks.spawn(refresh_one(parts, profile.id));
    }
}

// ---- The ticker

asio::awaitable<void> Events::tick(SteadyTime::Point& last_ping, SteadyTime::Point& last_host) {
    sweep_live_frames();
    bool host = false;
    for (const auto& c : clients) host = host || c->host;
    if (clients.empty()) {
        quotas_refreshed.reset();
        co_return;
    }
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const auto now = time.now();
    if (duration_cast<seconds>(now - last_ping) >= kPingEvery) {
        last_ping = now;
        broadcast(std::make_shared<const std::string>(kPing));
    }
    auto parts = admin.lock();
    if (host && parts && parts->wiring.host_facts && duration_cast<seconds>(now - last_host) >= kHostEvery) {
        last_host = now;
        auto value = co_await host_value(parts->wiring);
        bj::value bare = value;
        if (auto* o = bare.if_object()) {
            o->erase("checkedAt");
            o->erase("uptimeSec");
        }
        auto text = json::write(bare);
        if (text != host_seen) {
            host_seen = std::move(text);
            send_host("host", value);
        }
    }
    if (!host) host_seen.clear();
    if (!quotas_refreshed || duration_cast<seconds>(time.now() - *quotas_refreshed) > kQuotasAfter) refresh_quotas();
}

namespace {

asio::awaitable<void> ticker(std::weak_ptr<Events> weak, SteadyTime time) {
    auto last_ping = time.now();
    auto last_host = last_ping;
    for (bool first = true;; first = false) {
        if (!first) {
            co_await time.sleep(kTick);
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
        auto events = weak.lock();
        if (!events) co_return;
        // Named: see base/gcc12_await.hpp.
        auto op = events->tick(last_ping, last_host);
        co_await std::move(op);
    }
}


using StoreChanges = std::unique_ptr<broadcast::Broadcast<store::Change>::Receiver>;

// Changes handled in one loop step at most: a backlog (thousands after a burst of writes) is
// worked through in short steps, with the loop free for others between them.
constexpr int kChangesPerStep = 16;

asio::awaitable<void> follow_store(std::weak_ptr<Events> weak, StoreChanges rx) {
    for (int handled = 0;; ++handled) {
        if (handled == kChangesPerStep) {
            handled = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        auto got = co_await rx->recv();
        auto events = weak.lock();
        if (!events) co_return;
        if (got) {
            auto op = events->on_change(std::move(*got));
            co_await std::move(op);
        } else if (got.error().kind == broadcast::RecvError::Kind::Lagged) {
            events->overview_changed();
            events->rows_changed(std::nullopt);
        } else {
            co_return;
        }
    }
}

// Every change of a watched value: the overview, and with `rows` every member's rows.
template <class T>
asio::awaitable<void> follow_watch(std::weak_ptr<Events> weak, watch::Receiver<T> rx, bool rows) {
    while (co_await rx.changed()) {
        auto events = weak.lock();
        if (!events) co_return;
        events->overview_changed();
        if (rows) events->rows_changed(std::nullopt);
    }
}

// A connect's Slack identity, learnt when it connects, is kept in the configuration first, so
// that the rows marked next show it.
template <typename T>
asio::awaitable<void> follow_connections(std::weak_ptr<Events> weak, watch::Receiver<T> rx) {
    while (co_await rx.changed()) {
        auto events = weak.lock();
        auto parts = events ? events->admin.lock() : nullptr;
        if (!parts) co_return;
        parts->features.slack_admin->keep_slack_identities();
        events->overview_changed();
        events->rows_changed(std::nullopt);
    }
}

using LoginEvents = std::unique_ptr<broadcast::Broadcast<std::string>::Receiver>;

asio::awaitable<void> follow_logins(std::weak_ptr<Events> weak, LoginEvents rx) {
    // A job sends several events and may already be done when an earlier one is read here, so a
    // finished sign-in of a configured profile is checked once: it is known by its job's start,
    // and forgotten once a job of that profile is seen unfinished.
    std::unordered_map<std::string, std::int64_t> checked_jobs;
    for (;;) {
        auto got = co_await rx->recv();
        auto events = weak.lock();
        auto parts = events ? events->admin.lock() : nullptr;
        if (!parts) co_return;
        if (!got) {
            if (got.error().kind == broadcast::RecvError::Kind::Closed) co_return;
            // Behind: which logins changed is not known. Every new profile's sign-in is taken
            // where its job stands, so that one whose end was missed still becomes a profile (one
            // already handled changes nothing); the overview shows where every login stands.
            std::vector<std::string> pending;
            for (const auto& entry : parts->features.sign_ins->new_logins) pending.push_back(entry.first);
            for (auto& id : pending) co_await parts->features.sign_ins->finish_new_login(std::move(id));
            events->overview_changed();
            continue;
        }
        std::string id = std::move(*got);
        if (parts->features.sign_ins->new_logins.contains(id)) {
            co_await parts->features.sign_ins->finish_new_login(std::move(id));
            events->overview_changed();
            continue;
        }
        // A configured profile signed in again is checked and its quota read.
        events->overview_changed();
        if (!parts->wiring.logins) continue;
        auto job = parts->wiring.logins->get(id);
        if (!job || job->state != login::LoginState::done) {
            checked_jobs.erase(id);
            continue;
        }
        auto [seen, fresh] = checked_jobs.try_emplace(id, job->started_at);
        if (!fresh) {
            if (seen->second == job->started_at) continue;
            seen->second = job->started_at;
        }
        parts->features.profile_checks->after_sign_in(std::move(id));
    }
}
}  // namespace

void Events::follow() {
    auto parts = admin.lock();
    if (!parts) return;
    auto weak = weak_from_this();
    if (parts->wiring.store) tasks.spawn(follow_store(weak, parts->wiring.store->changes().subscribe(executor)));
    if (parts->wiring.settings) tasks.spawn(follow_watch(weak, parts->wiring.settings->subscribe(), true));
    // The connects' Slack identities are recorded in the configuration where the admin API learns them.
    if (parts->wiring.connections) tasks.spawn(follow_connections(weak, parts->wiring.connections->subscribe()));
    if (parts->wiring.logins) tasks.spawn(follow_logins(weak, parts->wiring.logins->subscribe(executor)));
    if (parts->wiring.mesh) tasks.spawn(follow_watch(weak, parts->wiring.mesh->changes(), false));
    if (parts->wiring.machine_logins) tasks.spawn(follow_watch(weak, parts->wiring.machine_logins->changes(), false));
    if (parts->wiring.updates) tasks.spawn(follow_watch(weak, parts->wiring.updates->changes(), false));
    tasks.spawn(flusher(weak));
    tasks.spawn(ticker(weak, time));
}

// ---- Store changes

asio::awaitable<void> Events::on_change(store::Change change) {
    auto parts = admin.lock();
    if (!parts) co_return;
    using C = store::Change;
    if (const auto* c = change.as<C::Session>()) {
        pending.sessions.insert(c->key);
        session_rows_changed(c->key);
    } else if (const auto* c = change.as<C::SessionRemoved>()) {
        pending.sessions.erase(c->key);
        process_states.erase(c->key);
        send_all("session-removed", bj::object{{"key", c->key}});
        overview_changed();
        session_rows_changed(c->key);
    } else if (auto* t = std::get_if<C::Thread>(&change.what)) {
        const bool open = !clients.empty();
        if (open) {
            auto entries = std::make_shared<bj::array>();
            views::Work work = [parts = parts.get(), entries, id = t->id,
                                rows = std::make_shared<std::vector<store::EntryRow>>(std::move(t->entries))](
                                   const views::Sources& sources) {
                entries->clear();
                auto names = views::thread_names(parts->wiring, sources, id);
                for (const auto& entry : *rows) entries->emplace_back(views::entry_json(entry, names));
            };
            // Named: see base/gcc12_await.hpp.
            auto op = views::off_loop_run(parts->wiring, std::move(work));
            co_await std::move(op);
            bj::object data;
            data.emplace("id", t->id);
            data.emplace("entries", std::move(*entries));
            send_all("thread", data);
        }
        thread_rows_changed(t->id);
    } else if (const auto* c = change.as<C::ThreadRemoved>()) {
        send_all("thread-removed", bj::object{{"id", c->id}});
        thread_rows_changed(c->id);
    } else if (const auto* c = change.as<C::Read>()) {
        bj::object data;
        data.emplace("viewer", c->viewer);
        data.emplace("thread", c->thread);
        data.emplace("n", c->n);
        send_viewer(c->viewer, "read", data);
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::Identities>()) {
        overview_changed();
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::Pins>()) {
        rows_changed(c->viewer);
    } else if (const auto* c = change.as<C::ViewerRows>()) {
        rows_changed(c->viewer);
    } else if (change.as<C::Processes>()) {
        overview_changed();
    } else if (const auto* c = change.as<C::Job>()) {
        // Missing or unreadable: nothing to show.
        auto read = [store = parts->wiring.store, id = c->id]() -> std::optional<bj::object> {
            auto row = store->get_job(id);
            if (!row || !*row) return std::nullopt;
            return jobs::shown(*store, **row);
        };
        auto shown = co_await blocking(parts->wiring, std::move(read));
        if (shown) send_all("job", *shown);
    } else if (const auto* c = change.as<C::JobRemoved>()) {
        bj::object data;
        data.emplace("id", c->id);
        data.emplace("session", c->session);
        send_all("job-removed", data);
    } else if (change.as<C::Usage>()) {
        send_all("usage", bj::object{});
    }
}

}  // namespace orvane::admin::events
