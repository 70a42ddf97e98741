// The profile check and the quota refresh of the admin API, the tables that keep their last
// results, and the checks of every profile soon after the station starts.
#include "admin/checks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <functional>

#include "admin/events.hpp"
#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "runtime/codex_messages.hpp"
#include "store.hpp"

namespace orvane::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModelsStale = "，模型列表暂时无法刷新";


template <class T>
std::optional<T> entry_of(const std::map<std::string, T, std::less<>>& table, std::string_view id) {
    auto found = table.find(id);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// Keeps a profile in `checking` while its probe runs: the id leaves on every way out, also when
// the refresh is dropped while it waits for the probe.
class Probing {
public:
    Probing(std::set<std::string, std::less<>>& set, std::string id) : set_(set), id_(std::move(id)) {}
    ~Probing() { set_.erase(id_); }
    Probing(const Probing&) = delete;
    Probing& operator=(const Probing&) = delete;

private:
    std::set<std::string, std::less<>>& set_;
    const std::string id_;
};

asio::awaitable<void> first_quota(std::shared_ptr<ProfileChecks> checks, std::string id) {
    // A read started meanwhile (the one after a sign-in) was the first.
    if (entry_of(*checks->quotas, id)) co_return;
    auto refreshed = co_await checks->refresh_quota(id);
    if (!refreshed)
        log::warn("quota after a first check failed", {{"profile", id}, {"error", refreshed.error().full()}});
}

asio::awaitable<void> checked_in_background(std::shared_ptr<ProfileChecks> checks, std::string id) {
    auto checked = co_await checks->check(id);
    if (!checked) log::warn("profile check failed", {{"profile", id}, {"error", checked.error().full()}});
}

}  // namespace

std::optional<config::Profile> configured_profile(const config::Config& config, std::string_view id) {
    for (const auto& p : config.profiles)
        if (p.id == id) return p;
    return std::nullopt;
}

Error unknown_profile(std::string_view id) { return http_error(404, "unknown profile " + std::string(id)); }

Health profile_health(const Checks& checks, const Quotas& quotas, std::string_view id) {
    Health out;
    if (auto c = checks.find(id); c != checks.end()) out.check = c->second;
    if (auto q = quotas.find(id); q != quotas.end()) out.quota = q->second;
    return out;
}

pool::ProfileHealth health_record(const Checks& checks, const Quotas& quotas, std::string_view id) {
    // Written from the tables' entries: a copy of a check first would copy its model lists too.
    pool::ProfileHealth out;
    if (auto c = checks.find(id); c != checks.end()) out.check = c->second.serialize();
    if (auto q = quotas.find(id); q != quotas.end()) out.quota = q->second.serialize();
    return out;
}

pool::ProfileHealth HealthRecords::get(const Checks& checks, const Quotas& quotas, std::string_view id) {
    auto found = kept_.find(id);
    if (found == kept_.end()) found = kept_.emplace(std::string(id), health_record(checks, quotas, id)).first;
    return found->second;
}

const HealthTexts& HealthRecords::texts(const Checks& checks, const Quotas& quotas, std::string_view id) {
    auto found = texts_.find(id);
    if (found != texts_.end()) return found->second;
    HealthTexts made;
    if (auto c = checks.find(id); c != checks.end()) made.check = json::write(c->second.serialize());
    if (auto q = quotas.find(id); q != quotas.end()) made.quota = json::write(q->second.serialize());
    return texts_.emplace(std::string(id), std::move(made)).first->second;
}

void HealthRecords::forget(std::string_view id) {
    if (auto found = kept_.find(id); found != kept_.end()) kept_.erase(found);
    if (auto found = texts_.find(id); found != texts_.end()) texts_.erase(found);
}

void read_back(std::vector<store::ProfileStatus> stored, Checks& checks, Quotas& quotas) {
    std::ranges::sort(stored, {}, &store::ProfileStatus::profile);
    for (const auto& s : stored) {
        if (s.check)
            if (auto c = profile_check::ProfileCheck::read(*s.check)) checks.insert_or_assign(s.profile, *c);
        if (s.quota)
            if (auto q = quota::ProfileQuota::read(*s.quota)) quotas.insert_or_assign(s.profile, *q);
    }
}

namespace {

// One check of a configured profile, recorded and announced.
asio::awaitable<Result<profile_check::ProfileCheck>> check_once(ProfileChecks& self, std::string id) {
    auto profile = configured_profile(*self.config(), id);
    if (!profile) co_return fail(unknown_profile(id));
    auto checking_now = self.wiring.check(*profile);
    profile_check::ProfileCheck c = co_await std::move(checking_now);

    const bool runs_codex = std::ranges::find(profile->runtimes, RuntimeKind::codex) != profile->runtimes.end();
    if ((c.state == "ok" || c.state == "unknown") && runs_codex && self.wiring.models) {
        const bool codex_subscription =
            profile->access == AccessKind::subscription && profile->runtime == RuntimeKind::codex;
        auto listing = self.wiring.models(*profile);
        auto listed = co_await std::move(listing);
        if (listed) {
            profile_check::ModelEfforts efforts;
            efforts["codex"] =
                std::map<std::string, std::vector<std::string>>(listed->efforts.begin(), listed->efforts.end());
            c.model_efforts = std::move(efforts);
            if (codex_subscription && !c.models) c.models = std::move(listed->names);
        } else {
            log::warn("could not list codex model capabilities", {{"profile", id}, {"error", listed.error().full()}});
            auto previous = entry_of(*self.checks, id);
            c.model_efforts.reset();
            if (previous) c.model_efforts = previous->model_efforts;
            if (codex_subscription && !c.models && previous) c.models = previous->models;
            c.detail += kModelsStale;
        }
    }

    // Named: see base/gcc12_await.hpp.
    auto recording = self.record_check(id, c);
    if (auto s = co_await std::move(recording); !s) co_return fail(std::move(s.error()));
    self.wiring.events->overview_changed();
    if (c.state == "ok" && !entry_of(*self.quotas, id)) self.tasks.spawn(first_quota(self.shared_from_this(), id));
    co_return c;
}

}  // namespace

// The checks of each profile: whether one runs, and the one asked for meanwhile, which every
// later caller joins until it starts. Loop only.
struct CheckRuns {
    struct Run {
        std::optional<Result<profile_check::ProfileCheck>> result;
        Event done;
    };
    struct Turn {
        bool running = false;
        std::shared_ptr<Run> next;
    };
    std::map<std::string, Turn, std::less<>> turns;
};

namespace {

asio::awaitable<void> run_next(std::shared_ptr<ProfileChecks> self, std::string id, std::shared_ptr<CheckRuns::Run> run);

// Ends a profile's running check: the one asked for meanwhile starts in the background, else the
// profile has no check any more. Runs on every way out of the check, also when it was stopped.
void hand_on(const std::shared_ptr<CheckRuns>& runs, const std::weak_ptr<ProfileChecks>& me, const std::string& id) {
    auto turn = runs->turns.find(id);
    if (turn == runs->turns.end()) return;
    auto next = std::exchange(turn->second.next, nullptr);
    if (!next) {
        runs->turns.erase(turn);
        return;
    }
    auto self = me.lock();
    if (self && self->tasks.spawn(run_next(self, id, next))) return;
    runs->turns.erase(turn);
    next->result = fail("the station is stopping");
    next->done.notify();
}

// Hands the profile's turn on when the check that holds it ends, however it ends; the callers
// that joined a run that never finished learn that it was stopped.
class Turn {
public:
    Turn(std::shared_ptr<CheckRuns> runs, std::weak_ptr<ProfileChecks> me, std::string id,
         std::shared_ptr<CheckRuns::Run> run = nullptr)
        : runs_(std::move(runs)), me_(std::move(me)), id_(std::move(id)), run_(std::move(run)) {}
    ~Turn() {
        if (run_ && !run_->result) {
            run_->result = fail("the profile check was stopped");
            run_->done.notify();
        }
        hand_on(runs_, me_, id_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::shared_ptr<CheckRuns> runs_;
    std::weak_ptr<ProfileChecks> me_;
    std::string id_;
    std::shared_ptr<CheckRuns::Run> run_;
};

asio::awaitable<void> run_next(std::shared_ptr<ProfileChecks> self, std::string id, std::shared_ptr<CheckRuns::Run> run) {
    Turn turn(self->check_runs, self, id, run);
    auto checking = check_once(*self, id);
    run->result = co_await std::move(checking);
    run->done.notify();
}

}  // namespace

ProfileChecks::ProfileChecks(asio::any_io_executor executor, Wiring w)
    : wiring(std::move(w)), status_writes(std::make_shared<AsyncMutex>(executor)), tasks(executor, "profile checks") {}

std::shared_ptr<ProfileChecks> ProfileChecks::create(asio::any_io_executor executor, Wiring wiring) {
    auto checks = std::shared_ptr<ProfileChecks>(new ProfileChecks(std::move(executor), std::move(wiring)));
    // What the store remembers of each profile's last check and quota; a failed read leaves the
    // tables empty.
    if (checks->wiring.store)
        if (auto stored = checks->wiring.store->profile_status())
            read_back(std::move(*stored), *checks->checks, *checks->quotas);
    return checks;
}

std::shared_ptr<const config::Config> ProfileChecks::config() const { return wiring.settings->config(); }

asio::awaitable<Result<profile_check::ProfileCheck>> ProfileChecks::check(std::string id) {
    if (!configured_profile(*config(), id)) co_return fail(unknown_profile(id));
    if (!wiring.check) co_return fail("no profile check here");
    if (!check_runs) check_runs = std::make_shared<CheckRuns>();
    auto& turn = check_runs->turns[id];
    if (turn.running) {
        if (!turn.next) turn.next = std::make_shared<CheckRuns::Run>();
        auto run = turn.next;
        while (!run->result) co_await run->done.wait();
        co_return *run->result;
    }
    turn.running = true;
    Turn holding(check_runs, weak_from_this(), id);
    auto checking = check_once(*this, std::move(id));
    co_return co_await std::move(checking);
}

asio::awaitable<Result<std::optional<quota::ProfileQuota>>> ProfileChecks::refresh_quota(std::string id) {
    auto profile = configured_profile(*config(), id);
    if (!profile) co_return fail(unknown_profile(id));
    if (!wiring.quota) co_return entry_of(*quotas, id);
    if (!checking.insert(id).second) co_return entry_of(*quotas, id);
    quota::ProfileQuota q;
    {
        Probing probing(checking, id);
        auto probe = wiring.quota(*profile);
        q = co_await std::move(probe);
    }
    // Named: see base/gcc12_await.hpp.
    auto recording = record_quota(id, q);
    if (auto s = co_await std::move(recording); !s) co_return fail(std::move(s.error()));
    wiring.events->overview_changed();
    co_return q;
}

namespace {

// One store write of a profile's status, on the pool after the writes asked for before it. It runs
// to its end even when its caller is stopped meanwhile: the store keeps the latest result.
asio::awaitable<Status> write_status(std::shared_ptr<AsyncMutex> order, asio::thread_pool* pool,
                                     std::function<Status()> write) {
    auto in_turn = [order = std::move(order), pool, write = std::move(write)]() mutable -> asio::awaitable<Status> {
        auto taking = order->lock();
        auto turn = co_await std::move(taking);
        // Named: see base/gcc12_await.hpp.
        auto op = offload_or_here(pool, std::move(write));
        co_return co_await std::move(op);
    };
    const auto executor = co_await asio::this_coro::executor;
    // Named: see base/gcc12_await.hpp.
    auto op = asio::co_spawn(executor, std::move(in_turn),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Status> ProfileChecks::record_check(std::string id, profile_check::ProfileCheck check) {
    auto json = check.serialize();
    checks->insert_or_assign(id, std::move(check));
    health_records->forget(id);
    std::function<Status()> write = [store = wiring.store, id, json = std::move(json)] {
        return store->set_profile_check(id, json);
    };
    // Named: see base/gcc12_await.hpp.
    auto op = write_status(status_writes, wiring.pool, std::move(write));
    co_return co_await std::move(op);
}

asio::awaitable<Status> ProfileChecks::record_quota(std::string id, quota::ProfileQuota quota) {
    auto json = quota.serialize();
    quotas->insert_or_assign(id, std::move(quota));
    health_records->forget(id);
    std::function<Status()> write = [store = wiring.store, id, json = std::move(json)] {
        return store->set_profile_quota(id, json);
    };
    // Named: see base/gcc12_await.hpp.
    auto op = write_status(status_writes, wiring.pool, std::move(write));
    co_return co_await std::move(op);
}

void ProfileChecks::start_check(std::string id) {
    // While a check runs, the ask is the one that starts after it: made now, so that a burst of
    // asks joins it at once instead of each waiting in a task of its own.
    if (!check_runs) check_runs = std::make_shared<CheckRuns>();
    if (auto turn = check_runs->turns.find(id); turn != check_runs->turns.end() && turn->second.running) {
        if (turn->second.next) return;
        turn->second.next = std::make_shared<CheckRuns::Run>();
    }
    tasks.spawn(checked_in_background(shared_from_this(), std::move(id)));
}

namespace {

asio::awaitable<void> start_checks(std::weak_ptr<ProfileChecks> weak, std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto checks = weak.lock();
    if (!checks) co_return;
    for (const auto& p : checks->config()->profiles) checks->start_check(p.id);
}

asio::awaitable<void> check_and_read_quota(std::shared_ptr<ProfileChecks> self, std::string profile) {
    const bool had_quota = self->quotas->contains(profile);
    auto checked = co_await self->check(profile);
    if (!checked) log::warn("check after sign-in failed", {{"profile", profile}, {"error", checked.error().full()}});
    // The first good check of a profile without a quota reads it already: one read is enough.
    if (checked && checked->state == "ok" && !had_quota) co_return;
    auto read = co_await self->refresh_quota(profile);
    if (!read) log::warn("quota after sign-in failed", {{"profile", profile}, {"error", read.error().full()}});
}

}  // namespace

void ProfileChecks::after_sign_in(std::string profile) {
    tasks.spawn(check_and_read_quota(shared_from_this(), std::move(profile)));
}

void ProfileChecks::check_all_after(std::chrono::milliseconds after) { tasks.spawn(start_checks(weak_from_this(), after)); }

asio::awaitable<void> ProfileChecks::shutdown(std::chrono::milliseconds limit) { co_await tasks.shutdown(limit); }

}  // namespace orvane::admin
