// Process groups the station started, and each profile's last login check and quota probe.
#include <boost/json/value.hpp>

#include <limits>

#include "base/json.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace bj = boost::json;

namespace {

Result<ProcessRow> read_process(sqlite::Stmt& st) {
    ProcessRow p;
    std::optional<std::string> boot;
    std::optional<std::int64_t> ticks;
    TRY(sqlite::Row(st).get("pgid", p.pgid).get("started_at", p.started_at).get("runtime", p.runtime)
            .get("label", p.label).get("boot_id", boot).get("start_ticks", ticks).status());
    if (boot && ticks) p.start = ProcessStart{std::move(*boot), *ticks};
    return p;
}

// The record's "checkedAt" when it is an integer that fits 64 bits signed.
std::optional<std::int64_t> checked_at(const bj::value& v) {
    const auto* o = v.if_object();
    if (!o) return std::nullopt;
    auto it = o->find("checkedAt");
    if (it == o->end()) return std::nullopt;
    if (it->value().is_int64()) return it->value().get_int64();
    return std::nullopt;
}

std::optional<bj::value> lenient(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

Status Store::record_process(std::int64_t pgid, std::int64_t started_at, std::string_view runtime,
                             std::string_view label, const std::optional<ProcessStart>& start) {
    std::optional<std::string_view> boot;
    std::optional<std::int64_t> ticks;
    if (start) boot = start->boot_id, ticks = start->ticks;
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("INSERT OR REPLACE INTO processes (pgid, started_at, runtime, label, boot_id, start_ticks) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      pgid, started_at, runtime, label, boot, ticks));
        out.emplace_back(Change::Processes{});
        return {};
    });
}

Status Store::forget_process(std::int64_t pgid) {
    return locked([&](Inner& in, Notices& out) -> Status {
        if (TRY(in.db.run("DELETE FROM processes WHERE pgid = ?", pgid)) > 0) out.emplace_back(Change::Processes{});
        return {};
    });
}

Result<std::vector<ProcessRow>> Store::list_processes() {
    return locked([&](Inner& in, Notices&) { return in.db.all("SELECT * FROM processes", read_process); });
}

namespace {
// Stores a check or quota record with its time, leaving the other record of the profile alone.
Status put_profile_record(sqlite::Db& db, std::string_view sql, std::string_view profile, const bj::value& record) {
    TRY(db.run(sql, profile, json::write(record), checked_at(record)));
    return {};
}
}  // namespace

Status Store::set_profile_check(std::string_view profile, const bj::value& check) {
    return locked([&](Inner& in, Notices&) {
        return put_profile_record(in.db,
                                  "INSERT INTO profile_status (profile, check_json, checked_at) VALUES (?, ?, ?)\n"
                                  "ON CONFLICT (profile) DO UPDATE SET check_json = excluded.check_json, "
                                  "checked_at = excluded.checked_at",
                                  profile, check);
    });
}

Status Store::set_profile_quota(std::string_view profile, const bj::value& quota) {
    return locked([&](Inner& in, Notices&) {
        return put_profile_record(in.db,
                                  "INSERT INTO profile_status (profile, quota_json, quota_at) VALUES (?, ?, ?)\n"
                                  "ON CONFLICT (profile) DO UPDATE SET quota_json = excluded.quota_json, "
                                  "quota_at = excluded.quota_at",
                                  profile, quota);
    });
}

Result<std::vector<ProfileStatus>> Store::profile_status() {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT profile, check_json, quota_json FROM profile_status",
                         [](sqlite::Stmt& st) -> Result<ProfileStatus> {
                             ProfileStatus p;
                             std::optional<std::string> check, quota;
                             TRY(sqlite::Row(st).at(0, p.profile).at(1, check).at(2, quota).status());
                             p.check = lenient(check);
                             p.quota = lenient(quota);
                             return p;
                         });
    });
}

}  // namespace orvane::store
