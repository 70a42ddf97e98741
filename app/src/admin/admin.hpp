#pragma once
// The admin API: the one object behind every admin request. The request frame (`handle`) reads
// the request, applies idempotency, routes it (`route`, admin/routes.cpp) and answers failures
// as JSON; the routes reach the station's components through the fields below, and the features
// that keep state of their own (the profile checks, the sign-ins, the Slack administration) through
// their objects, which the route table hands to their routes.
//
// Invariants:
// 1. The fields of AdminWiring are set once by `create` and never change.
// 2. The kept answers (`kept`) live on the loop and take no lock: every request's frame runs there.
//    Work on the blocking pool gets copies of what it needs.
// 3. Background work of the admin API runs in `tasks` and holds the API through `me` only, so it
//    never keeps it alive; that of its features (`profile_checks`, `sign_ins`, `slack_admin`)
//    runs in their own groups. `shutdown`, which the application runs before the hub's shutdown,
//    stops them all.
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
struct Attachment;
struct UsageGroup;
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
namespace orvane::own_files {
struct Station;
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

namespace orvane::admin::views {
class Sources;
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
};

// The profiles' last checks and quotas, by profile id.
using Checks = std::map<std::string, profile_check::ProfileCheck, std::less<>>;
using Quotas = std::map<std::string, quota::ProfileQuota, std::less<>>;

// A change of the raw configuration made inside the settings holder's edit.
using ConfigChange = std::function<Status(config::RawConfig&)>;

class AdminApi : public AdminWiring {
public:
    // Builds the admin API on the calling loop with empty tables. `clock` is the steady clock
    // that ages kept answers (a test gives its own).
    static std::shared_ptr<AdminApi> create(boost::asio::any_io_executor executor, AdminWiring parts,
                                            once::Clock clock = {});

    // The request frame: never fails, every failure becomes an answer.
    boost::asio::awaitable<Answer> handle(handoff::Request request, access::Viewer viewer);
    // The route table (admin/routes.cpp): the answer of the route that matches, or its failure.
    boost::asio::awaitable<Result<Answer>> route(std::string_view body, const Asked& asked,
                                                 const access::Viewer& viewer);

    // The configuration the settings holder publishes now.
    std::shared_ptr<const config::Config> config() const;
    // The session of a key; 404 "unknown session {key}" when there is none.
    Result<store::SessionRow> session_row(std::string_view key) const;
    // The updater, for an owner or admin of a station that has one: 403 for other roles, 404
    // for a station without one.
    Result<std::shared_ptr<updates::Updates>> updates_for(const access::Viewer& viewer) const;

    // The views of threads, entries and sessions (admin/views/*.cpp): synchronous, read only.
    // `sources` answers for the loop-only components (views::LiveSources on the loop).
    Result<boost::json::array> threads(const views::Sources& sources, const access::Viewer& viewer,
                                       const std::optional<std::string>& session) const;
    Result<boost::json::object> thread(const views::Sources& sources, std::int64_t id,
                                       const access::Viewer& viewer) const;
    Result<boost::json::object> entries(const views::Sources& sources, std::int64_t id, const Asked& asked) const;
    // Written as it is read: thousands of rows make no tree of values first.
    Result<std::string> sessions(const views::Sources& sources, const std::optional<std::string>& connect,
                                 bool archived) const;
    Result<boost::json::object> summary(const views::Sources& sources, std::string_view key) const;
    Result<boost::json::object> session(const views::Sources& sources, std::string_view key,
                                        const access::Viewer& viewer) const;
    // The chats list for the viewer, current or archived chats (admin/views/chats.cpp).
    Result<boost::json::array> chats(const views::Sources& sources, const access::Viewer& viewer,
                                     bool archived) const;
    // The open jobs and services, newest first, each with the chat where its session is found.
    Result<boost::json::array> open_jobs(const views::Sources& sources, const access::Viewer& viewer) const;
    // The tokens used and their cost from `from` (included) to `to` (excluded), days cut at `tz`
    // minutes east of UTC; 404 "这台 station 不记用量" without a usage reader. (Named apart from the
    // `usage` reader it reads.) Written as compact JSON: its rows go straight to text. The
    // grouping is read into `groups` when that is empty, and taken from it otherwise.
    Result<std::string> usage_report(const views::Sources& sources, std::int64_t from, std::int64_t to,
                                     std::int64_t tz, std::optional<std::vector<store::UsageGroup>>& groups) const;

    // The settings page's object for the viewer (admin/overview.cpp). Never fails, writes nothing.
    boost::asio::awaitable<boost::json::object> overview(access::Viewer viewer);
    // The same written as compact JSON, written and its trees freed on the blocking pool: what the
    // routes answer with.
    boost::asio::awaitable<std::string> overview_text(access::Viewer viewer);
    // Members' files (admin/file_routes.cpp). The staging folder: <data>/uploads.
    std::filesystem::path staged() const;
    // The station's own files and the machine's logins, as configured: no member's file is one.
    own_files::Station own_station() const;
    // POST /uploads: the body stored new in the staging folder under a stamped, cleaned name, in
    // the room `staged_book` gives the member.
    boost::asio::awaitable<Result<Answer>> upload(std::string member, const Asked& asked, std::string_view body);
    // GET /sessions/{key}/files: a file of the session's uploads folder, or its thumbnail.
    boost::asio::awaitable<Result<Answer>> session_file(std::string key, const Asked& asked);
    // The attachments of a message posted to the thread (its body's "attachments" value), each
    // checked and a staged one moved into the thread's first session's uploads folder.
    boost::asio::awaitable<Result<std::vector<store::Attachment>>> attachments(std::int64_t thread,
                                                                              const boost::json::value* value);
    // Any method under /preview/{port}/{rest} (admin/preview.cpp): relayed to the local port.
    boost::asio::awaitable<Result<Answer>> preview_http(std::uint16_t port, std::string rest, const Asked& asked,
                                                        std::string_view body);

    // ---- New profiles on an access key or the machine's login (admin/new_profiles.cpp); both
    // answer {"id", "overview"}, written as JSON.
    // POST /profiles: a key is checked in a trial home before anything is saved.
    boost::asio::awaitable<Result<std::string>> new_key_profile(access::Viewer viewer, Input body);
    // POST /profiles/machine: "machine-<runtime>" on this machine's own login of the runtime.
    boost::asio::awaitable<Result<std::string>> new_machine_profile(access::Viewer viewer, Input body);

    // ---- Saves of config.json (admin/saves.cpp)
    // The one path of a configuration change from the admin page: the settings edit (any failure
    // a 400 with its text, nothing changed, nothing logged), the log line naming what and who,
    // and the viewer's overview as the answer (`overview_text`). The edit (copy, check, write)
    // runs on the blocking pool unless `edit_on` says the change reads state only the loop touches.
    enum class EditOn { pool, loop };
    boost::asio::awaitable<Result<std::string>> save(access::Viewer viewer, std::string what, ConfigChange change,
                                                     EditOn edit_on = EditOn::pool);
    boost::asio::awaitable<Result<std::string>> put_profile(std::string id, boost::json::object body,
                                                            access::Viewer viewer);
    boost::asio::awaitable<Result<std::string>> delete_profile(std::string id, access::Viewer viewer);
    boost::asio::awaitable<Result<std::string>> put_connect(std::string id, boost::json::object body,
                                                            access::Viewer viewer);
    boost::asio::awaitable<Result<std::string>> delete_connect(std::string id, access::Viewer viewer);

    // Stops the background work and waits for it under the limit.
    boost::asio::awaitable<void> shutdown();

    // The profiles' checks and quota reads, and their last results.
    std::shared_ptr<ProfileChecks> profile_checks;
    // Slack administration: configuration tokens, made apps and Slack connects.
    std::shared_ptr<SlackAdmin> slack_admin;
    // The sign-ins of new profiles.
    std::shared_ptr<SignIns> sign_ins;
    once::Table kept;
    // The event streams and the change marks.
    std::shared_ptr<events::Events> events;
    std::weak_ptr<AdminApi> me;
    // Loop only: the admin API's background work.
    TaskGroup tasks;

private:
    AdminApi(boost::asio::any_io_executor executor, AdminWiring parts, once::Clock clock);
};

}  // namespace orvane::admin
