#pragma once
// The overview: the one object an admin client's settings page shows. Most of it is the same for
// every member; only "viewer", "slackUsers", "slackTeams" and "slackApps" depend on who asks, so
// the rest is built once (`common`) and each member's object from it (`for_viewer`), which lets
// one flush build the overviews of many members at the price of one.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "membership.hpp"
#include "config.hpp"
#include "shapes.hpp"

namespace orvane::admin {
struct AdminWiring;
struct Shown;
}

namespace orvane::admin::overview {

// What does not depend on the viewer, built at one moment.
struct Common {
    std::shared_ptr<const config::Config> config;
    boost::json::value mesh;
    // The "connects" and "profiles" arrays, written: their entries are written straight as text,
    // since at a few hundred profiles and connects they are tens of thousands of values (the
    // profiles' "usedBy" lists above all), which cost more to build as trees, walk and free.
    std::string connects = "[]";
    std::string profiles = "[]";
    boost::json::array processes;
    boost::json::object counts;
    boost::json::value disk;
    boost::json::array logins;
    boost::json::array machine_logins;
    boost::json::array updates;
};

// Reads the station's state for the overview. Blocking reads (store, files, statvfs, the
// membership record) run on the API's blocking pool, `ps` as a child with a time limit, and the
// state only the loop touches (connections, the hub's actors, the login services) on the loop.
// Never fails: every part falls back on its own.
boost::asio::awaitable<Common> common(Shown shown);

// The overview object of one viewer. Reads the viewer's Slack identities from the store:
// blocking (a short statement).
boost::json::object for_viewer(const AdminWiring& wiring, const Common& common, const access::Viewer& viewer);
// The same, taking the common part's pieces rather than copying them (the last viewer's).
boost::json::object for_viewer(const AdminWiring& wiring, Common&& common, const access::Viewer& viewer);

// The common part written as compact JSON once, to be spliced into the text of every viewer's
// overview: at a few hundred profiles and connects it is tens of thousands of values, which cost
// more to walk and free than to build.
struct CommonText {
    std::shared_ptr<const config::Config> config;
    // The members "mesh" to "counts", and "disk" to "updates", without braces: the viewer's own
    // members come before, between and after them.
    std::string head;
    std::string tail;
};
// Writes the common part and frees its trees. Milliseconds at that size: run it on the pool.
CommonText write_common(Common&& common);
// The overview of one viewer as compact JSON: the same bytes as `for_viewer` written with
// `json::write`. Reads the store as `for_viewer` does: blocking.
std::string text_for_viewer(const AdminWiring& wiring, const CommonText& common, const access::Viewer& viewer);

// The settings page's object for the viewer. Never fails, writes nothing.
boost::asio::awaitable<boost::json::object> build(Shown shown, access::Viewer viewer);
// The same written as compact JSON, written and its trees freed on the blocking pool: what the
// routes answer with.
boost::asio::awaitable<std::string> text(Shown shown, access::Viewer viewer);

// ---- The parts, each on its own

// What a connect's entry shows beyond its configuration.
struct ConnectFacts {
    // Stored sessions of the connect, archived ones included.
    std::size_t sessions = 0;
    // The session bound to a single-session connect.
    std::optional<std::string> session;
    // Its live state as ConnectState JSON, written.
    std::string connection = "null";
};
// Appends the connect's entry as compact JSON: {"id", "name", "team", "botImage", "enabled",
// "kind", "mode", "requireMention", "bind", "slack", "connection", "createdBy", "sessions",
// "session"}; the tokens masked.
void write_connect_entry(std::string& out, const config::Connect& connect, const ConnectFacts& facts);

// What a profile's entry shows beyond its configuration.
struct ProfileFacts {
    std::optional<std::string> email;
    bool home_exists = false;
    // Written: ProfileCheck, LoginJob and ProfileQuota JSON, or null.
    std::string check = "null";
    std::string login = "null";
    std::string quota = "null";
};
// The files a profile's entry reads: the signed-in account's e-mail (subscription profiles that
// are not the machine's only; no file is opened for the others) and whether the home exists,
// links followed. Blocking.
void read_profile_files(const config::Profile& profile, ProfileFacts& facts);
// The same for many profiles, `facts` beside them; homes that share a directory are looked up
// together.
void read_profile_files(std::span<const config::Profile> profiles, std::span<ProfileFacts> facts);

// The "usedBy" lists of many profiles over one list of connects, each the JSON array of the ids
// of the connects a profile can serve, in configuration order: those binding one of its runtimes
// and no model or a model it runs. A profile is matched against each distinct binding once, and
// profiles that serve the same connects share one text.
class UsedBy {
public:
    explicit UsedBy(std::span<const config::Connect> connects);
    const std::string& of(const config::Profile& profile);

private:
    std::span<const config::Connect> connects_;
    // The distinct bindings, and the one of each connect.
    std::vector<std::pair<RuntimeKind, std::optional<std::string>>> binds_;
    std::vector<std::size_t> bind_of_;
    // Which bindings a profile serves → the list's text.
    std::map<std::vector<bool>, std::string> texts_;
};

// Appends the profile's entry as compact JSON: {"id", "name", "runtime", "runtimes", "email",
// "access", "home", "homeExists", "model", "models", "env", "usedBy", "loginCommand", "machine",
// "backgroundOnMessage", "check", "login", "quota"}; the key and secret variables masked.
// `used_by` is the "usedBy" array as `UsedBy` writes it.
void write_profile_entry(std::string& out, const config::Profile& profile, std::string_view used_by,
                         const ProfileFacts& facts);

// {"state", "origin", "station", "workspace", "workspaceId", "name"}, then "removedAt" only when
// the station was removed.
boost::json::object mesh_json(const membership::MeshStatus& status);

// The KiB that `ps -axo pgid=,rss=` reports for each of `groups`, summed per group (groups it does
// not list are left out). Lines end at a line feed (a carriage return before it is dropped) and
// split at runs of white space; lines with fewer than two fields, or whose two fields are not
// decimal integers, count nothing. Sums saturate rather than overflow.
std::map<std::int64_t, std::int64_t> group_sizes(std::string_view ps_output, const std::set<std::int64_t>& groups);
// KiB as whole MiB, halves away from zero.
std::int64_t whole_mib(std::int64_t kib);

// {"freeBytes", "totalBytes"} of the file system holding `dir`; null when statvfs fails.
boost::json::value disk_json(const std::filesystem::path& dir);

// Whether an environment variable's value is a secret, by its name: its upper-case form holds
// "KEY", "TOKEN", "SECRET", "PASSWORD" or "AUTH".
bool secret_name(std::string_view name);

// The command line that signs a profile's home in by hand. A home holding anything beyond
// letters, digits and `_@%+=:,./-` is single-quoted, so that pasting the line runs the login and
// nothing else.
std::string login_command(RuntimeKind runtime, const std::filesystem::path& home);

// The viewer's configuration tokens as {"teamId", "name", "owner"}.
boost::json::array slack_teams(const config::Config& config, std::string_view email);
// The viewer's made Slack apps; their client secrets and bot tokens are never written.
boost::json::array slack_apps(const config::Config& config, std::string_view email);

}  // namespace orvane::admin::overview
