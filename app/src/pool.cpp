#include "pool.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "config.hpp"

namespace orvane::pool {

namespace json = boost::json;

namespace {

bool state_is(const std::optional<json::value>& record, std::string_view want) {
    if (!record) return false;
    const auto* o = record->if_object();
    if (!o) return false;
    const auto* state = o->if_contains("state");
    return state && state->is_string() && state->get_string() == want;
}

// The largest "usedPercent" of an "ok" quota's windows; nothing when the quota is absent, in
// another state or has no window with a number.
std::optional<double> largest_use(const ProfileHealth& health) {
    if (!state_is(health.quota, "ok")) return std::nullopt;
    const auto* windows = health.quota->as_object().if_contains("windows");
    if (!windows || !windows->is_array()) return std::nullopt;
    std::optional<double> largest;
    for (const auto& w : windows->get_array()) {
        const auto* o = w.if_object();
        const auto* used = o ? o->if_contains("usedPercent") : nullptr;
        if (!used || !used->is_number()) continue;
        double v = used->to_number<double>();
        // A use that cannot be compared counts as the largest.
        if (std::isnan(v)) return v;
        if (!largest || v > *largest) largest = v;
    }
    return largest;
}

// The order's keys, read once per candidate before sorting: a comparison must see the same
// values every time it looks.
struct Entry {
    ProfileRef profile;
    ProfileHealth health;
    double use = 50.0;
    std::uint64_t load = 0;
    std::int64_t last_picked = 0;
};

// Lower use first; a use that cannot be compared (NaN) sorts as the largest.
int compare_use(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

double quota_use(const ProfileHealth& health) { return largest_use(health).value_or(50.0); }

bool usable(const ProfileHealth& health) {
    if (health.spent) return false;
    if (state_is(health.check, "login") || state_is(health.check, "failed")) return false;
    if (auto use = largest_use(health)) return *use < 100.0;
    return true;
}

Result<ProfileRef> pick_profile(std::span<const ProfileRef> candidates, std::optional<std::string_view> model,
                                PoolSignals& signals, bool require_model) {
    if (candidates.empty()) return fail("no profile to run on");
    std::vector<Entry> entries;
    entries.reserve(candidates.size());
    for (const auto& p : candidates) entries.push_back({p, signals.health(p->id)});

    std::vector<Entry*> matching;
    for (auto& e : entries)
        if (!model || e.profile->runs(*model)) matching.push_back(&e);
    if (matching.empty()) {
        if (require_model)
            return fail("no profile has " + std::string(*model) + " enabled; enable it on a profile first");
        for (auto& e : entries) matching.push_back(&e);
    }

    std::vector<Entry*> pool;
    for (auto* e : matching)
        if (usable(e->health)) pool.push_back(e);
    // A profile is never refused only for being unusable.
    if (pool.empty()) pool = matching;

    for (auto* e : pool) {
        e->use = quota_use(e->health);
        e->load = signals.load(e->profile->id);
        e->last_picked = signals.last_picked(e->profile->id);
    }
    std::stable_sort(pool.begin(), pool.end(), [](const Entry* a, const Entry* b) {
        if (int c = compare_use(a->use, b->use); c != 0) return c < 0;
        if (a->load != b->load) return a->load < b->load;
        return a->last_picked < b->last_picked;
    });
    return pool.front()->profile;
}

}  // namespace orvane::pool
