#pragma once
// Who makes a request of the admin API: the member as the mesh's credential names them, and the
// members' display names.
#include <boost/json/fwd.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::access {

// Six texts taken from the checked member credential; a claim the credential lacks is empty.
struct Viewer {
    std::string sub;
    std::string email;
    // May be empty.
    std::string name;
    // "owner" and "admin" are the roles with owner actions.
    std::string role;
    std::string workspace;
    std::string device;

    // The member's identity in the station's records and logs: a copy of the e-mail.
    std::string id() const { return email; }
};

// {"via":"mesh","sub":…,"email":…,"name":…,"role":…,"workspace":…,"device":…}, in that order.
boost::json::object to_json(const Viewer& viewer);

// Members' display names by member key, filled by the admin side. The mutex is held only for
// one lookup or change.
struct MemberNames {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::string> names;
};

// The display name of a member: the table's entry, else "管理员" for "local", else the key.
std::string name_of(const MemberNames& names, std::string_view key);

}  // namespace orvane::access

namespace orvane::admin {

// The role rule of owner actions: true exactly for "owner" and "admin", compared byte for byte.
inline bool is_owner_or_admin(std::string_view role) { return role == "owner" || role == "admin"; }

}  // namespace orvane::admin
