#include "fake_slack.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cstdlib>

namespace orvane::fakes {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    if (body.empty()) return out;
    auto params = boost::urls::parse_query(body);
    if (!params) return out;
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (auto p : *params) out.emplace_back(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
    return out;
}

// The value of a parameter of a header ("boundary" of a content type), without quotes.
std::string header_parameter(std::string_view header, std::string_view name) {
    std::string key = std::string(name) + "=";
    auto at = header.find(key);
    if (at == std::string_view::npos) return {};
    auto value = header.substr(at + key.size());
    value = value.substr(0, value.find(';'));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// The parts of a multipart/form-data body; nothing when it is malformed.
std::vector<SlackPart> multipart_parts(std::string_view body, std::string_view boundary) {
    std::vector<SlackPart> out;
    if (boundary.empty()) return out;
    const std::string delimiter = "--" + std::string(boundary);
    auto at = body.find(delimiter);
    while (at != std::string_view::npos) {
        auto rest = body.substr(at + delimiter.size());
        if (rest.starts_with("--") || !rest.starts_with("\r\n")) break;
        rest.remove_prefix(2);
        auto head_end = rest.find("\r\n\r\n");
        auto next = rest.find("\r\n" + delimiter);
        if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) return {};
        SlackPart part;
        for (auto head = rest.substr(0, head_end); !head.empty();) {
            auto line = head.substr(0, head.find("\r\n"));
            head.remove_prefix(std::min(head.size(), line.size() + 2));
            if (line.starts_with("Content-Disposition:")) {
                part.name = header_parameter(line, " name");
                part.file_name = header_parameter(line, "filename");
            } else if (line.starts_with("Content-Type: ")) {
                part.content_type = std::string(line.substr(14));
            }
        }
        part.body = std::string(rest.substr(head_end + 4, next - head_end - 4));
        out.push_back(std::move(part));
        at = body.find(delimiter, static_cast<std::size_t>(rest.data() - body.data()) + next + 2);
    }
    return out;
}

// A manifest Slack would accept: an object whose display_information holds a non-empty name.
std::optional<json::object> manifest_in(std::string_view text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* info = v.get_object().if_contains("display_information");
    const auto* name = info && info->is_object() ? info->get_object().if_contains("name") : nullptr;
    if (!name || !name->is_string() || name->get_string().empty()) return std::nullopt;
    return v.get_object();
}

SlackAnswer invalid_manifest() {
    json::array errors{
        json::object{{"pointer", "/display_information/name"}, {"message", "must be a non-empty string"}}};
    return {200, json::serialize(json::object{{"ok", false}, {"error", "invalid_manifest"}, {"errors", errors}})};
}

// One page of a listing: "limit" people from the offset in "cursor".
SlackAnswer page_of(const std::vector<json::object>& people, std::optional<std::size_t> fail_page,
                      std::string_view limit_text, std::string_view cursor_text) {
    std::size_t limit = limit_text.empty() ? 200 : std::strtoul(std::string(limit_text).c_str(), nullptr, 10);
    std::size_t from = cursor_text.empty() ? 0 : std::strtoul(std::string(cursor_text).c_str(), nullptr, 10);
    if (limit == 0) limit = 200;
    if (fail_page && from / limit + 1 == *fail_page) return SlackAnswer::error("fatal_error");
    json::array page;
    for (std::size_t i = from; i < people.size() && i < from + limit; ++i) page.push_back(people[i]);
    std::string next = from + limit < people.size() ? std::to_string(from + limit) : std::string();
    return SlackAnswer::ok({{"members", std::move(page)}, {"response_metadata", json::object{{"next_cursor", next}}}});
}

json::value bot_scopes(const json::object& manifest) {
    const auto* oauth = manifest.if_contains("oauth_config");
    const auto* scopes = oauth && oauth->is_object() ? oauth->get_object().if_contains("scopes") : nullptr;
    const auto* bot = scopes && scopes->is_object() ? scopes->get_object().if_contains("bot") : nullptr;
    return bot ? *bot : json::value();
}

std::string bearer(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    return authorization.starts_with(prefix) ? std::string(authorization.substr(prefix.size())) : std::string();
}

}  // namespace

std::string SlackCall::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return {};
}

SlackAnswer SlackAnswer::ok(const json::object& members) {
    json::object body{{"ok", true}};
    for (const auto& [k, v] : members) body[k] = v;
    return {200, json::serialize(body)};
}

SlackAnswer SlackAnswer::error(std::string_view code) {
    return {200, json::serialize(json::object{{"ok", false}, {"error", code}})};
}

SlackAnswer SlackAnswer::rate_limited(std::optional<std::string> retry_after) {
    return {429, R"({"ok":false,"error":"ratelimited"})", std::move(retry_after)};
}

json::object FakeSlack::shared_file(const std::string& id, const std::string& channel, const std::string& ts) {
    json::object shares{{"public", json::object{{channel, json::array{json::object{{"ts", ts}}}}}}};
    return {{"id", id}, {"shares", std::move(shares)}};
}

SlackAnswer SlackAnswer::raw(unsigned status, std::string body) { return {status, std::move(body)}; }

FakeSlack::FakeSlack() : http_([this](const Request& req) { return answer(req); }) {}

FakeSlack::~FakeSlack() = default;

void FakeSlack::queue(std::string method, SlackAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_[std::move(method)].push_back(std::move(answer));
}

void FakeSlack::status_error(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    status_error_ = std::move(code);
}

void FakeSlack::person(std::string id, json::object user) {
    std::lock_guard lock(mutex_);
    people_[std::move(id)] = std::move(user);
}

void FakeSlack::auth(std::string token, json::object members) {
    std::lock_guard lock(mutex_);
    auths_[std::move(token)] = std::move(members);
}

void FakeSlack::members(std::string token, std::vector<json::object> people, std::optional<std::size_t> fail_page) {
    std::lock_guard lock(mutex_);
    listings_[std::move(token)] = Listing{std::move(people), fail_page};
}

void FakeSlack::bot(std::string bot_id, std::string app_id) {
    std::lock_guard lock(mutex_);
    bots_[std::move(bot_id)] = std::move(app_id);
}

void FakeSlack::team(std::string team, json::object info) {
    std::lock_guard lock(mutex_);
    teams_[std::move(team)] = std::move(info);
}

void FakeSlack::refuse_socket(std::string token, std::string code) {
    std::lock_guard lock(mutex_);
    socket_refusals_[std::move(token)] = std::move(code);
}

void FakeSlack::config_token(std::string team, std::string access_token, std::string refresh_token) {
    std::lock_guard lock(mutex_);
    access_teams_[std::move(access_token)] = team;
    refresh_teams_[std::move(refresh_token)] = std::move(team);
}

void FakeSlack::app(std::string team, std::string app_id, json::object manifest) {
    std::lock_guard lock(mutex_);
    apps_[std::move(app_id)] = App{std::move(team), std::move(manifest), "secret"};
}

json::value FakeSlack::manifest_of(std::string_view app_id) const {
    std::lock_guard lock(mutex_);
    auto found = apps_.find(app_id);
    return found == apps_.end() ? json::value() : json::value(found->second.manifest);
}

void FakeSlack::channel(std::string id, json::object channel) {
    std::lock_guard lock(mutex_);
    channels_[std::move(id)] = std::move(channel);
}

std::vector<SlackCall> FakeSlack::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SlackCall> FakeSlack::calls(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<SlackCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const SlackCall& c) { return c.method == method; });
    return out;
}

std::size_t FakeSlack::count(std::string_view method) const {
    if (method.empty()) return calls_.size();
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const SlackCall& c) { return c.method == method; }));
}

bool FakeSlack::wait_calls(std::string_view method, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count(method) >= n; });
}

SlackAnswer FakeSlack::list_page(const Listing& listing, const SlackCall& call) {
    return page_of(listing.people, listing.fail_page, call.field("limit"), call.field("cursor"));
}

// Called with the lock held.
SlackAnswer FakeSlack::reply(const SlackCall& call) {
    if (auto q = queued_.find(call.method); q != queued_.end() && !q->second.empty()) {
        SlackAnswer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
    }
    if (call.method == "auth.test")
        if (auto a = auths_.find(call.token); a != auths_.end()) return SlackAnswer::ok(a->second);
    if (call.method == "users.list")
        if (auto l = listings_.find(call.token); l != listings_.end()) return list_page(l->second, call);
    if (call.method == "bots.info") {
        auto b = bots_.find(call.field("bot"));
        return b == bots_.end() ? SlackAnswer::error("bot_not_found")
                                : SlackAnswer::ok({{"bot", json::object{{"id", b->first}, {"app_id", b->second}}}});
    }
    if (call.method == "team.info") {
        auto owner = access_teams_.find(call.token);
        auto t = owner == access_teams_.end() ? teams_.end() : teams_.find(owner->second);
        return t == teams_.end() ? SlackAnswer::error("team_not_found") : SlackAnswer::ok({{"team", t->second}});
    }
    if (call.method == "apps.connections.open")
        if (auto r = socket_refusals_.find(call.token); r != socket_refusals_.end()) return SlackAnswer::error(r->second);
    if (call.method == "users.info") {
        auto p = people_.find(call.field("user"));
        return p == people_.end() ? SlackAnswer::error("user_not_found") : SlackAnswer::ok({{"user", p->second}});
    }
    if (call.method == "conversations.info") {
        auto c = channels_.find(call.field("channel"));
        return c == channels_.end() ? SlackAnswer::error("channel_not_found")
                                    : SlackAnswer::ok({{"channel", c->second}});
    }
    if (call.method == "tooling.tokens.rotate" || call.method == "oauth.v2.access" ||
        call.method.starts_with("apps.manifest.") || call.method == "apps.icon.set")
        return app_reply(call);
    if (call.method == "assistant.threads.setStatus" && status_error_) return SlackAnswer::error(*status_error_);
    if (call.method == "apps.connections.open") return SlackAnswer::ok({{"url", socket_.url()}});
    if (call.method == "files.getUploadURLExternal") {
        std::string id = "F" + std::to_string(++files_);
        return SlackAnswer::ok({{"upload_url", base() + "/upload/" + id}, {"file_id", id}});
    }
    return SlackAnswer::ok();
}

// Called with the lock held.
SlackAnswer FakeSlack::app_reply(const SlackCall& call) {
    if (call.method == "tooling.tokens.rotate") {
        auto known = refresh_teams_.find(call.field("refresh_token"));
        if (known == refresh_teams_.end()) return SlackAnswer::error("invalid_refresh_token");
        std::string team = known->second;
        refresh_teams_.erase(known);
        std::string n = std::to_string(++issued_);
        std::string token = "xoxe.xoxp-" + team + "-" + n;
        std::string refresh = "xoxe-" + team + "-" + n;
        access_teams_[token] = team;
        refresh_teams_[refresh] = team;
        auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        return SlackAnswer::ok(
            {{"token", token}, {"refresh_token", refresh}, {"team_id", team}, {"exp", now.count() + 43200}});
    }
    if (call.method == "oauth.v2.access") {
        for (const auto& [id, app] : apps_)
            if (call.field("client_id") == "100." + id) {
                if (call.field("client_secret") != app.client_secret) return SlackAnswer::error("bad_client_secret");
                if (call.field("code").empty()) return SlackAnswer::error("invalid_code");
                return SlackAnswer::ok({{"access_token", "xoxb-" + app.team + "-" + id},
                                        {"token_type", "bot"},
                                        {"team", json::object{{"id", app.team}, {"name", "Workspace " + app.team}}}});
            }
        return SlackAnswer::error("invalid_client_id");
    }
    auto team = access_teams_.find(call.token);
    if (team == access_teams_.end()) return SlackAnswer::error("invalid_auth");
    if (call.method == "apps.manifest.create") {
        auto manifest = manifest_in(call.field("manifest"));
        if (!manifest) return invalid_manifest();
        std::string id = "A" + std::to_string(++issued_);
        apps_[id] = App{team->second, std::move(*manifest), "secret-" + id};
        return SlackAnswer::ok({{"app_id", id},
                                {"credentials", json::object{{"client_id", "100." + id},
                                                             {"client_secret", "secret-" + id},
                                                             {"verification_token", "v-" + id},
                                                             {"signing_secret", "s-" + id}}},
                                {"oauth_authorize_url", "https://slack.com/oauth/v2/authorize?client_id=100." + id}});
    }
    auto app = apps_.find(call.field("app_id"));
    if (app == apps_.end() || app->second.team != team->second) return SlackAnswer::error("app_not_found");
    if (call.method == "apps.manifest.export") return SlackAnswer::ok({{"manifest", app->second.manifest}});
    if (call.method == "apps.icon.set") {
        auto file =
            std::find_if(call.parts.begin(), call.parts.end(), [](const SlackPart& p) { return p.name == "file"; });
        return file == call.parts.end() ? SlackAnswer::error("invalid_arguments") : SlackAnswer::ok();
    }
    auto manifest = manifest_in(call.field("manifest"));
    if (!manifest) return invalid_manifest();
    if (call.method == "apps.manifest.validate") return SlackAnswer::ok();
    if (call.method == "apps.manifest.update") {
        bool changed = bot_scopes(app->second.manifest) != bot_scopes(*manifest);
        app->second.manifest = std::move(*manifest);
        return SlackAnswer::ok({{"app_id", app->first}, {"permissions_updated", changed}});
    }
    return SlackAnswer::error("unknown_method");
}

void FakeSlack::delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answer_delay_ = delay;
}

Answer FakeSlack::answer(const Request& req) {
    SlackCall call;
    std::string_view target = req.target();
    call.method = std::string(target.substr(target.starts_with('/') ? 1 : 0));
    call.token = bearer(req[http::field::authorization]);
    call.content_type = std::string(req[http::field::content_type]);
    if (call.content_type.starts_with("multipart/form-data")) {
        call.parts = multipart_parts(req.body(), header_parameter(call.content_type, "boundary"));
        for (const auto& p : call.parts)
            if (p.file_name.empty()) call.fields.emplace_back(p.name, p.body);
    } else {
        call.fields = form_fields(req.body());
    }
    call.body = req.body();
    call.at = std::chrono::steady_clock::now();
    SlackAnswer a;
    {
        std::lock_guard lock(mutex_);
        a = reply(call);
        a.delay = std::max(a.delay, answer_delay_);
        calls_.push_back(std::move(call));
        arrived_.notify_all();
    }
    Answer out{FakeHttp::json(a.status, std::move(a.body)), a.delay};
    if (a.hold) out.held = HeldBody{std::make_shared<const std::string>(out.response.body()), 0, std::move(a.hold)};
    if (a.retry_after) out.response.set(http::field::retry_after, *a.retry_after);
    return out;
}

}  // namespace orvane::fakes
