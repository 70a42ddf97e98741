#pragma once
// The profiles' last checks and quotas as the admin API keeps them: read back from the store when
// it is built, and handed to the hub, which weighs them when it picks a profile for a session.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "pool.hpp"
#include "profile_check.hpp"
#include "quota.hpp"

namespace orvane::store {
struct ProfileStatus;
}

namespace orvane::admin {

// The last check and quota of a profile.
struct Health {
    std::optional<profile_check::ProfileCheck> check;
    std::optional<quota::ProfileQuota> quota;
};

// A copy of the configured profile with the id; none when it is not configured.
std::optional<config::Profile> configured_profile(const config::Config& config, std::string_view id);
// 404 "unknown profile {id}".
Error unknown_profile(std::string_view id);

// Copies of a profile's entries.
Health profile_health(const Checks& checks, const Quotas& quotas, std::string_view id);

// The same as the hub reads it: the records in their JSON form.
pool::ProfileHealth health_record(const Checks& checks, const Quotas& quotas, std::string_view id);

// A profile's check and quota as compact JSON, "null" for none.
struct HealthTexts {
    std::string check = "null";
    std::string quota = "null";
};

// The `health_record`s the hub's pick reads, and the texts of the overview's profile entries,
// kept written until the profile's check or quota changes: the pick reads every candidate's, and
// the overview every profile's, and writing them on each read cost more than the pick.
// The loop only, as the tables.
class HealthRecords {
public:
    // The profile's kept record; written from the tables when none is kept.
    pool::ProfileHealth get(const Checks& checks, const Quotas& quotas, std::string_view id);
    // The profile's kept texts; written from the tables when none are kept. Valid until the
    // next call on this object.
    const HealthTexts& texts(const Checks& checks, const Quotas& quotas, std::string_view id);
    // Drops what is kept of the profile: its check or quota changed.
    void forget(std::string_view id);

private:
    std::map<std::string, pool::ProfileHealth, std::less<>> kept_;
    std::map<std::string, HealthTexts, std::less<>> texts_;
};

// Puts the stored records into the tables, in profile-id order; a record that does not read is
// left out, and profiles no longer configured are read back too.
void read_back(std::vector<store::ProfileStatus> stored, Checks& checks, Quotas& quotas);

// Waits `after`, then starts one background check of every profile configured at that moment.
// Holds the admin API weakly: nothing happens once it is gone.
boost::asio::awaitable<void> start_checks(std::weak_ptr<AdminApi> weak, std::chrono::milliseconds after);

}  // namespace orvane::admin
