#pragma once
// How much of a subscription's or key's allowance is used: the five-hour and weekly windows of a
// Claude or ChatGPT subscription, the windows of an OpenCode Go key, and whether the provider
// refused the account. Every answer and every failure becomes one `ProfileQuota`: a probe never
// fails as a whole, its failures are states ("unavailable", "blocked") with a detail for people.
//
// Probes run on the event loop; their requests go to the blocking pool, each limited to 15 s.
// Tokens travel in request headers only: no error text or log line carries one.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "origins.hpp"
#include "profiles.hpp"
#include "shapes.hpp"

namespace boost::asio {
class thread_pool;
}
namespace boost::json {
class value;
}
namespace orvane::claude_oauth {
class Renewals;
}
namespace orvane::config {
struct Profile;
}

namespace orvane::quota {

struct QuotaWindow {
    std::string label;             // "5 小时", "每周", …
    std::int64_t used_percent = 0;  // a whole number from 0 to 100
    std::optional<std::int64_t> resets_at;  // milliseconds since the epoch

    bool operator==(const QuotaWindow&) const = default;
};

struct ProfileQuota {
    std::string state;  // "ok", "unsupported", "unavailable" or "blocked"
    std::vector<QuotaWindow> windows;  // empty unless "ok"
    std::optional<std::string> detail;  // absent when "ok"
    std::int64_t checked_at = 0;        // milliseconds since the epoch

    // {"state", "windows": [{"label", "usedPercent", "resetsAt"}], "detail", "checkedAt"}, every
    // key written (absent values as null).
    boost::json::value serialize() const;
    // The stored form back: objects (unknown keys skipped) or arrays of their values in key order,
    // the record's and each window's. None when "state", "windows", "checkedAt", a window's
    // "label" or "usedPercent" is missing or a value has the wrong type. A used share is clamped
    // to 0..100 and rounded.
    static std::optional<ProfileQuota> read(const boost::json::value& value);
};

// A Codex profile's rate limits: the JSON answer of the app-server's "account/rateLimits/read".
using RateLimits = std::function<boost::asio::awaitable<Result<boost::json::value>>(const config::Profile&)>;

// What the probes use of the station. Copied into each probe.
struct Probes {
    boost::asio::thread_pool* pool = nullptr;
    std::shared_ptr<claude_oauth::Renewals> renewals;
    origins::Origins origins;
    RateLimits rate_limits;
    // Each request is given up after this long.
    std::chrono::milliseconds request_limit{15'000};
};

// The quota of a configured profile, by its access kind.
boost::asio::awaitable<ProfileQuota> read_profile(Probes probes, config::Profile profile);

// The quota of one of the machine's own logins, in its JSON form; nothing for a Codex machine
// login without a readable access token.
boost::asio::awaitable<std::optional<boost::json::value>> read_machine(Probes probes, RuntimeKind runtime,
                                                                       profiles::Env env);

// The Claude subscription's usage: the login of `dir` (the machine's own without one), renewed
// once more when the usage endpoint refuses its token.
boost::asio::awaitable<Result<ProfileQuota>> claude(Probes probes, std::optional<std::filesystem::path> dir,
                                                    std::string origin, profiles::Env env);

struct Usage {
    ProfileQuota quota;
    bool refused = false;  // the endpoint answered 401
};
// One request of the Claude usage endpoint with the token.
boost::asio::awaitable<Result<Usage>> claude_usage(Probes probes, std::string origin, std::string token);

// The access token of ".credentials.json" in the Claude directory; nothing on any failure.
// Reads the file: blocking.
std::optional<std::string> claude_token(const std::filesystem::path& dir);

// A record of the state, stamped now.
ProfileQuota quota(std::string state, std::vector<QuotaWindow> windows, std::optional<std::string> detail);
// A refused answer: "blocked" when its first 500 characters name a blocked account or the status
// is 403, else "unavailable"; `label` ("Anthropic ", "ChatGPT ") names the provider.
ProfileQuota refusal(const http_client::Response& answer, std::string_view label);
// "：" and the first 200 characters of the error text a JSON body holds; empty when it holds none.
std::string message(std::string_view text);
// Whether the text names a blocked account.
bool blocked(std::string_view text);
// A failed probe: its error with the causes as the detail.
ProfileQuota failed(const Error& error);
// "ok" with the windows, or "unavailable" with `text` when there is none.
ProfileQuota ok_or_unavailable(std::vector<QuotaWindow> windows, std::string text);
// The windows of a Codex rate-limits answer (`rateLimits.primary`, `.secondary`).
std::vector<QuotaWindow> codex_windows(const boost::json::value& answer);
// "5 小时", "2 天", "每周", "每月" for a window of so many minutes; `fallback` when unknown or 0.
std::string window_label(std::optional<double> minutes, std::string_view fallback);
// A used share as a whole percentage from 0 to 100: a number, or a text holding one.
std::int64_t percent(const boost::json::value* value);
// An instant in milliseconds since the epoch: a number in seconds or milliseconds, or ISO text.
std::optional<std::int64_t> at(const boost::json::value* value);
// A request of a probe, on the blocking pool, limited to `probes.request_limit`.
boost::asio::awaitable<Result<http_client::Response>> http(const Probes& probes, http_client::Request request);

}  // namespace orvane::quota
