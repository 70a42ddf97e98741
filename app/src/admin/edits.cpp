#include "admin/edits.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "admin/slack/slack.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "data_dir.hpp"
#include "profiles.hpp"

namespace orvane::admin::edits {

namespace bj = boost::json;
namespace fs = std::filesystem;
using config::RawConfig;
using config::RawProfile;

namespace {

constexpr std::size_t kMostModels = 200;

std::vector<RuntimeKind> runtimes(const RawProfile& p) {
    return profiles::runtimes_of(p.access ? p.access->kind : AccessKind::env, p.runtime);
}

bool has(const std::vector<RuntimeKind>& list, RuntimeKind r) {
    return std::find(list.begin(), list.end(), r) != list.end();
}

// A runtime that connects are bound to keeps at least one profile: the profile `id` may not be
// the last one that runs it.
Status last_profile_rule(const RawConfig& raw, RuntimeKind r, std::string_view id) {
    if (raw.profiles)
        for (const auto& p : *raw.profiles)
            if (p.id != id && has(runtimes(p), r)) return {};
    std::string names;
    if (raw.connects)
        for (const auto& c : *raw.connects) {
            if (c.bind.runtime != r) continue;
            if (!names.empty()) names += "、";
            bool named = c.slack && c.slack->bot_name && !c.slack->bot_name->empty();
            names += named ? *c.slack->bot_name : c.id;
        }
    if (names.empty()) return {};
    return fail("它是最后一个 " + std::string(name(r)) + " 的 Profile，" + names + " 还要用它运行");
}

bool valid_env_name(std::string_view n) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (n.empty() || !letter(n[0])) return false;
    return std::all_of(n.begin() + 1, n.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// A home that a remote member names must stay inside the data directory's homes/.
bool home_under_homes(std::string_view home) {
    fs::path p(home);
    if (p.is_absolute()) return false;
    std::size_t parts = 0;
    bool first_is_homes = false;
    for (const auto& part : p) {
        if (part == "..") return false;
        if (part.empty() || part == ".") continue;
        if (parts++ == 0) first_is_homes = part == "homes";
    }
    return first_is_homes && parts >= 2;
}

std::optional<std::string> trimmed_non_empty(std::string_view s) {
    auto t = text::trim(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

using json::lenient::string_at;

std::optional<std::vector<std::string>> models_of(const bj::value& v) {
    const auto* a = v.if_array();
    if (!a) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(a->size());
    for (const auto& e : *a) texts.push_back(e.is_string() ? std::string(e.get_string()) : json::write(e));
    auto out = config::tidy_models(texts, kMostModels);
    if (out.empty()) return std::nullopt;
    return out;
}

RawProfile new_profile(std::string id, std::string name, AccessKind access, std::optional<std::string> key) {
    RawProfile p;
    p.home = "homes/" + id;
    p.id = std::move(id);
    p.name = std::move(name);
    p.access = config::RawProfileAccess{access, std::move(key)};
    p.env = profiles::Env{};
    return p;
}

const RawProfile* find_profile(const RawConfig& raw, std::string_view id) {
    if (!raw.profiles) return nullptr;
    for (const auto& p : *raw.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

void append_profile(RawConfig& raw, RawProfile p) {
    if (!raw.profiles) raw.profiles.emplace();
    raw.profiles->push_back(std::move(p));
}

}  // namespace

Status put_profile(RawConfig& raw, std::string_view id, const bj::object& request) {
    const RawProfile* existing = find_profile(raw, id);
    if (!existing)
        if (auto s = config::new_id_length("profile", id); !s) return s;
    const bool machine = existing && existing->machine.value_or(false);

    RawProfile np;
    np.id = std::string(id);

    profiles::Env env = existing && existing->env ? *existing->env : profiles::Env{};
    if (auto it = request.find("env"); !machine && it != request.end() && it->value().is_object()) {
        for (const auto& kv : it->value().get_object()) {
            if (!valid_env_name(kv.key())) return fail("invalid environment variable name " + std::string(kv.key()));
            if (const auto* s = kv.value().if_string()) env.insert_or_assign(std::string(kv.key()), std::string(*s));
            else if (kv.value().is_null()) env.erase(std::string(kv.key()));
        }
    }
    np.env = std::move(env);

    const bj::object* access = nullptr;
    if (auto it = request.find("access"); !machine && it != request.end()) access = it->value().if_object();
    std::optional<AccessKind> kind;
    if (access)
        if (auto k = access->find("kind"); k != access->end()) kind = from_value<AccessKind>(k->value());
    if (!kind && existing && existing->access) kind = existing->access->kind;
    std::optional<std::string> key;
    if (auto k = access ? string_at(*access, "key") : std::nullopt) key = trimmed_non_empty(*k);
    if (!key && existing && existing->access && kind == existing->access->kind) key = existing->access->key;
    if (kind) np.access = config::RawProfileAccess{*kind, std::move(key)};

    if (auto name = machine ? std::nullopt : string_at(request, "name")) np.name = trimmed_non_empty(*name);
    else if (existing && existing->name && !existing->name->empty()) np.name = existing->name;

    if (auto it = request.find("model"); it != request.end()) {
        if (const auto* s = it->value().if_string()) np.model = trimmed_non_empty(*s);
    } else if (existing && existing->model && !existing->model->empty()) {
        np.model = existing->model;
    }

    if (auto it = request.find("models"); it != request.end()) np.models = models_of(it->value());
    else if (existing) np.models = existing->models;

    std::optional<RuntimeKind> runtime;
    if (auto it = request.find("runtime"); !machine && it != request.end()) runtime = from_value<RuntimeKind>(it->value());
    np.runtime = runtime ? runtime : existing ? existing->runtime : std::nullopt;

    std::optional<std::string> home;
    if (auto h = machine ? std::nullopt : string_at(request, "home")) home = trimmed_non_empty(*h);
    if (home && !(existing && *home == existing->home) && !home_under_homes(*home))
        return fail("home " + *home + " must be a relative path under homes/ without .. components");
    np.home = home ? *home : existing ? existing->home : "homes/" + np.id;

    // Only false is stored: true is what an absent key means.
    bool background = !(existing && existing->background_on_message == false);
    if (auto it = request.find("backgroundOnMessage"); it != request.end() && it->value().is_bool())
        background = it->value().get_bool();
    if (!background) np.background_on_message = false;
    if (machine) np.machine = true;

    if (existing) {
        auto kept = runtimes(np);
        for (RuntimeKind r : runtimes(*existing))
            if (!has(kept, r))
                if (auto s = last_profile_rule(raw, r, id); !s) return s;
        auto at = static_cast<std::size_t>(existing - raw.profiles->data());
        (*raw.profiles)[at] = std::move(np);
    } else {
        append_profile(raw, std::move(np));
    }
    return {};
}

Status delete_profile(RawConfig& raw, std::string_view id) {
    const RawProfile* found = find_profile(raw, id);
    if (!found) return fail("unknown profile " + std::string(id));
    for (RuntimeKind r : runtimes(*found))
        if (auto s = last_profile_rule(raw, r, id); !s) return s;
    std::erase_if(*raw.profiles, [&](const RawProfile& p) { return p.id == id; });
    return {};
}

Status delete_connect(RawConfig& raw, std::string_view id) {
    auto same = [&](const config::RawConnect& c) { return c.id == id; };
    if (!raw.connects || std::none_of(raw.connects->begin(), raw.connects->end(), same))
        return fail("unknown connect " + std::string(id));
    std::erase_if(*raw.connects, same);
    return {};
}

Result<std::string> random_hex(std::size_t n) {
    // getrandom(2) fills a request of up to 256 bytes whole once the source is ready.
    constexpr std::size_t kPiece = 256;
    std::string raw(n, '\0');
    for (std::size_t at = 0; at < n; at += kPiece)
        if (auto s = random::bytes(raw.data() + at, std::min(kPiece, n - at)); !s) return fail(std::move(s.error()));
    return text::hex(raw.data(), raw.size());
}

config::Profile bare_profile(std::string id, RuntimeKind runtime, AccessKind access, std::string key, fs::path home) {
    config::Profile p;
    p.name = id;
    p.id = std::move(id);
    p.access = access;
    p.key = std::move(key);
    p.runtimes = profiles::runtimes_of(access, runtime);
    p.runtime = runtime;
    p.home = std::move(home);
    return p;
}

std::set<std::string> taken_ids(const config::Config& config) {
    std::set<std::string> taken;
    for (const auto& p : config.profiles) taken.insert(p.id);
    std::error_code ec;
    fs::directory_iterator it(data_dir::Layout{config.data_dir}.homes(), ec);
    // Entries past an unreadable one are still names that are taken.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (utf8::valid(name)) taken.insert(std::move(name));
    }
    return taken;
}

std::string unique(std::string_view base, const std::set<std::string>& taken) {
    std::string id(base);
    if (!taken.contains(id)) return id;
    // The numbers taken after "base-", read from the set's run of such names rather than tried one
    // by one: the hundredth profile of a kind would try a hundred names. Only a number written as
    // `std::to_string` writes it can block one, and only one up to taken.size() + 1 matters.
    id += '-';
    const std::size_t most = taken.size() + 1;
    std::vector<bool> used(most + 1, false);
    for (auto it = taken.lower_bound(id); it != taken.end() && it->starts_with(id); ++it) {
        const std::string_view digits = std::string_view(*it).substr(id.size());
        if (digits.empty() || digits.size() > 20 || digits.front() == '0') continue;
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && n <= most) used[n] = true;
    }
    std::size_t n = 2;
    while (used[n]) ++n;
    return id + std::to_string(n);
}

Result<std::string> claim_home(const fs::path& homes, const fs::path& from, std::string_view base,
                               std::set<std::string> taken) {
    // Each name found made already is added to the taken ones: a few at most, from makers that
    // ran at the same moment.
    constexpr int kTries = 64;
    for (int i = 0; i < kTries; ++i) {
        std::string id = unique(base, taken);
        const fs::path home = homes / id;
        if (::mkdir(home.c_str(), 0700) != 0) {
            const int err = errno;
            if (err != EEXIST) return fail(Error::os(err, "making " + home.string()));
            taken.insert(std::move(id));
            continue;
        }
        // A directory onto the empty one made just now: rename replaces it in one step.
        std::error_code ec;
        fs::rename(from, home, ec);
        if (ec) {
            ::rmdir(home.c_str());
            return fail(Error::from(ec, "moving " + from.string() + " to " + home.string()));
        }
        return id;
    }
    return fail("no free name for a profile's home after " + std::to_string(kTries) + " tries");
}

std::string id_slug(std::string_view text, std::size_t limit) {
    std::string out;
    auto dash = [&] {
        if (!out.empty() && out.back() != '-') out += '-';
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
            else dash();
            ++i;
            continue;
        }
        // The only characters outside ASCII whose lower case holds an ASCII letter: the Kelvin
        // sign (k) and the capital I with a dot above (i and a combining dot).
        const auto rest = text.substr(i);
        if (rest.starts_with("\xE2\x84\xAA")) {
            out += 'k';
        } else if (rest.starts_with("\xC4\xB0")) {
            out += 'i';
            dash();
        } else {
            dash();
        }
        i += std::min(rest.size(), utf8::sequence_length(c));
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    out.erase(0, first);
    if (out.size() > limit) out.resize(limit);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

void add_login_profile(RawConfig& raw, std::string id, std::string name, RuntimeKind runtime) {
    auto p = new_profile(std::move(id), std::move(name), AccessKind::subscription, std::nullopt);
    p.runtime = runtime;
    append_profile(raw, std::move(p));
}

void add_machine_profile(RawConfig& raw, std::string id, std::string name, RuntimeKind runtime) {
    auto p = new_profile(std::move(id), std::move(name), AccessKind::subscription, std::nullopt);
    p.runtime = runtime;
    p.machine = true;
    append_profile(raw, std::move(p));
}

void add_key_profile(RawConfig& raw, std::string id, std::string name, AccessKind access, RuntimeKind runtime,
                     std::string key) {
    std::optional<std::string> k;
    if (!key.empty()) k = std::move(key);
    auto p = new_profile(std::move(id), std::move(name), access, std::move(k));
    if (access == AccessKind::env) p.runtime = runtime;
    append_profile(raw, std::move(p));
}

void drop_made_app(RawConfig& raw, std::string_view app_id) {
    if (!raw.slack_apps) raw.slack_apps.emplace();
    std::erase_if(*raw.slack_apps, [&](const config::SlackAppMade& a) { return a.app_id == app_id; });
}

void set_connect_app(RawConfig& raw, std::string_view connect_id, std::string_view app_id) {
    if (!raw.connects) return;
    for (auto& c : *raw.connects) {
        if (c.id != connect_id) continue;
        if (!c.slack) c.slack.emplace();
        c.slack->app_id = std::string(app_id);
    }
}

void add_made_app(RawConfig& raw, config::SlackAppMade app) {
    if (!raw.slack_apps) raw.slack_apps.emplace();
    raw.slack_apps->push_back(std::move(app));
}

void app_installed(RawConfig& raw, std::string_view state, std::string bot_token,
                   std::optional<std::string> installed_team) {
    if (!raw.slack_apps) return;
    for (auto& a : *raw.slack_apps) {
        if (!a.oauth || a.oauth->state != state) continue;
        a.oauth->bot_token = bot_token;
        a.oauth->installed_team = installed_team;
    }
}

void keep_slack_identities(RawConfig& raw, std::span<const SlackIdentity> identities) {
    if (!raw.connects) return;
    for (auto& c : *raw.connects) {
        auto it = std::find_if(identities.begin(), identities.end(),
                               [&](const SlackIdentity& i) { return i.connect_id == c.id; });
        if (it == identities.end()) continue;
        if (!c.slack) c.slack.emplace();
        c.slack->team = config::RawPlace{it->team_id, it->team_name};
        c.slack->bot_name = it->bot_name;
        c.slack->bot_image = it->bot_image;
    }
}

void put_config_token(RawConfig& raw, config::ConfigToken token) {
    raw.slack_config_tokens =
        slack::upsert_token(std::move(raw.slack_config_tokens).value_or(std::vector<config::ConfigToken>{}), std::move(token));
}

void remove_config_token(RawConfig& raw, std::string_view by, std::string_view team_id) {
    if (!raw.slack_config_tokens) raw.slack_config_tokens.emplace();
    std::erase_if(*raw.slack_config_tokens,
                  [&](const config::ConfigToken& t) { return t.by == by && t.team_id == team_id; });
}

}  // namespace orvane::admin::edits
