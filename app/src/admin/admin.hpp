#pragma once
// The admin API: the request frame behind every admin request, and what its routes reach. The
// frame (`AdminApi::handle`) reads the request, applies idempotency, routes it (`route`,
// admin/routes.cpp) and answers failures as JSON. The routes get the station's components read
// only (`AdminWiring`); the features that keep state of their own (the profile checks, the
// sign-ins, the Slack administration, the event streams) are objects of their own, which the
// route table hands to the routes bound to them. The operations without state of their own (the
// views, the overview, the saves, the file routes) are functions of what they read.
//
// Invariants:
// 1. `Workings` (the components and the features) is set once by `create` and never changes.
// 2. The kept answers live on the loop and take no lock: every request's frame runs there. Work
//    on the blocking pool gets copies of what it needs.
// 3. The frame holds itself weakly (`me_`): a request holds the API while it runs, background work
//    never does. That work runs in the frame's own group (a session's warm-up, the station's
//    notices) or in a feature's, and holds what it reaches weakly or as copies of components.
//    `shutdown`, which the application runs before the hub's shutdown, stops every group.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "membership.hpp"
#include "admin/once.hpp"
#include "admin/request.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "handoff.hpp"
#include "shapes.hpp"

namespace orvane {
class PoolShares;
}
namespace boost::asio {
class thread_pool;
}
namespace orvane::settings {
class Settings;
}
namespace boost::asio {
class thread_pool;
}
namespace orvane::store {
class Store;
struct SessionRow;
}
namespace orvane::hub {
class Hub;
}
namespace orvane::connections {
class Connections;
}
namespace orvane::login {
class LoginManager;
}
namespace orvane::thumbs {
class Scanner;
}
namespace orvane::machine_logins {
class MachineLogins;
}
namespace orvane::updates {
class Updates;
}
namespace orvane::jobs {
class Jobs;
}
namespace orvane::usage {
class Usage;
}
namespace orvane::config {
struct Config;
struct Profile;
struct RawConfig;
}
namespace orvane::profile_check {
struct ProfileCheck;
}
namespace orvane::quota {
struct ProfileQuota;
}
namespace orvane::runtime::codex {
struct ModelCatalog;
}
namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class object;
}

namespace orvane::admin::events {
class Events;
}

namespace orvane::admin {
class ProfileChecks;
class SignIns;
class SlackAdmin;
class SlackService;
class StagedBook;
}

namespace orvane::admin {

// The profile check and the quota probe, each given a copy of a configured profile. Neither
// fails: a failed check or probe is one of its states.
using CheckProfile = std::function<boost::asio::awaitable<profile_check::ProfileCheck>(config::Profile)>;
using ReadQuota = std::function<boost::asio::awaitable<quota::ProfileQuota>(config::Profile)>;
// The Codex models a profile's app-server lists, with their effort levels.
using ReadModels = std::function<boost::asio::awaitable<Result<runtime::codex::ModelCatalog>>(config::Profile)>;

// The host's facts (CPU, memory, disk, the station's own memory) as JSON for the data directory;
// null when they cannot be read. The source does its own blocking work off the loop.
using HostFacts = std::function<boost::asio::awaitable<boost::json::value>(std::filesystem::path data_dir)>;

// What the admin API is built from. An absent optional component makes the routes that need it
// answer their "not here" error.
struct AdminWiring {
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<hub::Hub> hub;
    std::shared_ptr<connections::Connections> connections;
    std::shared_ptr<login::LoginManager> logins;
    // Members' display names by e-mail: the frame writes them, the hub reads them.
    std::shared_ptr<access::MemberNames> names;
    std::shared_ptr<membership::Mesh> mesh;
    // Slack for the workspace's own apps; `create` makes the online one when none is given.
    std::shared_ptr<SlackService> slack;
    ReadQuota quota;
    CheckProfile check;
    ReadModels models;
    std::shared_ptr<machine_logins::MachineLogins> machine_logins;
    std::shared_ptr<updates::Updates> updates;
    std::shared_ptr<jobs::Jobs> jobs;
    std::shared_ptr<usage::Usage> usage;
    // Where blocking work runs (bulk store reads, the overview's and the file routes' file work); inline without.
    boost::asio::thread_pool* pool = nullptr;
    // The shares of `pool` that views, members' files and session files each keep to; without
    // them each job goes to the pool at once.
    std::shared_ptr<PoolShares> pool_shares;
    // The ThumbHash and thumbnails of members' images; without it a posted image gets neither and
    // a thumbnail asked for is the file itself.
    std::shared_ptr<thumbs::Scanner> images;
    // The room of staged uploads; `create` makes one of the usual bounds when none is given (a
    // test gives smaller ones, or its own free-space reader).
    std::shared_ptr<StagedBook> staged_book;
    // Check every profile soon after start.
    bool check_on_start = false;
    // Developer mode: opens the developer-only routes.
    bool dev = false;
    // How long after construction the profiles are first checked (a test shortens it).
    std::chrono::milliseconds first_checks_after{3000};
    // The host facts of the event streams; none while the station has no source of them.
    HostFacts host_facts;
    // What paces the event streams' ticker and job logs (a test gives its own).
    SteadyTime events_time = SteadyTime::real();
    // Starts the event followers, the flusher and the ticker; a test of the marks alone leaves
    // them out and reads the pending record itself.
    bool follow_events = true;
    // What times the removal of a sign-in that became a profile (a test gives its own).
    SteadyTime sign_in_time = SteadyTime::real();

    // The configuration the settings holder publishes now.
    std::shared_ptr<const config::Config> config() const;
    // The session of a key; 404 "unknown session {key}" when there is none.
    Result<store::SessionRow> session_row(std::string_view key) const;
    // The updater, for an owner or admin of a station that has one: 403 for other roles, 404
    // for a station without one.
    Result<std::shared_ptr<updates::Updates>> updates_for(const access::Viewer& viewer) const;
};

// The profiles' last checks and quotas, by profile id.
using Checks = std::map<std::string, profile_check::ProfileCheck, std::less<>>;
using Quotas = std::map<std::string, quota::ProfileQuota, std::less<>>;

// A change of the raw configuration made inside the settings holder's edit.
using ConfigChange = std::function<Status(config::RawConfig&)>;

// What the overview reads, read only: the components and the features' state it shows (the
// profiles' last checks and quotas, the sign-ins kept for new profiles). The saves answer with the
// overview, so they read it too.
struct Shown {
    const AdminWiring& wiring;
    const ProfileChecks& checks;
    const SignIns& sign_ins;
};

// The features with state of their own, each made once by `create`. The route table hands each
// to the routes bound to it.
struct Features {
    // The profiles' checks and quota reads, and their last results.
    std::shared_ptr<ProfileChecks> profile_checks;
    // The sign-ins of new profiles.
    std::shared_ptr<SignIns> sign_ins;
    // Slack administration: configuration tokens, made apps and Slack connects.
    std::shared_ptr<SlackAdmin> slack_admin;
    // The event streams and the change marks.
    std::shared_ptr<events::Events> events;
    // The frame's own group, for the background work a route starts (a session's warm-up).
    TaskGroup* tasks = nullptr;
};

// What the admin API's work reaches, made once by `create` and constant after: the components as
// `create` completed them, and the features. The frame owns it; work that must not keep the API
// alive (the event streams, the features' saves) holds it weakly.
struct Workings {
    AdminWiring wiring;
    Features features;
    // The overview's reads of these.
    Shown shown() const;
};

// ---- Saves of config.json (admin/saves.cpp)
// The one path of a configuration change from the admin page: the settings edit (any failure a
// 400 with its text, nothing changed, nothing logged), the log line naming what and who, and the
// viewer's overview as the answer (`overview::text`). The edit (copy, check, write) runs on the
// blocking pool unless `edit_on` says the change reads state only the loop touches.
enum class EditOn { pool, loop };
boost::asio::awaitable<Result<std::string>> save(Shown shown, access::Viewer viewer, std::string what,
                                                 ConfigChange change, EditOn edit_on = EditOn::pool);
boost::asio::awaitable<Result<std::string>> put_profile(Shown shown, std::string id, boost::json::object body,
                                                        access::Viewer viewer);
boost::asio::awaitable<Result<std::string>> delete_profile(Shown shown, std::string id, access::Viewer viewer);
boost::asio::awaitable<Result<std::string>> put_connect(Shown shown, std::string id, boost::json::object body,
                                                        access::Viewer viewer);
boost::asio::awaitable<Result<std::string>> delete_connect(Shown shown, std::string id, access::Viewer viewer);

// ---- New profiles on an access key or the machine's login (admin/new_profiles.cpp); both answer
// {"id", "overview"}, written as JSON, and record what they learnt in `checks`.
// POST /profiles: a key is checked in a trial home before anything is saved.
boost::asio::awaitable<Result<std::string>> new_key_profile(Shown shown, ProfileChecks& checks,
                                                            access::Viewer viewer, Input body);
// POST /profiles/machine: "machine-<runtime>" on this machine's own login of the runtime.
boost::asio::awaitable<Result<std::string>> new_machine_profile(Shown shown, ProfileChecks& checks,
                                                                access::Viewer viewer, Input body);

// Any method under /preview/{port}/{rest} (admin/preview.cpp): relayed to the local port.
boost::asio::awaitable<Result<Answer>> preview_http(std::uint16_t port, std::string rest, const Asked& asked,
                                                    std::string_view body);

// The request frame: the one object behind every admin request.
class AdminApi {
public:
    // Builds the admin API on the calling loop with empty tables. `clock` is the steady clock
    // that ages kept answers (a test gives its own).
    static std::shared_ptr<AdminApi> create(boost::asio::any_io_executor executor, AdminWiring wiring,
                                            once::Clock clock = {});

    // The request frame: never fails, every failure becomes an answer.
    boost::asio::awaitable<Answer> handle(handoff::Request request, access::Viewer viewer);
    // The route table (admin/routes.cpp): the answer of the route that matches, or its failure.
    boost::asio::awaitable<Result<Answer>> route(std::string_view body, const Asked& asked,
                                                 const access::Viewer& viewer);

    // Stops the background work and waits for it under the limit.
    boost::asio::awaitable<void> shutdown();

    // What the API was made of and made, read only: for the station's notices and the tests.
    const Workings& workings() const { return *workings_; }
    std::weak_ptr<const AdminWiring> weak_wiring() const {
        return std::shared_ptr<const AdminWiring>(workings_, &workings_->wiring);
    }
    // The frame's own group: the station's notices run in it.
    TaskGroup& tasks() { return tasks_; }
    // The kept answers, for the tests.
    const once::Table& kept() const { return kept_; }

private:
    AdminApi(boost::asio::any_io_executor executor, AdminWiring wiring, once::Clock clock);

    // A test's stand-in for an owner that let the API go.
    friend struct FrameAccess;

    std::shared_ptr<Workings> workings_;
    // The kept answers live on the loop and take no lock: every request's frame runs there.
    once::Table kept_;
    std::weak_ptr<AdminApi> me_;
    // Loop only: the frame's background work.
    TaskGroup tasks_;
};

}  // namespace orvane::admin
