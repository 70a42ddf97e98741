#pragma once
// A loopback fake of Slack's Web API: `POST /<method>` with a form body (or a multipart one) and
// a bearer token, answered with JSON, and of its Socket Mode: "apps.connections.open" hands out
// the address of `socket()`. "files.getUploadURLExternal" hands out "F1", "F2", ... with the upload address
// `POST /upload/<file id>` (recorded as the method "upload/<file id>", answered 200 unless one
// is queued). It records every call and answers from queues the test fills, falling
// back to small defaults (known people and channels, a status line that works unless told
// otherwise, "ok" for the rest). It also keeps workspaces' app configuration tokens and apps:
// "tooling.tokens.rotate" (no token needed) trades a known refresh token for a new token pair
// of its workspace and retires it; "apps.manifest.create", "export", "validate" and "update" and
// "apps.icon.set" (multipart, the image in the part "file") act on the apps of the token's
// workspace ("app_not_found" for another's, "invalid_auth" for an unknown token, "invalid_manifest"
// with [{pointer, message}] for a manifest without a name); "oauth.v2.access" (no token) gives a
// made app's bot token for its client id and secret. The station finds it through ORVANE_SLACK_API = `base()`.
// Every method may be called from the test's thread while the station calls the fake.
#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_http.hpp"
#include "fake_slack_socket.hpp"

namespace orvane::fakes {

// One part of a multipart body.
struct SlackPart {
    std::string name;
    std::string file_name;  // empty for a text field
    std::string content_type;
    std::string body;
};

// What the fake read of one call.
struct SlackCall {
    // The request's path without its first "/": "users.info" ("/users.info" for "//users.info").
    std::string method;
    // The form fields, decoded, in the order they came (a multipart body's text parts).
    std::vector<std::pair<std::string, std::string>> fields;
    // A multipart body's parts, in order.
    std::vector<SlackPart> parts;
    // The bearer token of the Authorization header.
    std::string token;
    std::string content_type;
    // The raw body (the bytes of an upload).
    std::string body;
    std::chrono::steady_clock::time_point at;

    // The first value of the field, "" when absent.
    std::string field(std::string_view name) const;
};

// One canned answer.
struct SlackAnswer {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds delay{0};
    // When set, the answer's head goes out at once and its body only once this answers true
    // (asked every few milliseconds): a Slack that holds the call for as long as the test wants.
    std::function<bool()> hold;

    // {"ok":true} followed by the members.
    static SlackAnswer ok(const boost::json::object& members = {});
    // {"ok":false,"error":code}.
    static SlackAnswer error(std::string_view code);
    // 429 with {"ok":false,"error":"ratelimited"} and the header when given.
    static SlackAnswer rate_limited(std::optional<std::string> retry_after);
    // Any status and body as they are (a non-JSON body, "ok" as a string ...).
    static SlackAnswer raw(unsigned status, std::string body);
};

class FakeSlack {
public:
    FakeSlack();
    ~FakeSlack();
    FakeSlack(const FakeSlack&) = delete;
    FakeSlack& operator=(const FakeSlack&) = delete;

    // The Web API's base address.
    std::string base() const { return http_.origin(); }
    std::size_t connections() const { return http_.connections(); }
    FakeSlackSocket& socket() { return socket_; }

    // A file object shared into `channel` by the message at `ts` (as completion and "files.info"
    // describe it).
    static boost::json::object shared_file(const std::string& id, const std::string& channel, const std::string& ts);

    // The next call of `method` gets `answer`; answers of one method are used oldest first.
    void queue(std::string method, SlackAnswer answer);
    // Every "assistant.threads.setStatus" from now on fails with this code; none: it succeeds.
    void status_error(std::optional<std::string> code);
    // Every Web API answer from now on comes after at least this long (a slow Slack).
    void delay_answers(std::chrono::milliseconds delay);
    // A person that "users.info" knows ("user": the object) and a channel that
    // "conversations.info" knows ("channel": the object). Unknown ones fail with
    // "user_not_found" and "channel_not_found".
    void person(std::string id, boost::json::object user);
    void channel(std::string id, boost::json::object channel);

    // What "auth.test" answers for a token (the members after "ok"); other tokens get the queue's
    // answer or {"ok":true}.
    void auth(std::string token, boost::json::object members);
    // The people "users.list" pages through for a token: "limit" a page (200 when missing),
    // "cursor" the offset the previous page's "response_metadata"."next_cursor" gave ("" on the
    // last page). Page `fail_page` (from 1) fails with "fatal_error" when given.
    void members(std::string token, std::vector<boost::json::object> people,
                 std::optional<std::size_t> fail_page = std::nullopt);
    // A bot that "bots.info" knows ("bot": {"id", "app_id"}); others fail with "bot_not_found".
    void bot(std::string bot_id, std::string app_id);
    // A workspace that "team.info" knows, answered for its configuration tokens ("team": the
    // object); others fail with "team_not_found".
    void team(std::string team, boost::json::object info);
    // "apps.connections.open" with this app-level token fails with the code.
    void refuse_socket(std::string token, std::string code);

    // A workspace's app configuration token (access and refresh token).
    void config_token(std::string team, std::string access_token, std::string refresh_token);
    // An app of the workspace, as made in Slack.
    void app(std::string team, std::string app_id, boost::json::object manifest);
    // The manifest Slack keeps for the app; null when there is no such app.
    boost::json::value manifest_of(std::string_view app_id) const;

    std::vector<SlackCall> calls() const;
    std::vector<SlackCall> calls(std::string_view method) const;
    // Waits until at least `count` calls of `method` arrived ("" for any); false when the time ran out.
    bool wait_calls(std::string_view method, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    Answer answer(const Request& req);
    SlackAnswer reply(const SlackCall& call);
    SlackAnswer app_reply(const SlackCall& call);
    struct Listing;
    SlackAnswer list_page(const Listing& listing, const SlackCall& call);
    std::size_t count(std::string_view method) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<SlackCall> calls_;
    std::map<std::string, std::deque<SlackAnswer>, std::less<>> queued_;
    std::optional<std::string> status_error_;
    std::chrono::milliseconds answer_delay_{0};
    std::map<std::string, boost::json::object, std::less<>> people_;
    std::map<std::string, boost::json::object, std::less<>> channels_;
    std::size_t files_ = 0;
    std::map<std::string, boost::json::object, std::less<>> auths_;
    struct Listing {
        std::vector<boost::json::object> people;
        std::optional<std::size_t> fail_page;
    };
    std::map<std::string, Listing, std::less<>> listings_;
    std::map<std::string, std::string, std::less<>> bots_;
    std::map<std::string, boost::json::object, std::less<>> teams_;
    std::map<std::string, std::string, std::less<>> socket_refusals_;
    // Configuration tokens: access token to team, refresh token to team.
    std::map<std::string, std::string, std::less<>> access_teams_;
    std::map<std::string, std::string, std::less<>> refresh_teams_;
    struct App {
        std::string team;
        boost::json::object manifest;
        std::string client_secret;
    };
    std::map<std::string, App, std::less<>> apps_;
    std::size_t issued_ = 0;
    FakeSlackSocket socket_;
    // Last: it stops serving before the state above goes.
    FakeHttp http_;
};

}  // namespace orvane::fakes
