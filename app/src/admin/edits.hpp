#pragma once
// The changes that the admin API and the Slack administration make to config.json. Each runs
// inside settings::Settings::edit on the copy of the raw configuration: it makes its own change
// and its own checks, and the holder then checks the whole result, writes and publishes it.
#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "base/error.hpp"
#include "config.hpp"

namespace orvane::admin::edits {

// Creates or replaces the profile `id` from an admin request (name, runtime, access, home, env,
// model, models, backgroundOnMessage). A machine profile takes only model, models and
// backgroundOnMessage. A home from the request must be a relative path under homes/ without ".."
// or the home the profile already has.
Status put_profile(config::RawConfig& raw, std::string_view id, const boost::json::object& request);

// Removes every profile with the id; refused when none exists or when it is the last profile of
// a runtime that connects are bound to.
Status delete_profile(config::RawConfig& raw, std::string_view id);

// Removes every connect with the id; refused when none exists.
Status delete_connect(config::RawConfig& raw, std::string_view id);

// The effort levels offered for a runtime, a model (or none) and a profile (or none): the hub's
// model_efforts. The connect edit calls it inside the settings holder's lock.
using EffortLevels = std::function<std::vector<std::string>(RuntimeKind, std::optional<std::string_view>,
                                                            std::optional<std::string_view>)>;

// Creates or changes the connect `id` from an admin request (slack, bind, owner, enabled, kind,
// mode, requireMention), merged field by field into the stored connect. Refused when a new
// connect names no runtime, when the bound profile does not run the runtime or offer the model,
// when a bind the request touches names an effort that is not offered, and when the owner is no
// e-mail address or the requester may not change it. (admin/connect_edit.cpp)
Status put_connect(config::RawConfig& raw, std::string_view id, const boost::json::object& request,
                   const access::Viewer& requester, const EffortLevels& efforts);

// A runtime named by a string, or by an object whose one key is the name; none otherwise.
std::optional<RuntimeKind> runtime_of(const boost::json::value* value);

// `n` bytes of the system's random source, read in pieces of at most 256 bytes (a read the
// source never cuts short), as 2n lower-case hexadecimal digits; an error when the source fails.
Result<std::string> random_hex(std::size_t n);

// A profile to run a login command or a check on before it is configured: the id as its id and
// name, the runtimes the access kind and runtime give, the home as given, no environment, no
// model, not on the machine's login, background work on new messages on.
config::Profile bare_profile(std::string id, RuntimeKind runtime, AccessKind access, std::string key,
                             std::filesystem::path home);

// The ids a new profile may not take: every configured profile's, and the names under the data
// directory's homes/ (names that are not UTF-8 left out; an unreadable folder adds nothing).
// Reads the folder: blocking.
std::set<std::string> taken_ids(const config::Config& config);

// The base when it is not taken, else the first of base-2, base-3, … that is not.
std::string unique(std::string_view base, const std::set<std::string>& taken);

// Moves the directory `from` into `homes` under the first id `unique` gives from `base` that is
// free there, and returns that id. Two profiles made at once may both have read a name as free:
// the id is claimed by making its directory, which only one of them can, and the other takes the
// next. Blocking.
Result<std::string> claim_home(const std::filesystem::path& homes, const std::filesystem::path& from,
                               std::string_view base, std::set<std::string> taken);

// An id made of a text: lower-cased, ASCII letters and digits kept, every run of anything else
// one "-", no "-" at either end, at most `limit` characters. Empty when nothing is left.
std::string id_slug(std::string_view text, std::size_t limit);

// Appends a profile signed in through the runtime's login (subscription access).
void add_login_profile(config::RawConfig& raw, std::string id, std::string name, RuntimeKind runtime);
// Appends a profile that uses this machine's own login of the runtime.
void add_machine_profile(config::RawConfig& raw, std::string id, std::string name, RuntimeKind runtime);
// Appends a profile signed in with an access key (the key kept when non-empty; the runtime kept
// only for access "env", the other kinds imply theirs).
void add_key_profile(config::RawConfig& raw, std::string id, std::string name, AccessKind access, RuntimeKind runtime,
                     std::string key);

// Removes every made Slack app with the app id.
void drop_made_app(config::RawConfig& raw, std::string_view app_id);
// Sets the Slack app id of every connect with the id (giving it Slack settings when it has none).
void set_connect_app(config::RawConfig& raw, std::string_view connect_id, std::string_view app_id);
// Appends a made Slack app.
void add_made_app(config::RawConfig& raw, config::SlackAppMade app);
// Records the bot token and team of an installed app, found by its OAuth state.
void app_installed(config::RawConfig& raw, std::string_view state, std::string bot_token,
                   std::optional<std::string> installed_team);

// A connect's Slack identity as Slack reports it.
struct SlackIdentity {
    std::string connect_id;
    std::string team_id;
    std::optional<std::string> team_name;
    std::string bot_name;
    std::optional<std::string> bot_image;
};
// Gives each connect the first identity with its id: team, bot name and bot image.
void keep_slack_identities(config::RawConfig& raw, std::span<const SlackIdentity> identities);

// Puts a configuration token in (admin::slack::upsert_token).
void put_config_token(config::RawConfig& raw, config::ConfigToken token);
// Removes the tokens of one person for one team; other people's tokens stay.
void remove_config_token(config::RawConfig& raw, std::string_view by, std::string_view team_id);

}  // namespace orvane::admin::edits
