#pragma once
// The workspace's Slack app as the station sees its manifest: a new manifest for an app of a
// given name, the settings the admin page shows, an edit of them, Socket Mode on or off, and the
// links to Slack's pages for the app. People choose sixteen permission groups, not Slack scopes:
// a group is on in a manifest when all its scopes are there. Pure and synchronous: nothing here
// does I/O or fails, except the reading of an edit.
//
// Manifests keep their keys in the order they were first inserted; a key set again keeps its
// place, a key removed leaves the others in order. A section of an unexpected type is read as
// empty and replaced by an empty object before a key is set in it.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::chat::slack_apps {

struct PermissionGroup {
    std::string_view id;
    std::string_view title;
    std::string_view description;
    std::span<const std::string_view> scopes;
    std::span<const std::string_view> events;
};

// The sixteen groups in the order the admin page lists them; "base" first and always on in
// anything the station writes. Their 64 scopes and 10 events (the managed ones) all differ.
extern const std::array<PermissionGroup, 16> GROUPS;

// What the admin page shows of an app. A text the manifest lacks is empty, never null.
struct SlackAppSettings {
    std::string name;
    std::string display_name;
    std::string description;
    std::string long_description;
    std::string background_color;
    // One entry a group, in id order.
    std::map<std::string, bool> groups;

    // The six keys in order, `groups` as an object of booleans.
    boost::json::object serialize() const;
};

// An edit from the admin page: an absent member leaves its setting as it is. Group ids that are
// not in the table have no effect.
struct SlackAppEdit {
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::optional<std::string> long_description;
    std::optional<std::string> background_color;
    std::optional<std::map<std::string, bool>> groups;
};

// Reads an edit from JSON text: an object (null members count as absent, other keys are passed
// over, a doubled key is refused) or an array of the six values in order. A value of the wrong
// kind is an error; every error is the JSON reader's.
Result<SlackAppEdit> read_edit(std::string_view text);

struct SlackAppLinks {
    std::string settings;
    std::string install;
    std::string app_token;
    std::string oauth;

    // The four keys in order: settings, install, appToken, oauth.
    boost::json::object serialize() const;
};

// A new manifest: every group on, Socket Mode on, the default description when none is given
// (an empty one is kept), and `redirect_urls` holding the redirect URL when one is given.
boost::json::object slack_manifest(std::string_view name, std::optional<std::string_view> description = std::nullopt,
                                   std::optional<std::string_view> redirect_url = std::nullopt);

// The settings of a manifest, read leniently; "base" is reported as found.
SlackAppSettings settings_of(const boost::json::value& manifest);

// The manifest with the edit applied: texts trimmed (an empty description, long description or
// colour removes its key), the bot user and the messages tab made sure of, and the managed
// scopes and events narrowed or widened to the groups chosen, "base" always among them. Scopes
// and events added by hand keep their places; a chosen one already there keeps its place and new
// ones come last in table order.
boost::json::value apply_settings(const boost::json::value& manifest, const SlackAppEdit& edit);

// The manifest with Socket Mode on (the bot events of the groups that are on, "base" always,
// moved after any events added by hand) or off (no event subscriptions at all).
boost::json::value with_socket_mode(const boost::json::value& manifest, bool on);

// The link to Slack's page that creates an app from a new manifest of that name.
std::string create_app_url(std::string_view name);

// The links to one app's pages in Slack's app settings; all four are the app list without a team.
// Neither id is checked or encoded.
SlackAppLinks slack_app_links(std::string_view app_id, std::optional<std::string_view> team_id);

// The value at the path of keys; nothing as soon as a key is missing or a value is no object.
const boost::json::value* at(const boost::json::value& value, std::initializer_list<std::string_view> path);

}  // namespace orvane::chat::slack_apps
