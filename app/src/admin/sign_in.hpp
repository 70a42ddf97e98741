#pragma once
// Sign-ins of new profiles (`SignIns`): the runtime's login command run in a fresh home, whose
// success becomes a profile named after the account. A sign-in is kept under "login-" and 8 hex
// digits, the id its login job runs under, until it is dropped.
//
// Invariants:
// 1. The wiring is set once by `create` and never changes.
// 2. `new_logins` lives on the loop and takes no lock: the admin routes, the event streams' login
//    follower and the overview read and change it there. Work on the blocking pool gets copies.
// 3. A sign-in is handled once: once it holds a created profile or an error, later changes of its
//    job change nothing.
// 4. Background work runs in `tasks` and holds the sign-ins weakly or not at all; the admin API
//    stops `tasks` at its shutdown.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access.hpp"
#include "admin/request.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "shapes.hpp"

namespace boost::asio {
class thread_pool;
}
namespace orvane::settings {
class Settings;
}
namespace orvane::login {
class LoginManager;
}
namespace orvane::admin::events {
class Events;
}

namespace orvane::admin {

class ProfileChecks;

// A sign-in started for a new profile.
struct NewLogin {
    // homes/<login id> in the data directory: where the login command writes.
    std::filesystem::path home;
    access::Viewer by;
    RuntimeKind runtime = RuntimeKind::claude;
    // The profile made from this login, once saved.
    std::optional<std::string> created;
    // Why the login could not become a profile.
    std::optional<std::string> error;
};

class SignIns : public std::enable_shared_from_this<SignIns> {
public:
    struct Wiring {
        std::shared_ptr<settings::Settings> settings;
        // Without it no sign-in starts.
        std::shared_ptr<login::LoginManager> logins;
        // Where the homes are looked into, moved and removed; inline without.
        boost::asio::thread_pool* pool = nullptr;
        // What announces a sign-in's change: the overview is due.
        std::shared_ptr<events::Events> events;
        // What checks a profile a sign-in made and reads its quota.
        std::shared_ptr<ProfileChecks> checks;
        // What times the removal of a sign-in that became a profile (a test gives its own).
        SteadyTime time = SteadyTime::real();
    };

    // No sign-in kept; on the calling loop.
    static std::shared_ptr<SignIns> create(boost::asio::any_io_executor executor, Wiring wiring);

    // POST /logins: the runtime's login command started in a fresh home homes/<login id>;
    // {"id", "job"}. 400 "unknown runtime {}" for a body naming no runtime.
    boost::asio::awaitable<Result<boost::json::object>> new_login(Input body, access::Viewer viewer);
    // For each change of a sign-in's job: a failed or cancelled job's home removed; a done job's
    // home renamed to a new profile named after the account and saved, the profile checked, and
    // the sign-in dropped 900 s later. A sign-in already handled changes nothing. Failures are
    // logged and kept as the sign-in's error.
    boost::asio::awaitable<void> finish_new_login(std::string id);
    // Records why a sign-in did not become a profile (when it is still kept).
    void fail_new_login(const std::string& id, std::string message);
    // Forgets a sign-in: its job cancelled, its home removed unless it became a profile. Nothing
    // when it is not kept.
    boost::asio::awaitable<void> drop_login(std::string id);
    // Whether the viewer may act on the kept sign-in: its starter, or an owner or admin.
    bool may_touch_login(std::string_view id, const access::Viewer& viewer) const;

    // Stops the background work and waits for it at most `limit`.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit = TaskGroup::kStopLimit);

    // Loop only: the kept sign-ins by id.
    std::map<std::string, NewLogin, std::less<>> new_logins;
    // Loop only: home removals and the drops of sign-ins that became profiles.
    TaskGroup tasks;

private:
    SignIns(boost::asio::any_io_executor executor, Wiring wiring);

    const Wiring wiring_;
};

}  // namespace orvane::admin
