#include "config.hpp"

#include <sys/stat.h>

#include <array>
#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "model.hpp"

namespace orvane {

namespace {

template <class E>
Result<E> kind_from_json(json::Reader& r, std::string_view what) {
    auto i = r.read_name(names<E>(), what);
    if (!i) return fail(std::move(i.error()));
    return static_cast<E>(*i);
}

}  // namespace

Result<RuntimeKind> runtime_kind_from_json(json::Reader& r) { return kind_from_json<RuntimeKind>(r, "enum RuntimeKind"); }
Result<ConnectMode> connect_mode_from_json(json::Reader& r) { return kind_from_json<ConnectMode>(r, "enum ConnectMode"); }
Result<AccessKind> access_kind_from_json(json::Reader& r) { return kind_from_json<AccessKind>(r, "enum AccessKind"); }

}  // namespace orvane

namespace orvane::config {

namespace fs = std::filesystem;
namespace bj = boost::json;
using json::Field;
using json::Reader;

// ---- reading

namespace {

using namespace json::read;

// An object of texts; a name given twice keeps the later value.
Result<profiles::Env> text_map(Reader& r) {
    profiles::Env out;
    if (auto s = r.begin_object(); !s) return fail(std::move(s.error()));
    for (;;) {
        auto more = r.next_member();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return out;
        std::string name(r.key());
        auto v = r.read_string();
        if (!v) return fail(std::move(v.error()));
        out.insert_or_assign(std::move(name), std::string(*v));
    }
}


// Unknown keys of the root and of a connect: kept in order, a repeated one keeps the later value
// at the first one's place.
Status keep_other(Reader& r, bj::object& other, std::string_view key) {
    std::string k(key);
    auto v = r.read_value();
    if (!v) return fail(std::move(v.error()));
    other[k] = std::move(*v);
    return {};
}

constexpr std::array<Field, 2> kHttpKeys{{{"host"}, {"port"}}};
Result<RawHttp> http(Reader& r) {
    return record<RawHttp>(r, "struct RawHttp", kHttpKeys, [&](RawHttp& h, std::size_t i) -> Status {
        if (i == 0) return opt(r, h.host, string);
        return opt(r, h.port, u16);
    });
}

constexpr std::array<Field, 2> kTelemetryKeys{{{"errors"}, {"traces"}}};
Result<RawTelemetry> telemetry(Reader& r) {
    return record<RawTelemetry>(r, "struct RawTelemetry", kTelemetryKeys, [&](RawTelemetry& t, std::size_t i) {
        return opt(r, i == 0 ? t.errors : t.traces, boolean);
    });
}

constexpr std::array<Field, 2> kPlaceKeys{{{"id"}, {"name"}}};
Result<RawPlace> place(Reader& r) {
    return record<RawPlace>(r, "struct RawPlace", kPlaceKeys, [&](RawPlace& p, std::size_t i) -> Status {
        if (i == 0) return into(r, p.id, string);  // may be left out, not null
        return opt(r, p.name, string);
    });
}

constexpr std::array<Field, 2> kOwnerKeys{{{"id", true}, {"name"}}};
Result<Owner> owner(Reader& r) {
    return record<Owner>(r, "struct Owner", kOwnerKeys, [&](Owner& o, std::size_t i) {
        return into(r, i == 0 ? o.id : o.name, string);  // name may be left out, not null
    });
}

constexpr std::array<Field, 6> kSlackKeys{
    {{"appToken"}, {"botToken"}, {"appId"}, {"team"}, {"botName"}, {"botImage"}}};
Result<RawSlack> slack(Reader& r) {
    return record<RawSlack>(r, "struct RawSlack", kSlackKeys, [&](RawSlack& s, std::size_t i) -> Status {
        switch (i) {
            case 0: return opt(r, s.app_token, string);
            case 1: return opt(r, s.bot_token, string);
            case 2: return opt(r, s.app_id, string);
            case 3: return opt(r, s.team, place);
            case 4: return opt(r, s.bot_name, string);
            default: return opt(r, s.bot_image, string);
        }
    });
}

constexpr std::array<Field, 4> kBindKeys{{{"runtime", true}, {"model"}, {"effort"}, {"profile"}}};
Result<RawBind> bind(Reader& r) {
    return record<RawBind>(r, "struct RawBind", kBindKeys, [&](RawBind& b, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, b.runtime, runtime_kind_from_json);
            case 1: return opt(r, b.model, string);
            case 2: return opt(r, b.effort, string);
            default: return opt(r, b.profile, string);
        }
    });
}

constexpr std::array<Field, 8> kConnectKeys{{{"id", true},
                                             {"enabled"},
                                             {"kind"},
                                             {"mode"},
                                             {"requireMention"},
                                             {"slack"},
                                             {"createdBy"},
                                             {"bind", true}}};
Result<RawConnect> connect(Reader& r) {
    RawConnect c;
    auto s = json::read_fields(
        r, "struct RawConnect", kConnectKeys,
        [&](std::size_t i) -> Status {
            switch (i) {
                case 0: return into(r, c.id, string);
                case 1: return opt(r, c.enabled, boolean);
                case 2: return opt(r, c.kind, string);
                case 3: return opt(r, c.mode, connect_mode_from_json);
                case 4: return opt(r, c.require_mention, boolean);
                case 5: return opt(r, c.slack, slack);
                case 6: return opt(r, c.created_by, owner);
                default: return into(r, c.bind, bind);
            }
        },
        [&](std::string_view key) { return keep_other(r, c.other_keys, key); });
    if (!s) return fail(std::move(s.error()));
    return c;
}

constexpr std::array<Field, 2> kAccessKeys{{{"kind", true}, {"key"}}};
Result<RawProfileAccess> access(Reader& r) {
    return record<RawProfileAccess>(r, "struct RawProfileAccess", kAccessKeys,
                                    [&](RawProfileAccess& a, std::size_t i) -> Status {
                                        if (i == 0) return into(r, a.kind, access_kind_from_json);
                                        return opt(r, a.key, string);
                                    });
}

constexpr std::array<Field, 10> kProfileKeys{{{"id", true},
                                              {"name"},
                                              {"runtime"},
                                              {"access"},
                                              {"home", true},
                                              {"env"},
                                              {"model"},
                                              {"models"},
                                              {"machine"},
                                              {"backgroundOnMessage"}}};
Result<RawProfile> profile(Reader& r) {
    return record<RawProfile>(r, "struct RawProfile", kProfileKeys, [&](RawProfile& p, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, p.id, string);
            case 1: return opt(r, p.name, string);
            case 2: return opt(r, p.runtime, runtime_kind_from_json);
            case 3: return opt(r, p.access, access);
            case 4: return into(r, p.home, string);
            case 5: return opt(r, p.env, text_map);
            case 6: return opt(r, p.model, string);
            case 7: return opt(r, p.models, list_of(string));
            case 8: return opt(r, p.machine, boolean);
            default: return opt(r, p.background_on_message, boolean);
        }
    });
}

constexpr std::array<Field, 6> kTokenOwnerKeys{
    {{"team", true}, {"teamDomain"}, {"teamIcon"}, {"user", true}, {"email"}, {"image"}}};
Result<ConfigTokenOwner> token_owner(Reader& r) {
    return record<ConfigTokenOwner>(r, "struct ConfigTokenOwner", kTokenOwnerKeys,
                                    [&](ConfigTokenOwner& o, std::size_t i) -> Status {
                                        switch (i) {
                                            case 0: return into(r, o.team, string);
                                            case 1: return opt(r, o.team_domain, string);
                                            case 2: return opt(r, o.team_icon, string);
                                            case 3: return into(r, o.user, string);
                                            case 4: return opt(r, o.email, string);
                                            default: return opt(r, o.image, string);
                                        }
                                    });
}

constexpr std::array<Field, 6> kTokenKeys{{{"accessToken", true},
                                           {"refreshToken", true},
                                           {"expiresAt", true},
                                           {"teamId", true},
                                           {"by", true},
                                           {"owner"}}};
Result<ConfigToken> token(Reader& r) {
    return record<ConfigToken>(r, "struct ConfigToken", kTokenKeys, [&](ConfigToken& t, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, t.access_token, string);
            case 1: return into(r, t.refresh_token, string);
            case 2: return into(r, t.expires_at, i64);
            case 3: return into(r, t.team_id, string);
            case 4: return into(r, t.by, string);
            default: return opt(r, t.owner, token_owner);
        }
    });
}

constexpr std::array<Field, 7> kOauthKeys{{{"state", true},
                                           {"clientId", true},
                                           {"clientSecret", true},
                                           {"redirectUri", true},
                                           {"install", true},
                                           {"botToken"},
                                           {"installedTeam"}}};
Result<SlackAppOauth> oauth(Reader& r) {
    return record<SlackAppOauth>(r, "struct SlackAppOauth", kOauthKeys, [&](SlackAppOauth& o, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, o.state, string);
            case 1: return into(r, o.client_id, string);
            case 2: return into(r, o.client_secret, string);
            case 3: return into(r, o.redirect_uri, string);
            case 4: return into(r, o.install, string);
            case 5: return opt(r, o.bot_token, string);
            default: return opt(r, o.installed_team, string);
        }
    });
}

constexpr std::array<Field, 6> kAppKeys{
    {{"appId", true}, {"name", true}, {"teamId", true}, {"by", true}, {"created", true}, {"oauth"}}};
Result<SlackAppMade> app(Reader& r) {
    return record<SlackAppMade>(r, "struct SlackAppMade", kAppKeys, [&](SlackAppMade& a, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, a.app_id, string);
            case 1: return into(r, a.name, string);
            case 2: return into(r, a.team_id, string);
            case 3: return into(r, a.by, string);
            case 4: return into(r, a.created, i64);
            default: return opt(r, a.oauth, oauth);
        }
    });
}

constexpr std::array<Field, 13> kRootKeys{{{"agentHome"},
                                           {"http"},
                                           {"connects"},
                                           {"slackConfigTokens"},
                                           {"slackApps"},
                                           {"profiles"},
                                           {"maxNudges"},
                                           {"warmMinutes"},
                                           {"maxWarmClaude"},
                                           {"autoArchiveDays"},
                                           {"telemetry"},
                                           {"updateChannel"},
                                           {"autoUpdate"}}};

}  // namespace

Result<RawConfig> parse_raw(std::string_view body) {
    Reader r(body);
    RawConfig c;
    auto s = json::read_fields(
        r, "struct RawConfig", kRootKeys,
        [&](std::size_t i) -> Status {
            switch (i) {
                case 0: return opt(r, c.agent_home, string);
                case 1: return opt(r, c.http, http);
                case 2: return opt(r, c.connects, list_of(connect));
                case 3: return opt(r, c.slack_config_tokens, list_of(token));
                case 4: return opt(r, c.slack_apps, list_of(app));
                case 5: return opt(r, c.profiles, list_of(profile));
                case 6: return opt(r, c.max_nudges, u32);
                case 7: return opt(r, c.warm_minutes, number);
                case 8: return opt(r, c.max_warm_claude, u32);
                case 9: return opt(r, c.auto_archive_days, number);
                case 10: return opt(r, c.telemetry, telemetry);
                case 11: return opt(r, c.update_channel, string);
                default: return opt(r, c.auto_update, boolean);
            }
        },
        [&](std::string_view key) { return keep_other(r, c.other_keys, key); });
    if (!s) return fail(std::move(s.error()));
    if (auto f = r.finish(); !f) return fail(std::move(f.error()));
    return c;
}

Result<RawConfig> read_raw(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return RawConfig{};
    auto body = files::read_file(path);
    // The file system's own text: whoever reads the configuration says which file it was.
    if (!body) return fail(body.error().chain().back());
    if (!utf8::valid(*body)) return fail("stream did not contain valid UTF-8");
    return parse_raw(*body);
}

// ---- writing

namespace {

void put(json::Writer& w, const std::string& s) { w.string(s); }
void put(json::Writer& w, bool b) { w.boolean(b); }
void put(json::Writer& w, std::uint16_t n) { w.integer(std::uint64_t{n}); }
void put(json::Writer& w, std::uint32_t n) { w.integer(std::uint64_t{n}); }
void put(json::Writer& w, std::int64_t n) { w.integer(n); }
void put(json::Writer& w, double d) { w.number(d); }
template <class E>
    requires std::is_enum_v<E>
void put(json::Writer& w, E e) {
    w.string(name(e));
}
void put(json::Writer& w, const profiles::Env& env) {
    w.begin_object();
    for (const auto& [k, v] : env) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
}
void put(json::Writer& w, const RawHttp& h);
void put(json::Writer& w, const RawTelemetry& t);
void put(json::Writer& w, const RawPlace& p);
void put(json::Writer& w, const Owner& o);
void put(json::Writer& w, const RawSlack& s);
void put(json::Writer& w, const RawBind& b);
void put(json::Writer& w, const RawConnect& c);
void put(json::Writer& w, const RawProfileAccess& a);
void put(json::Writer& w, const RawProfile& p);
void put(json::Writer& w, const ConfigTokenOwner& o);
void put(json::Writer& w, const ConfigToken& t);
void put(json::Writer& w, const SlackAppOauth& o);
void put(json::Writer& w, const SlackAppMade& a);

template <class T>
void put(json::Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& item : list) put(w, item);
    w.end_array();
}

template <class T>
void member(json::Writer& w, std::string_view key, const T& v) {
    w.key(key);
    put(w, v);
}
template <class T>
void member(json::Writer& w, std::string_view key, const std::optional<T>& v) {
    if (v) member(w, key, *v);
}
// Always written: null when absent.
void nullable(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) put(w, *v);
    else w.null();
}
void kept(json::Writer& w, const bj::object& other) {
    for (const auto& kv : other) {
        w.key(kv.key());
        w.value(kv.value());
    }
}

void put(json::Writer& w, const RawHttp& h) {
    w.begin_object();
    member(w, "host", h.host);
    member(w, "port", h.port);
    w.end_object();
}

void put(json::Writer& w, const RawTelemetry& t) {
    w.begin_object();
    member(w, "errors", t.errors);
    member(w, "traces", t.traces);
    w.end_object();
}

void put(json::Writer& w, const RawPlace& p) {
    w.begin_object();
    member(w, "id", p.id);
    member(w, "name", p.name);
    w.end_object();
}

void put(json::Writer& w, const Owner& o) {
    w.begin_object();
    member(w, "id", o.id);
    member(w, "name", o.name);
    w.end_object();
}

void put(json::Writer& w, const RawSlack& s) {
    w.begin_object();
    member(w, "appToken", s.app_token);
    member(w, "botToken", s.bot_token);
    member(w, "appId", s.app_id);
    member(w, "team", s.team);
    member(w, "botName", s.bot_name);
    member(w, "botImage", s.bot_image);
    w.end_object();
}

void put(json::Writer& w, const RawBind& b) {
    w.begin_object();
    member(w, "runtime", b.runtime);
    member(w, "model", b.model);
    member(w, "effort", b.effort);
    member(w, "profile", b.profile);
    w.end_object();
}

void put(json::Writer& w, const RawConnect& c) {
    w.begin_object();
    member(w, "id", c.id);
    member(w, "enabled", c.enabled);
    member(w, "kind", c.kind);
    member(w, "mode", c.mode);
    member(w, "requireMention", c.require_mention);
    member(w, "slack", c.slack);
    member(w, "createdBy", c.created_by);
    member(w, "bind", c.bind);
    kept(w, c.other_keys);
    w.end_object();
}

void put(json::Writer& w, const RawProfileAccess& a) {
    w.begin_object();
    member(w, "kind", a.kind);
    member(w, "key", a.key);
    w.end_object();
}

void put(json::Writer& w, const RawProfile& p) {
    w.begin_object();
    member(w, "id", p.id);
    member(w, "name", p.name);
    member(w, "runtime", p.runtime);
    member(w, "access", p.access);
    member(w, "home", p.home);
    member(w, "env", p.env);
    member(w, "model", p.model);
    member(w, "models", p.models);
    member(w, "machine", p.machine);
    member(w, "backgroundOnMessage", p.background_on_message);
    w.end_object();
}

void put(json::Writer& w, const ConfigTokenOwner& o) {
    w.begin_object();
    member(w, "team", o.team);
    nullable(w, "teamDomain", o.team_domain);
    nullable(w, "teamIcon", o.team_icon);
    member(w, "user", o.user);
    nullable(w, "email", o.email);
    nullable(w, "image", o.image);
    w.end_object();
}

void put(json::Writer& w, const ConfigToken& t) {
    w.begin_object();
    member(w, "accessToken", t.access_token);
    member(w, "refreshToken", t.refresh_token);
    member(w, "expiresAt", t.expires_at);
    member(w, "teamId", t.team_id);
    member(w, "by", t.by);
    member(w, "owner", t.owner);
    w.end_object();
}

void put(json::Writer& w, const SlackAppOauth& o) {
    w.begin_object();
    member(w, "state", o.state);
    member(w, "clientId", o.client_id);
    member(w, "clientSecret", o.client_secret);
    member(w, "redirectUri", o.redirect_uri);
    member(w, "install", o.install);
    member(w, "botToken", o.bot_token);
    member(w, "installedTeam", o.installed_team);
    w.end_object();
}

void put(json::Writer& w, const SlackAppMade& a) {
    w.begin_object();
    member(w, "appId", a.app_id);
    member(w, "name", a.name);
    member(w, "teamId", a.team_id);
    member(w, "by", a.by);
    member(w, "created", a.created);
    member(w, "oauth", a.oauth);
    w.end_object();
}

bj::value text_or_null(const std::optional<std::string>& s) {
    if (s) return bj::string(*s);
    return nullptr;
}

}  // namespace

std::string render(const RawConfig& c) {
    std::string out;
    json::Writer w(out, true);
    w.begin_object();
    member(w, "agentHome", c.agent_home);
    member(w, "http", c.http);
    member(w, "connects", c.connects);
    member(w, "slackConfigTokens", c.slack_config_tokens);
    member(w, "slackApps", c.slack_apps);
    member(w, "profiles", c.profiles);
    member(w, "maxNudges", c.max_nudges);
    member(w, "warmMinutes", c.warm_minutes);
    member(w, "maxWarmClaude", c.max_warm_claude);
    member(w, "autoArchiveDays", c.auto_archive_days);
    member(w, "telemetry", c.telemetry);
    member(w, "updateChannel", c.update_channel);
    member(w, "autoUpdate", c.auto_update);
    kept(w, c.other_keys);
    w.end_object();
    out += '\n';
    return out;
}

bj::object Owner::serialize() const { return bj::object{{"id", id}, {"name", name}}; }

bj::object ConfigTokenOwner::serialize() const {
    return bj::object{{"team", team},
                      {"teamDomain", text_or_null(team_domain)},
                      {"teamIcon", text_or_null(team_icon)},
                      {"user", user},
                      {"email", text_or_null(email)},
                      {"image", text_or_null(image)}};
}

// ---- the checked configuration

namespace {

constexpr std::array<std::string_view, 5> kClaudeEfforts{"low", "medium", "high", "xhigh", "max"};

std::string as_json_string(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// A double to unsigned milliseconds, saturating: negative and not-a-number give 0.
std::uint64_t saturate(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

fs::path under(const fs::path& data_dir, const std::string& p) {
    fs::path path(p);
    if (path.is_absolute()) return path;
    return data_dir / path;
}

Result<Profile> check_profile(const RawProfile& raw, const fs::path& data_dir) {
    if (!valid_id(raw.id)) return fail("profile id " + as_json_string(raw.id) + ": use lowercase letters, digits and dashes");
    if (raw.home.empty()) return fail("profile " + raw.id + ": home is required");
    AccessKind access = raw.access ? raw.access->kind : AccessKind::env;
    auto runtimes = profiles::runtimes_of(access, raw.runtime);
    if (runtimes.empty())
        return fail("profile " + raw.id + ": " + std::string(name(access)) + " needs a runtime (claude or codex)");
    std::string key = raw.access && raw.access->key ? std::string(text::trim(*raw.access->key)) : std::string();
    if (key.empty() && (access == AccessKind::opencode_go || access == AccessKind::anthropic_api))
        return fail("profile " + raw.id + ": access " + std::string(name(access)) + " needs a key");

    Profile p;
    p.id = raw.id;
    p.name = raw.name ? std::string(text::trim(*raw.name)) : std::string();
    if (p.name.empty()) p.name = raw.id;
    p.access = access;
    p.key = key;
    p.runtimes = runtimes;
    p.runtime = runtimes.front();
    p.home = under(data_dir, raw.home);
    p.model = non_empty(raw.model);
    if (raw.models) p.models = tidy_models(*raw.models);
    if (raw.env) p.own_env = *raw.env;
    std::optional<std::string_view> model;
    if (raw.model) model = *raw.model;
    for (RuntimeKind rt : runtimes) {
        auto env = profiles::access_env(rt, access, key, model);
        for (const auto& [k, v] : p.own_env) env.insert_or_assign(k, v);
        p.envs.emplace(std::string(name(rt)), std::move(env));
    }
    p.machine = raw.machine.value_or(false);
    p.background_on_message = raw.background_on_message.value_or(true);
    return p;
}

Result<Connect> check_connect(const RawConnect& raw) {
    if (!valid_id(raw.id)) return fail("connect id " + as_json_string(raw.id) + ": use lowercase letters, digits and dashes");
    std::string kind = raw.kind.value_or("slack");
    if (kind != "slack") return fail("connect " + raw.id + ": unknown kind " + kind);
    const auto& effort = raw.bind.effort;
    if (raw.bind.runtime == RuntimeKind::claude && effort && !effort->empty() &&
        std::find(kClaudeEfforts.begin(), kClaudeEfforts.end(), *effort) == kClaudeEfforts.end()) {
        std::string levels;
        for (auto l : kClaudeEfforts) {
            if (!levels.empty()) levels += ", ";
            levels += l;
        }
        return fail("connect " + raw.id + ": claude has no effort " + *effort + "; use " + levels);
    }

    Connect c;
    c.id = raw.id;
    c.kind = kind;
    if (raw.slack) {
        const auto& s = *raw.slack;
        c.app_token = s.app_token.value_or("");
        c.bot_token = s.bot_token.value_or("");
        c.app_id = non_empty(s.app_id);
        if (s.team && !s.team->id.empty()) c.team = ConnectTeam{s.team->id, s.team->name.value_or("")};
        c.bot_name = non_empty(s.bot_name);
        c.bot_image = non_empty(s.bot_image);
    }
    if (raw.created_by && !raw.created_by->id.empty()) c.created_by = raw.created_by;
    c.bind = ConnectBind{raw.bind.runtime, non_empty(raw.bind.model), non_empty(raw.bind.effort),
                         non_empty(raw.bind.profile)};
    c.enabled = raw.enabled.value_or(true);
    c.mode = raw.mode.value_or(ConnectMode::multi_session);
    c.require_mention = c.mode == ConnectMode::single_session ? raw.require_mention.value_or(true) : true;
    return c;
}

template <class T>
Status unique_ids(const std::vector<T>& items, std::string_view what) {
    std::set<std::string_view> seen;
    for (const auto& item : items)
        if (!seen.insert(item.id).second) return fail("duplicate " + std::string(what) + " id " + item.id);
    return {};
}

}  // namespace

std::vector<std::string> tidy_models(std::span<const std::string> names, std::size_t most) {
    // Repeats are found in a small open-addressed table of positions in `out`: no allocation
    // per name (profiles may list hundreds of models).
    std::vector<std::string> out;
    out.reserve(std::min(names.size(), most));
    const std::size_t mask = std::bit_ceil(std::max<std::size_t>(names.size() * 2, 8)) - 1;
    std::vector<std::uint32_t> slots(mask + 1, UINT32_MAX);
    std::vector<std::size_t> hashes;
    hashes.reserve(out.capacity());
    for (const auto& name : names) {
        if (out.size() == most) break;
        auto t = text::trim(name);
        if (t.empty()) continue;
        std::size_t h = std::hash<std::string_view>{}(t);
        std::size_t i = h & mask;
        while (slots[i] != UINT32_MAX && !(hashes[slots[i]] == h && out[slots[i]] == t)) i = (i + 1) & mask;
        if (slots[i] != UINT32_MAX) continue;
        slots[i] = static_cast<std::uint32_t>(out.size());
        hashes.push_back(h);
        out.emplace_back(t);
    }
    return out;
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
        if (!ok) return false;
    }
    return true;
}

std::optional<RuntimeKind> runtime_named(std::string_view n) { return named<RuntimeKind>(n); }

const std::string& Connect::name() const {
    if (bot_name && !bot_name->empty()) return *bot_name;
    return id;
}

profiles::Env Profile::env(RuntimeKind rt) const {
    auto it = envs.find(orvane::name(rt));
    if (it == envs.end()) return {};
    return it->second;
}

bool Profile::runs(std::string_view m) const {
    if (std::find(models.begin(), models.end(), m) != models.end()) return true;
    return std::any_of(models.begin(), models.end(), [&](const std::string& entry) { return model::same(entry, m); });
}

Result<Config> parse_config(const RawConfig& raw, const fs::path& data_dir) {
    Config c;
    c.data_dir = data_dir;
    if (raw.profiles) {
        c.profiles.reserve(raw.profiles->size());
        for (const auto& p : *raw.profiles) {
            auto checked = check_profile(p, data_dir);
            if (!checked) return fail(std::move(checked.error()));
            c.profiles.push_back(std::move(*checked));
        }
    }
    if (auto s = unique_ids(c.profiles, "profile"); !s) return fail(std::move(s.error()));
    if (raw.connects) {
        c.connects.reserve(raw.connects->size());
        for (const auto& rc : *raw.connects) {
            auto checked = check_connect(rc);
            if (!checked) return fail(std::move(checked.error()));
            c.connects.push_back(std::move(*checked));
        }
    }
    if (auto s = unique_ids(c.connects, "connect"); !s) return fail(std::move(s.error()));

    if (raw.slack_config_tokens)
        for (const auto& t : *raw.slack_config_tokens)
            if (!t.refresh_token.empty() && !t.team_id.empty() && !t.by.empty()) c.slack_config_tokens.push_back(t);
    if (raw.slack_apps)
        for (const auto& a : *raw.slack_apps)
            if (!a.app_id.empty() && !a.by.empty()) c.slack_apps.push_back(a);
    c.agent_home = under(data_dir, raw.agent_home.value_or("agent"));
    if (raw.http) {
        if (raw.http->host) c.http_host = *raw.http->host;
        if (raw.http->port) {
            c.http_port = *raw.http->port;
            c.http_port_given = true;
        }
    }
    c.warm_ms = saturate(raw.warm_minutes.value_or(30.0) * 60'000.0);
    double days = raw.auto_archive_days.value_or(1.0);
    c.auto_archive_ms = saturate((std::isnan(days) ? 0.0 : std::max(days, 0.0)) * 86'400'000.0);
    c.max_nudges = raw.max_nudges.value_or(2);
    c.max_warm_claude = raw.max_warm_claude.value_or(4);
    if (raw.telemetry) {
        c.error_reports = raw.telemetry->errors.value_or(false);
        c.traces = raw.telemetry->traces.value_or(false);
    }
    return c;
}

}  // namespace orvane::config
