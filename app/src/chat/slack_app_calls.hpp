#pragma once
// Slack's app configuration API as the workspace's members use it: the calls that create, read
// and change an app's manifest, set its icon and finish its installation. They are made with a
// member's app configuration tokens (one a Slack workspace), which Slack lets expire and which
// are rotated here shortly before. A bot's own Web API calls are chat/web_api's: those wait out
// rate limits, these never retry.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/web_api.hpp"
#include "config/file.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane {
class AsyncMutex;
}

namespace orvane::chat::slack_app_calls {

// A request's body: form fields, or, with a file, the same fields and the file as the part
// "file" of a multipart body.
struct SlackBody {
    web_api::Fields fields;
    std::optional<web_api::FilePart> file;
};
// A form body of the fields, in order.
SlackBody form(web_api::Fields fields);

// A call that Slack refused. It travels inside an Error (`Error::detail_as`).
struct SlackApiError final : ErrorDetail {
    std::string method;
    // Slack's code, or "HTTP <status>" when it gave none.
    std::string error;
    // Slack's "errors" (for the manifest methods a list of {pointer, message}).
    std::optional<boost::json::value> details;

    // "<method>: <error>", then a blank and the details as compact JSON when there are any.
    std::string text() const;
};

// Posts `method` to the Web API (chat::web_api::base_address, read anew each call) with the body,
// authorised by the token when one is given, and reads the whole answer as JSON whatever its
// status. Answers the reply when its "ok" is JSON true; otherwise an error carrying a
// SlackApiError. A transport failure says its reason in the message ("<method>: timed out after
// 30 s", "<method>: <the HTTP client's reason>"), the client's error following as the cause;
// a body that is not JSON fails in the decoding. No retry, no rate-limit wait, nothing logged.
// The transfer runs on `pool`, for at most `limit`.
boost::asio::awaitable<Result<boost::json::value>> call(boost::asio::thread_pool& pool, std::string method,
                                                        std::optional<std::string> token, SlackBody body,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// A rotation reply's "exp" (seconds) in milliseconds: 0 when it is no 64-bit integer, saturated
// where the product would overflow.
std::int64_t expiry_of(const boost::json::value& reply);

// The error for people: a Slack refusal's code in words, then "：" and Slack's details
// ("pointer message", joined by "；") when there are any; any other error's own message.
std::string slack_error(const Error& error);

// The value's shape for a log line: the same structure with "string", "number", "boolean" and
// "object" (also for null) in place of values, and Slack tokens cut to their prefix and "…".
boost::json::value shape_of(const boost::json::value& value);

struct MadeApp {
    std::string app_id;
    std::string client_id;
    std::string client_secret;  // secret
};

struct InstalledBot {
    std::string bot_token;  // secret
    std::optional<std::string> team_name;
};

// The members' configuration tokens at work. A member is the id their tokens carry in `by`.
//
// Invariants:
// 1. Tokens live in the configuration only: read through `tokens` at each use, written through
//    `save`. A token is used as it is while more than five minutes of it remain; otherwise it is
//    rotated first.
// 2. Rotations of one member and team run one at a time under that pair's asynchronous lock,
//    held across the rotate call and the save; the token is looked up again once the lock is
//    held, so that a caller that waited uses the token just rotated.
// 3. The locks and the app teams only grow, one entry a member and team and a member and app.
//    They live on the event loop, where the admin routes call in and where every call's
//    transfer resumes; the blocking pool gets only the transfer and the save, so the two tables
//    take no lock.
// 4. An app's remembered team is the one whose token last reached the app; from then on only
//    that team's token is tried for it, until the station restarts.
class SlackApps {
public:
    // A copy of all configuration tokens, in configuration order.
    using Tokens = std::function<std::vector<config::ConfigToken>()>;
    // Stores one token record (replacing the member's record of its team); blocking, run on the
    // pool, and never failing towards the caller (a failure is the saver's to log).
    using Save = std::function<void(config::ConfigToken)>;
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    // `now` defaults to the wall clock.
    SlackApps(boost::asio::thread_pool& pool, Tokens tokens, Save save, Clock now = {});
    ~SlackApps();
    SlackApps(const SlackApps&) = delete;
    SlackApps& operator=(const SlackApps&) = delete;

    // Whether the member has any configuration token (of any team).
    bool configured(std::string_view member) const;
    // A usable access token of the member's token for the team, rotated first when it is about to
    // expire.
    boost::asio::awaitable<Result<std::string>> token(std::string member, std::string team);
    // One call for an existing app with the member's tokens: the remembered team's token alone,
    // else each token in turn until one succeeds; all failing gives the last error.
    boost::asio::awaitable<Result<boost::json::value>> with_token(std::string member, std::string app_id,
                                                                  std::string method, web_api::Fields fields,
                                                                  std::optional<web_api::FilePart> file = std::nullopt);

    // A new app from the manifest with the member's token of the team, remembered for that team.
    boost::asio::awaitable<Result<MadeApp>> create_app(std::string member, std::string team,
                                                       boost::json::value manifest);
    // The app's manifest; null when Slack's reply has none.
    boost::asio::awaitable<Result<boost::json::value>> export_manifest(std::string member, std::string app_id);
    // Validates, then updates; whether Slack says the app's permissions changed.
    boost::asio::awaitable<Result<bool>> update_manifest(std::string member, std::string app_id,
                                                         boost::json::value manifest);
    // A JPEG ("image/jpeg" exactly) goes as icon.jpg, anything else as icon.png of type image/png.
    boost::asio::awaitable<Status> set_icon(std::string member, std::string app_id, std::string image,
                                            std::string content_type);
    // Trades an installation's OAuth code for the bot token (no configuration token needed).
    boost::asio::awaitable<Result<InstalledBot>> exchange_install_code(std::string client_id, std::string client_secret,
                                                                       std::string code, std::string redirect_uri);

private:
    std::optional<std::string> app_team(const std::string& key) const;
    void remember(const std::string& key, std::string team);
    // One attempt of `with_token` with the member's token of the team.
    boost::asio::awaitable<Result<boost::json::value>> attempt(std::string member, std::string team, std::string method,
                                                               SlackBody body);

    // Constant after construction.
    boost::asio::thread_pool& pool_;
    const Tokens tokens_;
    const Save save_;
    const Clock now_;

    // Loop only (invariant 3): "member|team" to its rotation lock.
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> locks_;
    // Loop only: "member|app" to the team whose token last reached the app.
    std::map<std::string, std::string, std::less<>> app_teams_;
};

}  // namespace orvane::chat::slack_app_calls
