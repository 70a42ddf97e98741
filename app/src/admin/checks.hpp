#pragma once
// The profiles' checks and quota reads, and their last results as the admin API keeps them: read
// back from the store when it is built, and handed to the hub, which weighs them when it picks a
// profile for a session.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "base/async_mutex.hpp"
#include "base/task_group.hpp"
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

struct CheckRuns;

// The profiles' checks and quota reads (`ProfileChecks`), the tables of their last results, and
// the store writes of those results.
//
// Invariants:
// 1. The wiring is set once by `create` and never changes.
// 2. The tables (`checks`, `quotas`, `checking`, `check_runs`) live on the loop and take no lock:
//    the admin routes, the event followers, the overview's first step and the hub's profile
//    choice (through the health source) read them there. Work on the blocking pool gets copies.
// 3. A change of `checks` or `quotas` goes through `record_check` or `record_quota`, which forget
//    the profile's kept record in `health_records`.
// 4. Background work runs in `tasks` and holds the checks only while it runs; the admin API stops
//    `tasks` at its shutdown.
class ProfileChecks : public std::enable_shared_from_this<ProfileChecks> {
public:
    struct Wiring {
        std::shared_ptr<settings::Settings> settings;
        // Where the last results are kept; read back by `create`.
        std::shared_ptr<store::Store> store;
        // The profile check, the quota probe and the Codex models' listing: without a check no
        // profile is checked, without a probe the last quota is answered.
        CheckProfile check;
        ReadQuota quota;
        ReadModels models;
        // Where the store writes run; inline without.
        boost::asio::thread_pool* pool = nullptr;
        // What a new result announces: the overview is due.
        std::shared_ptr<events::Events> events;
    };

    // Builds the checks on the calling loop, the tables read back from the store (a failed read
    // leaves them empty).
    static std::shared_ptr<ProfileChecks> create(boost::asio::any_io_executor executor, Wiring wiring);

    // Checks a configured profile (404 "unknown profile {id}"), adds a Codex profile's listed
    // models and efforts, puts the result into `checks`, then the store, then announces the
    // overview; the first "ok" check of a profile without a quota starts its first quota read.
    boost::asio::awaitable<Result<profile_check::ProfileCheck>> check(std::string id);
    // Reads a configured profile's quota and records it like a check; one probe per profile at a
    // time, a refresh meanwhile answering the last quota. Without a quota probe: the last one.
    boost::asio::awaitable<Result<std::optional<quota::ProfileQuota>>> refresh_quota(std::string id);
    // A profile's new check or quota: into its table (the hub's kept record of the profile
    // forgotten), then into the store. The store writes run on the blocking pool one at a time, in
    // the order they were asked for, so that a profile's earlier result never lands after a later one.
    boost::asio::awaitable<Status> record_check(std::string id, profile_check::ProfileCheck check);
    boost::asio::awaitable<Status> record_quota(std::string id, quota::ProfileQuota quota);
    // Checks of one profile are coalesced: while one runs, every caller joins the one check that
    // starts after it, so a burst of saves runs at most one check and queues one more.
    // `check` in the background, its failure logged as "profile check failed"; nothing when a
    // check of the profile already waits to start (it starts after this ask).
    void start_check(std::string id);
    // Checks the profile, then reads its quota, in the background; failures are logged.
    void after_sign_in(std::string profile);
    // Waits `after`, then starts one background check of every profile configured at that moment.
    void check_all_after(std::chrono::milliseconds after);

    // Stops the background work and waits for it at most `limit`.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit = TaskGroup::kStopLimit);

    // The configuration the settings holder publishes now.
    std::shared_ptr<const config::Config> config() const;

    const Wiring wiring;
    // Shared with the hub's health source.
    const std::shared_ptr<Checks> checks = std::make_shared<Checks>();
    const std::shared_ptr<Quotas> quotas = std::make_shared<Quotas>();
    const std::shared_ptr<HealthRecords> health_records = std::make_shared<HealthRecords>();
    // Taken by each store write of a check or quota for its time on the blocking pool, so that the
    // writes land one at a time in the order they were asked for.
    const std::shared_ptr<AsyncMutex> status_writes;
    // Profiles whose quota probe runs.
    std::set<std::string, std::less<>> checking;
    // The profiles' running checks and the ones waiting to start.
    std::shared_ptr<CheckRuns> check_runs;
    // Loop only: background checks and quota reads.
    TaskGroup tasks;

private:
    ProfileChecks(boost::asio::any_io_executor executor, Wiring wiring);
};

}  // namespace orvane::admin
