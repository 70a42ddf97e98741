#include "config/file.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace orvane {

namespace {

// A shared kind written as its name, and read as a name or an object whose only key is the name.
template <class E>
struct KindName {
    std::string_view what;  // "enum RuntimeKind"

    Result<E> read(json::Reader& r) const {
        auto i = r.read_name(names<E>(), what);
        if (!i) return fail(std::move(i.error()));
        return static_cast<E>(*i);
    }
    void write(json::Writer& w, E e) const { w.string(name(e)); }
    boost::json::value value(E e) const { return boost::json::value(name(e)); }
};

constexpr KindName<RuntimeKind> runtime_kind{"enum RuntimeKind"};
constexpr KindName<ConnectMode> connect_mode{"enum ConnectMode"};
constexpr KindName<AccessKind> access_kind{"enum AccessKind"};

}  // namespace

Result<RuntimeKind> runtime_kind_from_json(json::Reader& r) { return runtime_kind.read(r); }
Result<ConnectMode> connect_mode_from_json(json::Reader& r) { return connect_mode.read(r); }
Result<AccessKind> access_kind_from_json(json::Reader& r) { return access_kind.read(r); }

}  // namespace orvane

namespace orvane::config {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr json::KeyOptions required{.required = true};
constexpr json::KeyOptions null_when_absent{.absent = json::Absent::null};

}  // namespace

// Each record's keys in file order. Members that are not optional but may be left out (a team's
// id, an owner's name) read null as an error.

constexpr auto json_record(std::type_identity<RawHttp>) {
    return json::record<RawHttp>("struct RawHttp", json::key("host", &RawHttp::host),
                                 json::key("port", &RawHttp::port));
}

constexpr auto json_record(std::type_identity<RawTelemetry>) {
    return json::record<RawTelemetry>("struct RawTelemetry", json::key("errors", &RawTelemetry::errors),
                                      json::key("traces", &RawTelemetry::traces));
}

constexpr auto json_record(std::type_identity<RawPlace>) {
    return json::record<RawPlace>("struct RawPlace", json::key("id", &RawPlace::id),
                                  json::key("name", &RawPlace::name));
}

constexpr auto json_record(std::type_identity<Owner>) {
    return json::record<Owner>("struct Owner", json::key("id", &Owner::id, required), json::key("name", &Owner::name));
}

constexpr auto json_record(std::type_identity<RawSlack>) {
    using S = RawSlack;
    return json::record<S>("struct RawSlack", json::key("appToken", &S::app_token),
                           json::key("botToken", &S::bot_token), json::key("appId", &S::app_id),
                           json::key("team", &S::team), json::key("botName", &S::bot_name),
                           json::key("botImage", &S::bot_image));
}

constexpr auto json_record(std::type_identity<RawBind>) {
    using B = RawBind;
    return json::record<B>("struct RawBind", json::key("runtime", &B::runtime, required, runtime_kind),
                           json::key("model", &B::model), json::key("effort", &B::effort),
                           json::key("profile", &B::profile));
}

constexpr auto json_record(std::type_identity<RawConnect>) {
    using C = RawConnect;
    return json::record<C>("struct RawConnect",
                           json::key("id", &C::id, required),
                           json::key("enabled", &C::enabled),
                           json::key("kind", &C::kind),
                           json::key("mode", &C::mode, {}, connect_mode),
                           json::key("requireMention", &C::require_mention),
                           json::key("slack", &C::slack),
                           json::key("createdBy", &C::created_by),
                           json::key("bind", &C::bind, required))
        .keeping(&C::other_keys);
}

constexpr auto json_record(std::type_identity<RawProfileAccess>) {
    using A = RawProfileAccess;
    return json::record<A>("struct RawProfileAccess", json::key("kind", &A::kind, required, access_kind),
                           json::key("key", &A::key));
}

constexpr auto json_record(std::type_identity<RawProfile>) {
    using P = RawProfile;
    return json::record<P>("struct RawProfile",
                           json::key("id", &P::id, required),
                           json::key("name", &P::name),
                           json::key("runtime", &P::runtime, {}, runtime_kind),
                           json::key("access", &P::access),
                           json::key("home", &P::home, required),
                           json::key("env", &P::env),
                           json::key("model", &P::model),
                           json::key("models", &P::models),
                           json::key("machine", &P::machine),
                           json::key("backgroundOnMessage", &P::background_on_message));
}

constexpr auto json_record(std::type_identity<ConfigTokenOwner>) {
    using O = ConfigTokenOwner;
    return json::record<O>("struct ConfigTokenOwner",
                           json::key("team", &O::team, required),
                           json::key("teamDomain", &O::team_domain, null_when_absent),
                           json::key("teamIcon", &O::team_icon, null_when_absent),
                           json::key("user", &O::user, required),
                           json::key("email", &O::email, null_when_absent),
                           json::key("image", &O::image, null_when_absent));
}

constexpr auto json_record(std::type_identity<ConfigToken>) {
    using T = ConfigToken;
    return json::record<T>("struct ConfigToken",
                           json::key("accessToken", &T::access_token, required),
                           json::key("refreshToken", &T::refresh_token, required),
                           json::key("expiresAt", &T::expires_at, required),
                           json::key("teamId", &T::team_id, required),
                           json::key("by", &T::by, required),
                           json::key("owner", &T::owner));
}

constexpr auto json_record(std::type_identity<SlackAppOauth>) {
    using O = SlackAppOauth;
    return json::record<O>("struct SlackAppOauth",
                           json::key("state", &O::state, required),
                           json::key("clientId", &O::client_id, required),
                           json::key("clientSecret", &O::client_secret, required),
                           json::key("redirectUri", &O::redirect_uri, required),
                           json::key("install", &O::install, required),
                           json::key("botToken", &O::bot_token),
                           json::key("installedTeam", &O::installed_team));
}

constexpr auto json_record(std::type_identity<SlackAppMade>) {
    using A = SlackAppMade;
    return json::record<A>("struct SlackAppMade",
                           json::key("appId", &A::app_id, required),
                           json::key("name", &A::name, required),
                           json::key("teamId", &A::team_id, required),
                           json::key("by", &A::by, required),
                           json::key("created", &A::created, required),
                           json::key("oauth", &A::oauth));
}

constexpr auto json_record(std::type_identity<RawConfig>) {
    using C = RawConfig;
    return json::record<C>("struct RawConfig",
                           json::key("agentHome", &C::agent_home),
                           json::key("http", &C::http),
                           json::key("connects", &C::connects),
                           json::key("slackConfigTokens", &C::slack_config_tokens),
                           json::key("slackApps", &C::slack_apps),
                           json::key("profiles", &C::profiles),
                           json::key("maxNudges", &C::max_nudges),
                           json::key("warmMinutes", &C::warm_minutes),
                           json::key("maxWarmClaude", &C::max_warm_claude),
                           json::key("autoArchiveDays", &C::auto_archive_days),
                           json::key("telemetry", &C::telemetry),
                           json::key("updateChannel", &C::update_channel),
                           json::key("autoUpdate", &C::auto_update))
        .keeping(&C::other_keys);
}

Result<RawConfig> parse_raw(std::string_view body) { return json::read_text<RawConfig>(body); }

Result<RawPlace> read_place(const bj::value& value) { return json::read_text<RawPlace>(json::write(value)); }

Result<RawConfig> read_raw(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return RawConfig{};
    auto body = files::read_file(path);
    // The file system's own text: whoever reads the configuration says which file it was.
    if (!body) return fail(body.error().chain().back());
    if (!utf8::valid(*body)) return fail("stream did not contain valid UTF-8");
    return parse_raw(*body);
}

std::string render(const RawConfig& c) {
    std::string out = json::write_text(c, true);
    out += '\n';
    return out;
}

bj::object Owner::serialize() const { return json::to_value(*this); }

void Owner::write(json::Writer& w) const { json::write(w, *this); }

bj::object ConfigTokenOwner::serialize() const { return json::to_value(*this); }

}  // namespace orvane::config
