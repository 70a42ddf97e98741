#pragma once
// Who makes a request of the admin API: what the configuration edits read of a member.
#include <string>

namespace orvane::access {

struct Viewer {
    std::string email;
    // May be empty.
    std::string name;
    // "owner" and "admin" may always change a connect's owner.
    std::string role;

    // The member's identity in the station's records: a copy of the e-mail.
    std::string id() const { return email; }
};

}  // namespace orvane::access
