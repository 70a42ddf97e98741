// The choice of profile: which profile a session's next turn runs on, the move off a profile
// whose allowance ran out, and the signals a pick weighs.
#include "hub/hub.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "config.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace {

// "checkedAt" of a quota reading, when it is an integer.
std::optional<std::int64_t> quota_at(const pool::ProfileHealth& health) {
    if (!health.quota || !health.quota->is_object()) return std::nullopt;
    const auto* at = health.quota->as_object().if_contains("checkedAt");
    if (!at) return std::nullopt;
    if (at->is_int64()) return at->as_int64();
    if (at->is_uint64() && at->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(at->as_uint64());
    return std::nullopt;
}

// The load of a pick: the health, load and last pick of each profile, with the busy profiles
// snapshotted when the pick starts.
class Signals final : public pool::PoolSignals {
public:
    Signals(Hub& hub, std::vector<std::string> busy) : hub_(hub), busy_(std::move(busy)) {}
    pool::ProfileHealth health(std::string_view profile) override { return hub_.health_of(profile); }
    std::uint64_t load(std::string_view profile) override {
        return static_cast<std::uint64_t>(std::ranges::count(busy_, profile));
    }
    std::int64_t last_picked(std::string_view profile) override { return hub_.last_picked_of(profile); }

private:
    Hub& hub_;
    const std::vector<std::string> busy_;
};

}  // namespace

bool serves(const pool::ProfileHealth& health) { return pool::usable(health); }

std::vector<pool::ProfileRef> profiles_of(const config::Config& config, RuntimeKind kind) {
    std::vector<pool::ProfileRef> out;
    for (const auto& p : config.profiles)
        if (std::ranges::find(p.runtimes, kind) != p.runtimes.end())
            out.push_back(std::make_shared<const config::Profile>(p));
    return out;
}

// ---- Profiles

void Hub::set_profile_health(HealthFn health) {
    auto next = std::make_shared<const HealthFn>(std::move(health));
    health_ = std::move(next);
}

pool::ProfileHealth Hub::health_of(std::string_view profile) {
    std::shared_ptr<const HealthFn> source;
    {
        source = health_;
    }
    auto record = (*source)(profile);
    const auto read_at = quota_at(record);
    const auto now = store::now_ms();
    auto found = spent_.find(profile);
    if (found == spent_.end()) return record;
    if (read_at && *read_at > found->second) spent_.erase(found);
    else if (now - found->second <= kSpentMs) record.spent = true;
    else spent_.erase(found);
    return record;
}

std::int64_t Hub::last_picked_of(std::string_view profile) {
    auto found = last_picked_.find(profile);
    return found == last_picked_.end() ? 0 : found->second;
}

std::vector<std::string> Hub::busy_profiles() {
    std::vector<std::string> out;
    // A session without an open runtime session yet (a turn just starting) is counted on the
    // profile its row names.
    std::vector<std::string> unopened;
    for (const auto& a : actor_snapshot()) {
        auto [busy, profile] = a->st([](session::ActorState& s) {
            return std::pair{s.turn.has_value() || s.agent != nullptr, s.agent ? s.profile : std::nullopt};
        });
        if (!busy) continue;
        if (profile)
            out.push_back(std::move(*profile));
        else
            unopened.push_back(a->key());
    }
    for (const auto& key : unopened)
        if (auto row = store_->get_session(key); row && *row) out.push_back((*row)->profile);
    return out;
}

Result<pool::ProfileRef> Hub::pick(std::span<const pool::ProfileRef> candidates, std::optional<std::string_view> model,
                                   bool strict) {
    Signals signals(*this, busy_profiles());
    auto chosen = pool::pick_profile(candidates, model, signals, strict);
    if (!chosen) return chosen;
    {
        last_picked_.insert_or_assign((*chosen)->id, store::now_ms());
    }
    return std::make_shared<const config::Profile>(**chosen);
}

Result<std::shared_ptr<const config::Profile>> Hub::run_on(std::string_view key) {
    auto row = store_->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("unknown session {}", key));
    const auto& session = **row;
    auto kind = config::runtime_named(session.runtime);
    if (!kind) return fail(unknown_runtime(key, session.runtime));
    auto config = config_();
    auto candidates = profiles_of(*config, *kind);
    if (candidates.empty()) return fail(fmt::format("session {}: no profile runs {}", key, session.runtime));
    for (const auto& p : candidates) {
        if (p->id != session.profile) continue;
        if (session.profile_pinned) return p;
        if (serves(health_of(p->id)) && (!session.model || p->runs(*session.model))) return p;
        break;
    }
    std::optional<std::string_view> model;
    if (session.model) model = *session.model;
    auto picked = pick(candidates, model, false);
    if (!picked) return fail(std::move(picked.error()));
    if ((*picked)->id == session.profile) return *picked;
    auto moved = store_->update_session("UPDATE sessions SET profile = ?1, profile_pinned = ?2 WHERE key = ?3",
                                        {sqlite::Value((*picked)->id), sqlite::Value(std::int64_t{0}),
                                         sqlite::Value(std::string(key))},
                                        key);
    if (!moved) return fail(std::move(moved.error()));
    log::info("session taken on by another profile", {{"session", key}, {"from", session.profile}, {"to", (*picked)->id}});
    return *picked;
}

Result<std::optional<std::pair<std::string, std::string>>> Hub::spend(std::string_view key) {
    auto row = store_->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("unknown session {}", key));
    const auto& session = **row;
    {
        spent_.insert_or_assign(session.profile, store::now_ms());
    }
    auto kind = config::runtime_named(session.runtime);
    if (session.profile_pinned || !kind) return std::nullopt;
    auto config = config_();
    auto candidates = profiles_of(*config, *kind);
    bool model_offered = false;
    if (session.model)
        model_offered = std::ranges::any_of(candidates, [&](const auto& p) { return p->runs(*session.model); });
    std::vector<pool::ProfileRef> eligible;
    for (const auto& p : candidates) {
        if (p->id == session.profile) continue;
        if (session.model && model_offered && !p->runs(*session.model)) continue;
        if (!serves(health_of(p->id))) continue;
        eligible.push_back(p);
    }
    if (eligible.empty()) return std::nullopt;
    std::optional<std::string_view> model;
    if (session.model) model = *session.model;
    auto picked = pick(eligible, model, false);
    if (!picked) return fail(std::move(picked.error()));
    auto moved = store_->update_session("UPDATE sessions SET profile = ?1, profile_pinned = ?2 WHERE key = ?3",
                                        {sqlite::Value((*picked)->id), sqlite::Value(std::int64_t{0}),
                                         sqlite::Value(std::string(key))},
                                        key);
    if (!moved) return fail(std::move(moved.error()));
    log::info("allowance ran out; session taken on by another profile",
              {{"session", key}, {"from", session.profile}, {"to", (*picked)->id}});
    const auto* left = profile_by_id(*config, session.profile);
    return std::make_pair(left ? left->name : session.profile, (*picked)->name);
}

}  // namespace orvane::hub
