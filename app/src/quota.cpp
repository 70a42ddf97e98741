#include "quota.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "claude_oauth.hpp"
#include "config.hpp"
#include "machine_logins.hpp"
#include "runtime/kinds.hpp"
#include "unicode.hpp"

namespace orvane::quota {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using json::lenient::member;

namespace {

constexpr std::string_view kNoCodexQuota = "ChatGPT 没有返回额度信息";
// Of a refused answer's body only this much is looked at, and of its message only this much kept.
constexpr std::size_t kRefusalChars = 500;
constexpr std::size_t kMessageChars = 200;

// A JSON number only; a text is not read as one here (unlike hub::number_of for an agent's
// arguments): only `percent` also takes a number given as text, and says so itself.
std::optional<double> json_number(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// A whole number of a value known to lie well inside the 64-bit range.
std::int64_t rounded(double d) { return static_cast<std::int64_t>(std::round(d)); }

QuotaWindow window_of(const bj::value& entry, std::optional<double> minutes, std::string_view fallback,
                      std::string_view used_key, std::string_view reset_key) {
    return QuotaWindow{.label = window_label(minutes, fallback),
                       .used_percent = percent(member(entry, used_key)),
                       .resets_at = at(member(entry, reset_key))};
}

awaitable<Result<ProfileQuota>> opencode_go(Probes probes, std::string key) {
    http_client::Request request;
    request.url = probes.origins.opencode_go + "/v1/usage";
    request.headers = {{"Authorization", "Bearer " + key}};
    auto answer = co_await http(probes, std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    if (!answer->ok()) co_return fail("OpenCode Go 返回 " + std::to_string(answer->status));
    auto doc = json::parse(answer->body);
    if (!doc) co_return fail(std::move(doc.error()));
    std::vector<QuotaWindow> windows;
    if (const auto* usage = member(*doc, "usage"); usage && usage->is_object()) {
        for (const auto& [name, entry] : usage->get_object()) {
            std::string label = name == "weekly" ? "每周" : name == "rolling" ? "5 小时" : name == "monthly" ? "每月"
                                                                                                    : std::string(name);
            windows.push_back(QuotaWindow{.label = std::move(label),
                                          .used_percent = percent(member(entry, "percent")),
                                          .resets_at = at(member(entry, "resetsAt"))});
        }
    }
    co_return quota("ok", std::move(windows), std::nullopt);
}

awaitable<Result<ProfileQuota>> codex_profile(Probes probes, config::Profile profile) {
    if (!probes.rate_limits) co_return fail("the Codex runtime is not here");
    auto answer = co_await probes.rate_limits(profile);
    if (!answer) co_return fail(std::move(answer.error()));
    co_return ok_or_unavailable(codex_windows(*answer), std::string(kNoCodexQuota));
}

// The machine's ChatGPT login: its access token and account from the Codex login file.
struct ChatgptLogin {
    std::string token;
    std::optional<std::string> account;
};
std::optional<ChatgptLogin> chatgpt_login(const fs::path& file) {
    auto text = files::read_outside_file(file);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    const auto* tokens = member(*doc, "tokens");
    auto token = json::lenient::filled_text_at(tokens, "access_token");
    if (!token) return std::nullopt;
    ChatgptLogin login{.token = std::string(*token), .account = std::nullopt};
    if (auto account = json::lenient::text_at(tokens, "account_id")) login.account = std::string(*account);
    return login;
}

awaitable<ProfileQuota> chatgpt_usage(Probes probes, ChatgptLogin login) {
    http_client::Request request;
    request.url = probes.origins.chatgpt + "/backend-api/wham/usage";
    request.headers = {{"Authorization", "Bearer " + login.token}, {"user-agent", "codex_cli_rs"}};
    if (login.account) request.headers.emplace_back("chatgpt-account-id", *login.account);
    auto answer = co_await http(probes, std::move(request));
    if (!answer) co_return failed(answer.error());
    if (!answer->ok()) co_return refusal(*answer, "ChatGPT ");
    auto doc = json::parse(answer->body);
    if (!doc) co_return failed(doc.error());
    std::vector<QuotaWindow> windows;
    if (const auto* limits = member(*doc, "rate_limit"); limits && limits->is_object()) {
        for (auto [key, fallback] : {std::pair{"primary_window", "5 小时"}, std::pair{"secondary_window", "每周"}}) {
            const auto* entry = member(*limits, key);
            if (!entry || !entry->is_object()) continue;
            std::optional<double> minutes;
            if (auto seconds = json_number(member(*entry, "limit_window_seconds"))) minutes = *seconds / 60;
            windows.push_back(window_of(*entry, minutes, fallback, "used_percent", "reset_at"));
        }
    }
    co_return ok_or_unavailable(std::move(windows), std::string(kNoCodexQuota));
}

}  // namespace

bj::value ProfileQuota::serialize() const {
    bj::array list;
    for (const auto& w : windows) {
        bj::object o;
        o["label"] = w.label;
        o["usedPercent"] = w.used_percent;
        o["resetsAt"] = w.resets_at ? bj::value(*w.resets_at) : bj::value(nullptr);
        list.emplace_back(std::move(o));
    }
    bj::object o;
    o["state"] = state;
    o["windows"] = std::move(list);
    o["detail"] = detail ? bj::value(*detail) : bj::value(nullptr);
    o["checkedAt"] = checked_at;
    return o;
}

namespace {

std::optional<QuotaWindow> stored_window(const bj::value& value) {
    static constexpr std::array<std::string_view, 3> kKeys{"label", "usedPercent", "resetsAt"};
    auto fields = json::record_fields(value, kKeys);
    if (!fields) return std::nullopt;
    const auto [label, used, resets] = *fields;
    if (!label || !label->is_string() || !used || !used->is_number()) return std::nullopt;
    QuotaWindow w;
    w.label = std::string(label->get_string());
    const double share = std::clamp(used->to_number<double>(), 0.0, 100.0);
    w.used_percent = std::isnan(share) ? 0 : static_cast<std::int64_t>(std::lround(share));
    if (resets && !resets->is_null()) {
        w.resets_at = json::whole_number(*resets);
        if (!w.resets_at) return std::nullopt;
    }
    return w;
}

}  // namespace

std::optional<ProfileQuota> ProfileQuota::read(const bj::value& value) {
    static constexpr std::array<std::string_view, 4> kKeys{"state", "windows", "detail", "checkedAt"};
    auto fields = json::record_fields(value, kKeys);
    if (!fields) return std::nullopt;
    const auto [state, windows, detail, at] = *fields;
    if (!state || !state->is_string() || !windows || !windows->is_array() || !at) return std::nullopt;
    ProfileQuota q;
    q.state = std::string(state->get_string());
    for (const auto& w : windows->get_array()) {
        auto read = stored_window(w);
        if (!read) return std::nullopt;
        q.windows.push_back(std::move(*read));
    }
    if (detail && !detail->is_null()) {
        if (!detail->is_string()) return std::nullopt;
        q.detail = std::string(detail->get_string());
    }
    auto checked_at = json::whole_number(*at);
    if (!checked_at) return std::nullopt;
    q.checked_at = *checked_at;
    return q;
}

namespace {

awaitable<Result<ProfileQuota>> claude_profile(Probes probes, config::Profile profile) {
    // A machine profile runs on the machine's own login, not a directory of its own.
    std::optional<fs::path> dir;
    if (!profile.machine) dir = profile.home;
    std::string origin = probes.origins.anthropic_api;
    co_return co_await claude(probes, std::move(dir), std::move(origin), machine_logins::process_env());
}

awaitable<std::optional<bj::value>> claude_machine(Probes probes, profiles::Env env) {
    std::string origin = probes.origins.anthropic_api;
    auto got = co_await claude(probes, std::nullopt, std::move(origin), std::move(env));
    co_return got ? got->serialize() : failed(got.error()).serialize();
}

awaitable<std::optional<bj::value>> codex_machine(Probes probes, profiles::Env env) {
    auto read = [file = machine_logins::codex_auth_file(env)] { return chatgpt_login(file); };
    auto login = co_await offload(*probes.pool, std::move(read));
    if (!login) co_return std::nullopt;
    auto usage = co_await chatgpt_usage(probes, std::move(*login));
    co_return usage.serialize();
}

// Each runtime's reading of a subscription's quota, and of the machine's own login's.
const runtime::ByKind<awaitable<Result<ProfileQuota>> (*)(Probes, config::Profile)> kSubscription(claude_profile,
                                                                                                   codex_profile);
const runtime::ByKind<awaitable<std::optional<bj::value>> (*)(Probes, profiles::Env)> kMachine(claude_machine,
                                                                                                codex_machine);

}  // namespace

awaitable<ProfileQuota> read_profile(Probes probes, config::Profile profile) {
    Result<ProfileQuota> got = quota("unsupported", {}, std::nullopt);
    switch (profile.access) {
        case AccessKind::anthropic_api: co_return quota("unsupported", {}, "按量计费，没有额度上限");
        case AccessKind::env: co_return quota("unsupported", {}, "自定义环境变量的账号查不了额度");
        case AccessKind::opencode_go: got = co_await opencode_go(probes, profile.key); break;
        case AccessKind::subscription: {
            const auto read = kSubscription[profile.runtime];
            got = co_await read(probes, std::move(profile));
            break;
        }
    }
    if (!got) co_return failed(got.error());
    co_return std::move(*got);
}

awaitable<std::optional<bj::value>> read_machine(Probes probes, RuntimeKind runtime, profiles::Env env) {
    const auto read = kMachine[runtime];
    co_return co_await read(probes, std::move(env));
}

awaitable<Result<ProfileQuota>> claude(Probes probes, std::optional<fs::path> dir, std::string origin,
                                       profiles::Env env) {
    auto access = co_await claude_oauth::access_token(*probes.renewals, dir, std::nullopt,
                                                      probes.origins.claude_token, env);
    if (!access) co_return fail(std::move(access.error()));
    auto usage = co_await claude_usage(probes, origin, access->token);
    if (!usage) co_return fail(std::move(usage.error()));
    if (!usage->refused) co_return std::move(usage->quota);
    // The endpoint refused the token: renew once (unless the stored login holds another by now).
    auto renewed = co_await claude_oauth::access_token(*probes.renewals, dir, access->token,
                                                       probes.origins.claude_token, env);
    if (!renewed) co_return fail(std::move(renewed.error()));
    auto again = co_await claude_usage(probes, origin, renewed->token);
    if (!again) co_return fail(std::move(again.error()));
    co_return std::move(again->quota);
}

awaitable<Result<Usage>> claude_usage(Probes probes, std::string origin, std::string token) {
    http_client::Request request;
    request.url = origin + "/api/oauth/usage";
    request.headers = {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}};
    auto answer = co_await http(probes, std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    if (!answer->ok()) co_return Usage{.quota = refusal(*answer, "Anthropic "), .refused = answer->status == 401};
    auto doc = json::parse(answer->body);
    if (!doc) co_return fail(std::move(doc.error()));
    static constexpr std::pair<std::string_view, std::string_view> kWindows[] = {
        {"five_hour", "5 小时"},
        {"seven_day", "每周"},
        {"seven_day_sonnet", "每周 · Sonnet"},
        {"seven_day_opus", "每周 · Opus"},
    };
    std::vector<QuotaWindow> windows;
    if (doc->is_object()) {
        for (const auto& [key, entry] : doc->get_object()) {
            if (!entry.is_object()) continue;
            for (const auto& [name, label] : kWindows) {
                if (key != name) continue;
                windows.push_back(QuotaWindow{.label = std::string(label),
                                              .used_percent = percent(member(entry, "utilization")),
                                              .resets_at = at(member(entry, "resets_at"))});
            }
        }
    }
    co_return Usage{.quota = quota("ok", std::move(windows), std::nullopt), .refused = false};
}

std::optional<std::string> claude_token(const fs::path& dir) {
    auto text = files::read_outside_file(dir / ".credentials.json");
    if (!text) return std::nullopt;
    auto found = machine_logins::parse_claude_credentials(*text);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

ProfileQuota quota(std::string state, std::vector<QuotaWindow> windows, std::optional<std::string> detail) {
    return ProfileQuota{.state = std::move(state),
                        .windows = std::move(windows),
                        .detail = std::move(detail),
                        .checked_at = clock::now_ms()};
}

ProfileQuota refusal(const http_client::Response& answer, std::string_view label) {
    const std::string body = utf8::lossy(answer.body);
    const std::string_view head = utf8::first_chars(body, kRefusalChars);
    const std::string status = std::to_string(answer.status);
    if (blocked(head) || answer.status == 403)
        return quota("blocked", {}, std::string(label) + "拒绝了这个账号（" + status + "）" + message(head));
    if (answer.status == 401) return quota("unavailable", {}, "登录过期或失效了");
    return quota("unavailable", {}, std::string(label) + "返回 " + status);
}

std::string message(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return {};
    std::optional<std::string_view> found;
    const auto* error = member(*doc, "error");
    if (error && error->is_string()) found = error->get_string();
    else if (error) found = json::lenient::text_at(error, "message");
    if (!found) found = json::lenient::text_at(*doc, "detail");
    if (!found) found = json::lenient::text_at(*doc, "message");
    if (!found) return {};
    return "：" + std::string(utf8::first_chars(*found, kMessageChars));
}

bool blocked(std::string_view text) {
    static constexpr std::string_view kWords[] = {"on hold", "restricted", "suspend", "disabled",
                                                  "deactivat", "banned", "terminated", "violat"};
    const std::string lower = unicode::lower(text);
    for (auto word : kWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

ProfileQuota failed(const Error& error) {
    std::string text = error.full();
    std::string state = blocked(text) ? "blocked" : "unavailable";
    return quota(std::move(state), {}, std::move(text));
}

ProfileQuota ok_or_unavailable(std::vector<QuotaWindow> windows, std::string text) {
    if (windows.empty()) return quota("unavailable", {}, std::move(text));
    return quota("ok", std::move(windows), std::nullopt);
}

std::vector<QuotaWindow> codex_windows(const bj::value& answer) {
    const bj::value* base = &answer;
    if (const auto* limits = member(answer, "rateLimits"); limits && limits->is_object()) base = limits;
    std::vector<QuotaWindow> windows;
    for (auto [key, fallback] : {std::pair{"primary", "5 小时"}, std::pair{"secondary", "每周"}}) {
        const auto* entry = member(*base, key);
        if (!entry || !entry->is_object()) continue;
        windows.push_back(window_of(*entry, json_number(member(*entry, "windowDurationMins")), fallback, "usedPercent",
                                    "resetsAt"));
    }
    return windows;
}

std::string window_label(std::optional<double> minutes, std::string_view fallback) {
    // NaN fails every comparison and takes the fallback.
    if (!minutes || !(*minutes > 0)) return std::string(fallback);
    const double m = *minutes;
    if (m <= 360) return std::to_string(rounded(m / 60)) + " 小时";
    if (m >= 8'640 && m <= 11'520) return "每周";
    if (m >= 38'880) return "每月";
    return std::to_string(rounded(m / 1'440)) + " 天";
}

std::int64_t percent(const bj::value* value) {
    double d = 0;
    if (auto n = json_number(value)) {
        d = *n;
    } else if (value && value->is_string()) {
        std::string_view text = text::trim(std::string_view(value->get_string()));
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || end != text.data() + text.size()) d = 0;
    }
    if (std::isnan(d)) return 0;
    return rounded(std::clamp(d, 0.0, 100.0));
}

std::optional<std::int64_t> at(const bj::value* value) {
    if (auto n = json_number(value)) {
        double ms = *n > 1e12 ? *n : *n * 1000;
        // A value beyond what 64 bits hold (or not a number) names no instant.
        if (!std::isfinite(ms) || std::abs(ms) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(ms);
    }
    if (value && value->is_string() && !value->get_string().empty()) return clock::parse_iso(value->get_string());
    return std::nullopt;
}

awaitable<Result<http_client::Response>> http(const Probes& probes, http_client::Request request) {
    request.timeout = probes.request_limit;
    // Named: see base/gcc12_await.hpp.
    auto sending = http_client::send(std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace orvane::quota
