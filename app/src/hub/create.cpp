// Making sessions: their keys, tokens and directories, the profile each starts on, the effort
// levels offered, and the client keys that pair a client's provisional chat with the real one.
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "hub/hub.hpp"
#include "reasoning.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace {

constexpr mode_t kDirMode = 0777;

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The model-effort table of a profile's last check, when it has a non-empty one.
std::optional<reasoning::EffortTable> efforts_of(const pool::ProfileHealth& health) {
    if (!health.check || !health.check->is_object()) return std::nullopt;
    const auto* table = health.check->as_object().if_contains("modelEfforts");
    if (!table || !table->is_object() || table->as_object().empty()) return std::nullopt;
    reasoning::EffortTable out;
    for (const auto& [runtime, models] : table->as_object()) {
        if (!models.is_object()) continue;
        auto& into = out[std::string(runtime)];
        for (const auto& [model, levels] : models.as_object()) {
            if (!levels.is_array()) continue;
            auto& list = into[std::string(model)];
            for (const auto& l : levels.as_array())
                if (l.is_string()) list.emplace_back(l.as_string());
        }
    }
    return out;
}

}  // namespace

Status make_session_dirs(const config::Config& config, const std::filesystem::path& workspace) {
    if (auto s = files::create_dirs(workspace, kDirMode); !s) return s;
    return files::create_dirs(data_dir::Layout{config.data_dir}.repos(), kDirMode);
}

std::string session_key(std::string_view connect, std::string_view channel, std::string_view thread_ts) {
    return fmt::format("{}:{}:{}", connect, channel, thread_ts);
}

Result<std::string> new_single_session_key(std::string_view connect) {
    auto hex = random::hex(4);
    if (!hex) return hex;
    return fmt::format("{}:s-{}", connect, *hex);
}

Result<std::string> new_station_session_key() {
    auto hex = random::hex(5);
    if (!hex) return hex;
    return fmt::format("tovik:c-{}", *hex);
}

Result<std::string> new_session_token() { return random::token(24); }

std::filesystem::path session_workspace(const std::filesystem::path& data_dir, std::string_view connect,
                                        std::string_view key, const chat::ThreadRef* thread) {
    std::string name;
    if (thread) {
        name = thread->channel + "-" + thread->thread_ts;
        std::ranges::replace(name, '.', '-');
    } else {
        name = key;
        if (name.starts_with(connect) && name.size() > connect.size() && name[connect.size()] == ':')
            name.erase(0, connect.size() + 1);
    }
    return data_dir::Layout{data_dir}.sessions() / std::string(connect) / name / "workspace";
}

namespace {

// The row of a new session of the connect: its directories made, a new token and now for both
// times; the caller fills in the rest and inserts it.
Result<store::SessionRow> new_row(const config::Config& config, std::string key, std::string_view connect,
                                  const chat::ThreadRef* thread, store::SessionScope scope) {
    const auto workspace = session_workspace(config.data_dir, connect, key, thread);
    if (auto s = make_session_dirs(config, workspace); !s) return fail(std::move(s.error()));
    auto token = new_session_token();
    if (!token) return fail(std::move(token.error()));
    store::SessionRow row;
    row.key = std::move(key);
    row.connect = connect;
    row.scope = scope;
    row.workspace = utf8::lossy(workspace.native());
    row.token = std::move(*token);
    row.created_at = row.last_active_at = store::now_ms();
    return row;
}

}  // namespace

Result<store::SessionRow> new_station_row(const config::Config& config) {
    auto key = new_station_session_key();
    if (!key) return fail(std::move(key.error()));
    return new_row(config, std::move(*key), "tovik", nullptr, store::SessionScope::All);
}

Status Hub::create_session(const config::Config& config, std::string_view key, const config::Connect& connect,
                           bool single, const std::optional<chat::ThreadRef>& thread,
                           std::optional<std::string> title, std::optional<std::string> created_by) {
    const auto runtime = connect.bind.runtime;
    auto candidates = profiles_of(config, runtime);
    pool::ProfileRef chosen;
    bool pinned = false;
    if (connect.bind.profile) {
        for (const auto& p : candidates)
            if (p->id == *connect.bind.profile && (!connect.bind.model || p->runs(*connect.bind.model))) {
                chosen = p;
                pinned = true;
                break;
            }
    }
    if (!chosen) {
        std::optional<std::string_view> model;
        if (connect.bind.model) model = *connect.bind.model;
        auto picked = pick(candidates, model, false);
        if (!picked) return fail(std::move(picked.error()));
        chosen = std::move(*picked);
    }
    // Only a multi-session connect's session is bound to one thread and named after it.
    const chat::ThreadRef* bound = (!single && thread) ? &*thread : nullptr;
    auto made = new_row(config, std::string(key), connect.id, bound,
                        single ? store::SessionScope::All : store::SessionScope::Thread);
    if (!made) return fail(std::move(made.error()));
    auto& row = *made;
    row.title = std::move(title);
    row.created_by = std::move(created_by);
    row.runtime = std::string(name(runtime));
    row.profile = chosen->id;
    row.profile_pinned = pinned;
    row.model = connect.bind.model;
    row.effort = connect.bind.effort;
    if (auto s = store_->insert_session(row); !s) return s;
    log::info("session created", {{"session", row.key},
                                  {"connect", row.connect},
                                  {"scope", single ? "all" : "thread"},
                                  {"runtime", row.runtime},
                                  {"profile", row.profile}});
    return {};
}

Result<std::string> Hub::bind_single(std::string_view connect_id, std::optional<std::string> key,
                                     std::optional<std::string> title, std::optional<std::string> created_by) {
    auto config = config_();
    auto connect = connect_of(*config, connect_id);
    if (!connect) return fail(std::move(connect.error()));
    const auto& c = **connect;
    if (c.mode != ConnectMode::single_session) return fail(fmt::format("connect {} is not single-session", c.id));
    if (!key) {
        auto made = new_single_session_key(c.id);
        if (!made) return made;
        if (auto s = create_session(*config, *made, c, true, std::nullopt, trimmed(title), std::move(created_by)); !s)
            return fail(std::move(s.error()));
        if (auto s = store_->set_binding(c.id, *made); !s) return fail(std::move(s.error()));
        return made;
    }
    auto row = store_->get_session(*key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("unknown session {}", *key));
    if ((*row)->runtime != name(c.bind.runtime))
        return fail(fmt::format("session {} runs {}, the connect runs {}", *key, (*row)->runtime, name(c.bind.runtime)));
    if (auto s = store_->set_binding(c.id, *key); !s) return fail(std::move(s.error()));
    log::info("single-session connect rebound", {{"connect", c.id}, {"session", *key}});
    return *key;
}

Result<std::pair<std::string, store::ThreadRow>> Hub::new_session(NewSessionRequest request) {
    auto config = config_();
    const auto runtime = std::string(name(request.runtime));
    auto candidates = profiles_of(*config, request.runtime);
    if (candidates.empty()) return fail(fmt::format("no {} profile configured", runtime));
    const auto model = trimmed(request.model);
    pool::ProfileRef chosen;
    bool pinned = false;
    if (request.profile) {
        for (const auto& p : candidates)
            if (p->id == *request.profile) chosen = p;
        if (!chosen) return fail(fmt::format("no {} profile {}", runtime, *request.profile));
        if (model && !chosen->runs(*model)) return fail(fmt::format("「{}」没有启用 {}", chosen->name, *model));
        pinned = true;
    } else {
        std::optional<std::string_view> wanted;
        if (model) wanted = *model;
        auto picked = pick(candidates, wanted, true);
        if (!picked) return fail(std::move(picked.error()));
        chosen = std::move(*picked);
    }
    std::optional<std::string> effort;
    if (request.effort && !request.effort->empty()) {
        std::optional<std::string_view> m, p;
        if (model) m = *model;
        if (request.profile) p = *request.profile;
        auto levels = model_efforts(request.runtime, m, p);
        if (std::ranges::find(levels, *request.effort) == levels.end())
            return fail(fmt::format("effort must be one of {}", text::join(levels, ", ")));
        effort = request.effort;
    }
    auto made = new_station_row(*config);
    if (!made) return fail(std::move(made.error()));
    auto& row = *made;
    if (auto client = trimmed(request.client_key)) {
        const auto now = store::now_ms();
        std::string cut(utf8::first_chars(*client, 120));
        std::erase_if(client_keys_, [&](const auto& e) { return !client_key_counts(e.second.at, now); });
        client_keys_.insert_or_assign(row.key, ClientKey{std::move(cut), now});
    }
    row.title = trimmed(request.title);
    row.created_by = request.created_by;
    row.runtime = runtime;
    row.profile = chosen->id;
    row.profile_pinned = pinned;
    row.model = model ? model : chosen->model;
    row.effort = std::move(effort);
    if (auto s = store_->insert_session(row); !s) return fail(std::move(s.error()));
    log::info("session created", {{"session", row.key},
                                  {"connect", row.connect},
                                  {"runtime", row.runtime},
                                  {"profile", row.profile},
                                  {"model", row.model.value_or("")}});
    auto chat = open_chat(row.key, request.created_by.value_or(""), row.title);
    if (!chat) return fail(std::move(chat.error()));
    return std::make_pair(row.key, std::move(*chat));
}

std::vector<std::string> Hub::model_efforts(RuntimeKind runtime, std::optional<std::string_view> model,
                                            std::optional<std::string_view> profile) {
    auto config = config_();
    const auto runtime_name = name(runtime);
    std::optional<std::vector<std::string>> result;
    bool first = true;
    for (const auto& p : profiles_of(*config, runtime)) {
        if (profile && p->id != *profile) continue;
        if (model && !p->runs(*model)) continue;
        std::optional<std::string_view> m = model;
        if (!m && p->model) m = *p->model;
        auto table = efforts_of(health_of(p->id));
        auto levels = reasoning::available(runtime_name, m, table ? &*table : nullptr);
        if (first) {
            first = false;
            if (levels.empty()) break;
            result = std::move(levels);
            continue;
        }
        if (levels.empty()) break;
        std::erase_if(*result, [&](const std::string& l) { return std::ranges::find(levels, l) == levels.end(); });
    }
    if (!result) return reasoning::available(runtime_name, std::nullopt, nullptr);
    return *result;
}

std::optional<std::string> Hub::client_key(std::string_view key) {
    // The clock only for a key that has one: asked for thousands of sessions at once, most have
    // none, and reading the clock costs more than the lookup.
    auto found = client_keys_.find(key);
    if (found == client_keys_.end() || !client_key_counts(found->second.at, store::now_ms())) return std::nullopt;
    return found->second.key;
}

Status Hub::add_to_thread(std::int64_t thread, std::string_view key) {
    auto row = store_->get_thread(thread);
    if (!row) return fail(std::move(row.error()));
    if (!*row || (*row)->surface != "tovik") return fail(fmt::format("no orvane chat {}", thread));
    auto session = store_->get_session(key);
    if (!session) return fail(std::move(session.error()));
    if (!*session) return fail(fmt::format("unknown session {}", key));
    if (auto joined = store_->join_thread(thread, key, "tovik"); !joined) return fail(std::move(joined.error()));
    return {};
}

}  // namespace orvane::hub
