#pragma once
// config.json as a file: its raw form (what the file says, nothing more) and its reading and
// writing. The checks that turn it into the station's configuration are config.hpp's.
#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "profiles.hpp"
#include "shapes.hpp"

namespace orvane::json {
class Reader;
class Writer;
}

namespace orvane {

// The shared kinds read at a JSON reader's position: a name as a string, or an object whose only
// key is the name and whose value is null.
Result<RuntimeKind> runtime_kind_from_json(json::Reader& r);
Result<ConnectMode> connect_mode_from_json(json::Reader& r);
Result<AccessKind> access_kind_from_json(json::Reader& r);

}  // namespace orvane

namespace orvane::config {

// ---- the raw form: each key optional as in the file; unknown keys of the root and of each
// connect kept in order

struct RawHttp {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct RawTelemetry {
    std::optional<bool> errors;
    std::optional<bool> traces;
};

// A Slack team: `id` always written, possibly empty.
struct RawPlace {
    std::string id;
    std::optional<std::string> name;
};

// Who owns a connect: `name` always written, possibly empty.
struct Owner {
    std::string id;
    std::string name;
    boost::json::object serialize() const;
    // The same, written where `w` stands.
    void write(json::Writer& w) const;
};

struct RawSlack {
    std::optional<std::string> app_token;  // secret
    std::optional<std::string> bot_token;  // secret
    std::optional<std::string> app_id;
    std::optional<RawPlace> team;
    std::optional<std::string> bot_name;
    std::optional<std::string> bot_image;
};

struct RawBind {
    RuntimeKind runtime = RuntimeKind::claude;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> profile;
};

struct RawConnect {
    std::string id;
    std::optional<bool> enabled;
    std::optional<std::string> kind;
    std::optional<ConnectMode> mode;
    std::optional<bool> require_mention;
    std::optional<RawSlack> slack;
    std::optional<Owner> created_by;
    RawBind bind;
    boost::json::object other_keys;
};

struct RawProfileAccess {
    AccessKind kind = AccessKind::env;
    std::optional<std::string> key;  // secret
};

struct RawProfile {
    std::string id;
    std::optional<std::string> name;
    std::optional<RuntimeKind> runtime;
    std::optional<RawProfileAccess> access;
    std::string home;
    std::optional<profiles::Env> env;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> models;
    std::optional<bool> machine;
    std::optional<bool> background_on_message;
};

// Whose a Slack configuration token is, as Slack reported it. The optional texts are always
// written, as null when absent.
struct ConfigTokenOwner {
    std::string team;
    std::optional<std::string> team_domain;
    std::optional<std::string> team_icon;
    std::string user;
    std::optional<std::string> email;
    std::optional<std::string> image;
    boost::json::object serialize() const;
};

struct ConfigToken {
    std::string access_token;   // secret
    std::string refresh_token;  // secret
    std::int64_t expires_at = 0;
    std::string team_id;
    std::string by;
    std::optional<ConfigTokenOwner> owner;
};

struct SlackAppOauth {
    std::string state;
    std::string client_id;
    std::string client_secret;  // secret
    std::string redirect_uri;
    std::string install;
    std::optional<std::string> bot_token;  // secret
    std::optional<std::string> installed_team;
};

struct SlackAppMade {
    std::string app_id;
    std::string name;
    std::string team_id;
    std::string by;
    std::int64_t created = 0;
    std::optional<SlackAppOauth> oauth;
};

struct RawConfig {
    std::optional<std::string> agent_home;
    std::optional<RawHttp> http;
    std::optional<std::vector<RawConnect>> connects;
    std::optional<std::vector<ConfigToken>> slack_config_tokens;
    std::optional<std::vector<SlackAppMade>> slack_apps;
    std::optional<std::vector<RawProfile>> profiles;
    std::optional<std::uint32_t> max_nudges;
    std::optional<double> warm_minutes;
    std::optional<std::uint32_t> max_warm_claude;
    std::optional<double> auto_archive_days;
    std::optional<RawTelemetry> telemetry;
    std::optional<std::string> update_channel;
    std::optional<bool> auto_update;
    boost::json::object other_keys;
};

// A Slack team given as a JSON value, read by the rules of the file; an error when the value
// reads as no place.
Result<RawPlace> read_place(const boost::json::value& value);

// Reads config.json. A path whose metadata cannot be read gives the empty record; a file that
// cannot be read, is not UTF-8 or is not a RawConfig is an error (the reader's text with line
// and column).
Result<RawConfig> read_raw(const std::filesystem::path& path);
// The same from text.
Result<RawConfig> parse_raw(std::string_view text);
// The file's text: two spaces a level, keys in their fixed order, kept keys after the known
// ones, a line feed at the end.
std::string render(const RawConfig& raw);

}  // namespace orvane::config
