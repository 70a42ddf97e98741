#pragma once
// Slack administration from the admin page (`SlackAdmin`): members' configuration tokens, the
// apps made with them, their installation, the connects made of them, the people of the connected
// workspaces and checks of a connect's tokens. Every operation acts for the viewer: only the
// viewer's configuration tokens are used and only the viewer's made apps are touched.
//
// Invariants:
// 1. The wiring is set once by `create` and never changes.
// 2. The tables (`app_ids`, `app_connects`) live on the loop and take no lock: the admin routes
//    and the event streams' connection follower run there.
// 3. Background work runs in `tasks` and holds neither the Slack administration nor the
//    connections it refreshes; the admin API stops `tasks` at its shutdown.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access.hpp"
#include "admin/request.hpp"
#include "base/task_group.hpp"

namespace boost::asio {
class thread_pool;
}
namespace orvane {
class AsyncMutex;
}
namespace orvane::settings {
class Settings;
}
namespace orvane::connections {
class Connections;
}
namespace orvane::membership {
class Mesh;
}
namespace orvane::config {
struct Config;
struct RawConfig;
struct SlackAppMade;
}
namespace orvane::admin::events {
class Events;
}

namespace orvane::admin {

class SlackService;

class SlackAdmin : public std::enable_shared_from_this<SlackAdmin> {
public:
    // A change of config.json made for the viewer, answered with the viewer's overview as JSON
    // (the admin API's one path of a configuration change).
    using Save = std::function<boost::asio::awaitable<Result<std::string>>(
        access::Viewer viewer, std::string what, std::function<Status(config::RawConfig&)> change)>;
    // The viewer's overview as compact JSON.
    using Overview = std::function<boost::asio::awaitable<std::string>(access::Viewer viewer)>;
    // A connect saved for the viewer as the admin page's PUT /connects/{id} saves it, answered
    // with the viewer's overview.
    using PutConnect = std::function<boost::asio::awaitable<Result<std::string>>(
        std::string id, boost::json::object body, access::Viewer viewer)>;

    struct Wiring {
        std::shared_ptr<settings::Settings> settings;
        // Slack for the workspace's own apps; without it the app operations answer 404.
        std::shared_ptr<SlackService> slack;
        std::shared_ptr<connections::Connections> connections;
        // Where the installations' redirect goes: the station's own origin, when it has one.
        std::shared_ptr<membership::Mesh> mesh;
        // Where Slack's calls and the people list's work run; without it no configuration token
        // is added and no app found through a bot token.
        boost::asio::thread_pool* pool = nullptr;
        // What announces an installation: the overview is due.
        std::shared_ptr<events::Events> events;
        Save save;
        Overview overview;
        PutConnect put_connect;
    };

    // No app ids known, no connect being made; on the calling loop.
    static std::shared_ptr<SlackAdmin> create(boost::asio::any_io_executor executor, Wiring wiring);

    // The Slack service, or 404 on a station without one.
    Result<std::shared_ptr<SlackService>> slack_service() const;
    // POST /slack/config-tokens: a refresh token rotated, its owner looked up, kept; {teamId, overview}.
    boost::asio::awaitable<Result<std::string>> add_config_token(Input body, access::Viewer viewer);
    // POST /slack/apps: an app made for installation through OAuth; {appId, iconError}.
    boost::asio::awaitable<Result<boost::json::object>> create_slack_app(Input body, access::Viewer viewer);
    // POST /connects/{id}/slack-app: the connect's own app; {appId, links}.
    boost::asio::awaitable<Result<boost::json::object>> make_connect_app(std::string id, Input body,
                                                                         access::Viewer viewer);
    // PUT /connects/{id}/slack-app: the app's settings and icon; {permissionsUpdated, iconError, links}.
    boost::asio::awaitable<Result<boost::json::object>> put_slack_app(std::string id, Input body,
                                                                      access::Viewer viewer);
    // DELETE /slack/apps/{id}: the viewer's made app forgotten (Slack keeps it); the overview.
    boost::asio::awaitable<Result<std::string>> drop_made_app(std::string id, access::Viewer viewer);
    // The team in which the viewer's app is made: the body's "team" among the viewer's tokens'
    // teams, or the one team they have.
    Result<std::string> team_for(const Input& body, const access::Viewer& viewer) const;
    // The connect's Slack app id: stored, found before, or asked of Slack with its bot token.
    boost::asio::awaitable<Result<std::optional<std::string>>> slack_app_of(std::string id);
    // The team id stored with the connect.
    std::optional<std::string> team_of(std::string_view id) const;
    // An icon from a data URL; the text of a failure, none on success.
    boost::asio::awaitable<std::optional<std::string>> set_app_icon(std::string by, std::string app_id,
                                                                    std::string icon);
    // POST /slack/installs: an installation's code traded for the bot token; {team}.
    boost::asio::awaitable<Result<boost::json::object>> installed(Input body);
    // POST /connects: a Slack app saved as a new connect; {id, overview}.
    boost::asio::awaitable<Result<std::string>> connect_slack_app(Input body, access::Viewer viewer);
    // The first made app whose app id, or whose OAuth state, is the key.
    std::optional<config::SlackAppMade> made_app(std::string_view key) const;
    // Writes each running connect's Slack identity into the configuration when it differs from
    // the stored one; a failure is logged. Blocking: it may write config.json.
    void keep_slack_identities();
    // GET /slack/people: the people of the running connects' Slack workspaces, as JSON text.
    boost::asio::awaitable<std::string> slack_people();
    // POST /slack/verify: the tokens of the body, or a connect's stored ones, checked.
    boost::asio::awaitable<boost::json::object> check_slack_tokens(Input body, access::Viewer viewer);
    // GET /connects/{id}/slack-app: the connect's app, its links and settings.
    boost::asio::awaitable<Result<boost::json::object>> slack_app_state(std::string id, access::Viewer viewer);

    // Stops the background work and waits for it at most `limit`.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit = TaskGroup::kStopLimit);

    // Slack app ids by connect, found through the connect's bot token.
    std::map<std::string, std::string, std::less<>> app_ids;
    // By made app id, the lock that POST /connects holds from its start to its last save, so that
    // two requests for one made app make one connect. An entry lives while a request holds or
    // waits for its lock.
    std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> app_connects;
    // Loop only: the identity refreshes after an app's rename.
    TaskGroup tasks;

private:
    SlackAdmin(boost::asio::any_io_executor executor, Wiring wiring);

    // The configuration the settings holder publishes now.
    std::shared_ptr<const config::Config> config() const;
    boost::asio::awaitable<Result<std::string>> save(access::Viewer viewer, std::string what,
                                                     std::function<Status(config::RawConfig&)> change);

    const Wiring wiring_;
};

}  // namespace orvane::admin
