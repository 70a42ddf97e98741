#pragma once
// The workspace membership record mesh/cloud.json: reading, writing, the station side's shared
// copy and the cloud's events that change it.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane::station {

struct Revocation {
    std::string kind;  // "sub" or "sid"; other kinds match nothing
    std::string id;
    std::uint64_t at = 0;
};

struct CloudState {
    std::string origin;
    std::string station;
    std::string workspace;
    std::string workspace_name;
    std::string name;
    std::string relay_url;
    std::vector<std::string> relay_urls;
    boost::json::value grant_keys;  // as the cloud sent it; null allowed
    boost::json::array peers;
    std::vector<Revocation> revocations;
    std::optional<std::uint64_t> removed_at;
    std::optional<std::uint16_t> removed_code;
};

// Strict: unknown keys are passed over, a repeated or missing required key fails.
Result<CloudState> parse_cloud_state(std::string_view text);
// Two-space layout, no final newline.
std::string cloud_state_text(const CloudState& state);

Result<CloudState> read_cloud_json(const std::filesystem::path& data_dir);
Status write_cloud_json(const std::filesystem::path& data_dir, const CloudState& state);

// Whether a credential (sub, sid, issued at) is withdrawn by any revocation.
bool is_revoked(std::string_view sub, std::string_view sid, std::uint64_t iat, const std::vector<Revocation>& revocations);

// The station side's copy of the record, shared by its tasks.
class SharedCloud {
public:
    SharedCloud(std::filesystem::path data_dir, CloudState state)
        : data_dir_(std::move(data_dir)), state_(std::move(state)) {}

    // Re-reads the file; a failure keeps the record in memory.
    void reload();
    // Applies one text message of the cloud ("state" or "revoke"); anything else is ignored.
    void apply_event(std::string_view text);
    bool is_removed() const;
    CloudState snapshot() const;
    bool roster_current() const { return roster_current_.load(); }
    void set_roster_current_for_test(bool v) { roster_current_.store(v); }

private:
    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    CloudState state_;
    std::atomic<bool> roster_current_{false};
};

// What the loopback port shows: read afresh per request, no member required.
struct MembershipView {
    std::string origin;
    std::string workspace;
    std::string workspace_name;
    std::string station;
    std::optional<std::uint64_t> removed_at;
};

// Nothing when mesh/cloud.json cannot be read or is not JSON.
std::optional<MembershipView> membership_view(const std::filesystem::path& data_dir);

}  // namespace orvane::station
