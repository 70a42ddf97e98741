#pragma once
// Not a pool of threads or processes.
// The choice of the profile a session runs on: the candidates that offer the model asked for
// and can take a session now, the least used first, then the least loaded, then the one picked
// longest ago. The pool keeps no state; what it knows of a profile comes from PoolSignals.
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace orvane::config {
struct Profile;
}

namespace orvane::pool {

// What the station holds about a profile's health.
struct ProfileHealth {
    // The latest login check (its "state" is read) and quota reading (its "state" and the
    // "usedPercent" of its "windows"), as their JSON records.
    std::optional<boost::json::value> check;
    std::optional<boost::json::value> quota;
    // Marked out of allowance within the last hour, with no quota reading since.
    bool spent = false;
};

// What the pool reads while it picks; the hub implements it.
class PoolSignals {
public:
    virtual ~PoolSignals() = default;
    virtual ProfileHealth health(std::string_view profile) = 0;
    // Sessions with an open runtime session on the profile.
    virtual std::uint64_t load(std::string_view profile) = 0;
    // When the profile was last picked, in milliseconds since the epoch; 0 when never.
    virtual std::int64_t last_picked(std::string_view profile) = 0;
};

using ProfileRef = std::shared_ptr<const config::Profile>;

// Whether a profile in this health can take a session now.
bool usable(const ProfileHealth& health);

// The quota use the ordering reads: the largest "usedPercent" of an "ok" quota with windows,
// else 50.
double quota_use(const ProfileHealth& health);

// The profile to run on. "no profile to run on" without candidates; "no profile has {model}
// enabled; enable it on a profile first" when the model is required and no candidate offers it.
// Unusable profiles are still chosen when nothing better is left.
Result<ProfileRef> pick_profile(std::span<const ProfileRef> candidates, std::optional<std::string_view> model,
                                PoolSignals& signals, bool require_model);

}  // namespace orvane::pool
