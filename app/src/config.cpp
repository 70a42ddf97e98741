#include "config.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "model.hpp"

namespace orvane::config {

namespace fs = std::filesystem;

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

Status new_id_length(std::string_view what, std::string_view id) {
    if (id.size() <= kLongestId) return {};
    return fail(std::string(what) + " id is longer than " + std::to_string(kLongestId) + " characters");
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
