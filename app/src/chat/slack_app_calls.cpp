#include "chat/slack_app_calls.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "chat/slack_apps.hpp"

namespace orvane::chat::slack_app_calls {

namespace asio = boost::asio;
namespace bj = boost::json;
using slack_apps::at;
using json::lenient::text_or_json;

namespace {

// A token is rotated once this little of it remains (milliseconds).
constexpr std::int64_t kRotateMargin = 300'000;

constexpr std::string_view kNoTokens = "你还没有加 Slack App 配置 token";
constexpr std::string_view kNoTeamToken = "你在这个 Slack 工作区没有配置 token";

// Slack's codes that people get in words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCodes{{
    {"invalid_auth", "配置 token 无效，请重新填写"},
    {"token_expired", "配置 token 过期了，请重新填写"},
    {"app_not_found", "Slack 找不到这个 app；配置 token 可能属于别的工作区"},
    {"invalid_manifest", "manifest 不合法"},
    {"invalid_refresh_token", "refresh token 已失效，请重新生成配置 token"},
    {"not_allowed_token_type", "这不是 App 配置 token"},
}};

struct Reply {
    unsigned status = 0;
    bj::value document;
};

// The decoding of an answer's body, whatever the status.
Result<Reply> decode(const http_client::Response& response) {
    auto document = json::parse(response.body);
    if (!document) return fail(std::move(document.error()).context("error decoding response body"));
    return Reply{response.status, std::move(*document)};
}

// Answers up to this size are decoded on the loop: well under a millisecond's work.
constexpr std::size_t kDecodeOnLoop = 16 * 1024;

bool appears_in(const SlackBody& body, std::string_view marker) {
    auto in = [&](std::string_view s) { return s.find(marker) != std::string_view::npos; };
    if (in(body.file->bytes)) return true;
    return std::any_of(body.fields.begin(), body.fields.end(),
                       [&](const auto& f) { return in(f.first) || in(f.second); });
}

// A random boundary that the body's texts and bytes do not hold (128 random bits: a second try
// is already next to impossible).
Result<std::string> boundary_for(const SlackBody& body) {
    for (int tries = 0; tries < 4; ++tries) {
        unsigned char bytes[16];
        if (auto s = random::bytes(bytes, sizeof bytes); !s) return fail(std::move(s.error()));
        std::string boundary = "orvane-" + text::hex(bytes, sizeof bytes);
        if (!appears_in(body, "--" + boundary)) return boundary;
    }
    return fail("no multipart boundary fits the body");
}

Error refused(std::string method, const Reply& reply) {
    auto refusal = std::make_shared<SlackApiError>();
    refusal->method = std::move(method);
    const bj::value* code = json::lenient::member(reply.document, "error");
    if (!code || code->is_null())
        refusal->error = "HTTP " + std::to_string(reply.status);
    else
        refusal->error = text_or_json(code);
    if (const bj::value* details = json::lenient::member(reply.document, "errors"); details && !details->is_null())
        refusal->details = *details;
    Error out(refusal->text());
    out.with_detail(std::move(refusal));
    return out;
}

const config::ConfigToken* find_token(const std::vector<config::ConfigToken>& all, std::string_view member,
                                      std::string_view team) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const config::ConfigToken& t) { return t.by == member && t.team_id == team; });
    return it == all.end() ? nullptr : &*it;
}

// More than the margin left. Stored expiries are any 64-bit number: compared without overflow.
bool fresh(const config::ConfigToken& t, std::int64_t now) {
    return t.expires_at > now &&
           static_cast<std::uint64_t>(t.expires_at) - static_cast<std::uint64_t>(now) > std::uint64_t{kRotateMargin};
}

// The lock under `key`, made on first need.
std::shared_ptr<AsyncMutex> lock_of(std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>>& locks,
                                    const std::string& key, const asio::any_io_executor& executor) {
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<AsyncMutex>(executor);
    return slot;
}

bool looks_like_token(std::string_view s) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    return s.size() >= 5 && s[0] == 'x' && lower(s[1]) && lower(s[2]) && lower(s[3]) && s[4] == '-';
}

}  // namespace

std::int64_t expiry_of(const bj::value& reply) {
    const auto* o = reply.if_object();
    auto exp = o ? json::lenient::int_at(*o, "exp") : std::nullopt;
    if (!exp) return 0;
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    if (*exp > most / 1000) return most;
    if (*exp < least / 1000) return least;
    return *exp * 1000;
}

SlackBody form(web_api::Fields fields) { return SlackBody{std::move(fields), std::nullopt}; }

std::string SlackApiError::text() const {
    std::string out = method + ": " + error;
    if (details) out += " " + json::write(*details);
    return out;
}

asio::awaitable<Result<bj::value>> call(asio::thread_pool& pool, std::string method, std::optional<std::string> token,
                                        SlackBody body, std::chrono::milliseconds limit) {
    http_client::Request request;
    request.method = "POST";
    request.url = web_api::base_address() + "/" + method;
    request.timeout = limit;
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body.file) {
        auto boundary = CO_TRY(boundary_for(body));
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.body = web_api::multipart_encode(body.fields, *body.file, boundary);
    } else {
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = web_api::form_encode(body.fields);
    }
    // The transfer waits on the loop, holding no thread. A transfer's failure says its reason (a
    // time-out, a refused connection) in its message, which is all that people see.
    const auto timeout = request.timeout;
    auto sending = http_client::send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return fail(web_api::transfer_failure(method, std::move(response.error()), timeout));
    std::optional<Result<Reply>> got;
    if (response->body.size() <= kDecodeOnLoop) {
        got.emplace(decode(*response));
    } else {
        auto decoding = [response = std::move(*response)] { return decode(response); };
        // Named: see base/gcc12_await.hpp.
        auto op = offload(pool, std::move(decoding));
        got.emplace(co_await std::move(op));
    }
    auto reply = CO_TRY(std::move(*got));
    const bj::value* ok = json::lenient::member(reply.document, "ok");
    if (ok && ok->is_bool() && ok->get_bool()) co_return std::move(reply.document);
    co_return fail(refused(std::move(method), reply));
}

std::string slack_error(const Error& error) {
    const auto* refusal = error.detail_as<SlackApiError>();
    if (!refusal) return error.message();
    std::string message = refusal->error;
    for (const auto& [code, words] : kCodes)
        if (code == refusal->error) message = words;
    std::string details;
    if (const auto* list = refusal->details ? refusal->details->if_array() : nullptr) {
        for (const auto& e : *list) {
            std::string part =
                text_or_json(json::lenient::member(e, "pointer")) + " " + text_or_json(json::lenient::member(e, "message"));
            auto trimmed = text::trim(part);
            // An element without texts adds nothing, not an empty item.
            if (trimmed.empty()) continue;
            if (!details.empty()) details += "；";
            details += trimmed;
        }
    }
    if (message.empty() || details.empty()) return message + details;
    return message + "：" + details;
}

// Values from Slack's replies nest at most as deep as the JSON reader allows (127 levels).
bj::value shape_of(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null: return "object";
        case bj::kind::bool_: return "boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "number";
        case bj::kind::string: {
            std::string_view s = value.get_string();
            if (!looks_like_token(s)) return "string";
            return bj::string(std::string(s.substr(0, 5)) + "…");
        }
        case bj::kind::array: {
            bj::array out;
            out.reserve(value.get_array().size());
            for (const auto& e : value.get_array()) out.push_back(shape_of(e));
            return out;
        }
        case bj::kind::object: {
            bj::object out;
            for (const auto& kv : value.get_object()) out[kv.key()] = shape_of(kv.value());
            return out;
        }
    }
    return "object";
}

SlackApps::SlackApps(asio::thread_pool& pool, Tokens tokens, Save save, Clock now)
    : pool_(pool),
      tokens_(std::move(tokens)),
      save_(std::move(save)),
      now_(now ? std::move(now) : Clock(clock::now_ms)) {}

SlackApps::~SlackApps() = default;

bool SlackApps::configured(std::string_view member) const {
    auto all = tokens_();
    return std::any_of(all.begin(), all.end(), [&](const config::ConfigToken& t) { return t.by == member; });
}

std::optional<std::string> SlackApps::app_team(const std::string& key) const {
    auto found = app_teams_.find(key);
    if (found == app_teams_.end()) return std::nullopt;
    return found->second;
}

void SlackApps::remember(const std::string& key, std::string team) {
    app_teams_.insert_or_assign(key, std::move(team));
}

asio::awaitable<Result<std::string>> SlackApps::token(std::string member, std::string team) {
    {
        auto all = tokens_();
        const auto* t = find_token(all, member, team);
        if (!t) co_return fail(std::string(kNoTeamToken));
        if (fresh(*t, now_())) co_return t->access_token;
    }
    const std::string key = member + "|" + team;
    const auto executor = co_await asio::this_coro::executor;
    auto lock = lock_of(locks_, key, executor);
    auto waiting = lock->lock();
    auto held = co_await std::move(waiting);
    // Looked up again: a caller that waited here finds the token another one just rotated.
    auto all = tokens_();
    const auto* t = find_token(all, member, team);
    if (!t) co_return fail(std::string(kNoTeamToken));
    if (fresh(*t, now_())) co_return t->access_token;

    auto rotating = call(pool_, "tooling.tokens.rotate", std::nullopt,
                         form({{"refresh_token", std::string(text::trim(t->refresh_token))}}));
    auto rotated = co_await std::move(rotating);
    auto reply = CO_TRY(std::move(rotated));
    config::ConfigToken next;
    next.access_token = text_or_json(at(reply, {"token"}));
    next.refresh_token = text_or_json(at(reply, {"refresh_token"}));
    next.expires_at = expiry_of(reply);
    next.team_id = text_or_json(at(reply, {"team_id"}));
    // Saved under no team, the token would be a second record that no look-up finds, while the
    // member's record kept a refresh token Slack may have retired.
    if (next.team_id.empty()) next.team_id = t->team_id;
    next.by = member;
    next.owner = t->owner;
    std::string access = next.access_token;
    std::string saved_team = next.team_id;
    auto store = [this, next = std::move(next)]() mutable { save_(std::move(next)); };
    co_await offload(pool_, std::move(store));
    log::info("slack configuration token rotated", {{"team", saved_team}});
    co_return access;
}

asio::awaitable<Result<bj::value>> SlackApps::attempt(std::string member, std::string team, std::string method,
                                                      SlackBody body) {
    auto getting = token(std::move(member), std::move(team));
    auto got = co_await std::move(getting);
    auto bearer = CO_TRY(std::move(got));
    auto calling = call(pool_, std::move(method), std::move(bearer), std::move(body));
    co_return co_await std::move(calling);
}

asio::awaitable<Result<bj::value>> SlackApps::with_token(std::string member, std::string app_id, std::string method,
                                                         web_api::Fields fields,
                                                         std::optional<web_api::FilePart> file) {
    const std::string key = member + "|" + app_id;
    if (auto team = app_team(key)) {
        auto once = attempt(member, std::move(*team), std::move(method), SlackBody{std::move(fields), std::move(file)});
        co_return co_await std::move(once);
    }
    std::vector<std::string> teams;
    for (auto& t : tokens_())
        if (t.by == member) teams.push_back(std::move(t.team_id));
    if (teams.empty()) co_return fail(std::string(kNoTokens));
    Error last;
    for (auto& team : teams) {
        auto trying = attempt(member, team, method, SlackBody{fields, file});
        auto reply = co_await std::move(trying);
        if (reply) {
            remember(key, std::move(team));
            co_return reply;
        }
        last = std::move(reply.error());
    }
    co_return fail(std::move(last));
}

asio::awaitable<Result<MadeApp>> SlackApps::create_app(std::string member, std::string team, bj::value manifest) {
    auto getting = token(member, team);
    auto got = co_await std::move(getting);
    auto bearer = CO_TRY(std::move(got));
    auto creating =
        call(pool_, "apps.manifest.create", std::move(bearer), form({{"manifest", json::write(manifest)}}));
    auto created = co_await std::move(creating);
    auto reply = CO_TRY(std::move(created));
    log::info("slack app made", {{"shape", json::write(shape_of(reply))}});
    MadeApp made{text_or_json(at(reply, {"app_id"})), text_or_json(at(reply, {"credentials", "client_id"})),
                 text_or_json(at(reply, {"credentials", "client_secret"}))};
    remember(member + "|" + made.app_id, std::move(team));
    co_return made;
}

asio::awaitable<Result<bj::value>> SlackApps::export_manifest(std::string member, std::string app_id) {
    web_api::Fields fields{{"app_id", app_id}};
    auto exporting = with_token(std::move(member), std::move(app_id), "apps.manifest.export", std::move(fields));
    auto exported = co_await std::move(exporting);
    auto reply = CO_TRY(std::move(exported));
    const bj::value* manifest = at(reply, {"manifest"});
    co_return manifest ? *manifest : bj::value();
}

asio::awaitable<Result<bool>> SlackApps::update_manifest(std::string member, std::string app_id, bj::value manifest) {
    const web_api::Fields fields{{"app_id", app_id}, {"manifest", json::write(manifest)}};
    auto validating = with_token(member, app_id, "apps.manifest.validate", fields);
    auto valid = co_await std::move(validating);
    CO_TRY(std::move(valid));
    auto updating = with_token(std::move(member), std::move(app_id), "apps.manifest.update", fields);
    auto updated = co_await std::move(updating);
    auto reply = CO_TRY(std::move(updated));
    const bj::value* changed = at(reply, {"permissions_updated"});
    co_return changed && changed->is_bool() && changed->get_bool();
}

asio::awaitable<Status> SlackApps::set_icon(std::string member, std::string app_id, std::string image,
                                            std::string content_type) {
    const bool jpeg = content_type == "image/jpeg";
    web_api::FilePart file{std::move(image), jpeg ? "icon.jpg" : "icon.png", jpeg ? "image/jpeg" : "image/png"};
    web_api::Fields fields{{"app_id", app_id}};
    auto setting =
        with_token(std::move(member), std::move(app_id), "apps.icon.set", std::move(fields), std::move(file));
    auto reply = co_await std::move(setting);
    CO_TRY(std::move(reply));
    co_return Status{};
}

asio::awaitable<Result<InstalledBot>> SlackApps::exchange_install_code(std::string client_id, std::string client_secret,
                                                                       std::string code, std::string redirect_uri) {
    auto body = form({{"client_id", std::move(client_id)},
                      {"client_secret", std::move(client_secret)},
                      {"code", std::move(code)},
                      {"redirect_uri", std::move(redirect_uri)}});
    auto exchanging = call(pool_, "oauth.v2.access", std::nullopt, std::move(body));
    auto exchanged = co_await std::move(exchanging);
    auto reply = CO_TRY(std::move(exchanged));
    InstalledBot bot{text_or_json(at(reply, {"access_token"})), std::nullopt};
    if (const auto* name = at(reply, {"team", "name"}); name && name->is_string() && !name->get_string().empty())
        bot.team_name = std::string(name->get_string());
    co_return bot;
}

}  // namespace orvane::chat::slack_app_calls
