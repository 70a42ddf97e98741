// Small per-connect, per-viewer and per-session state: bindings, claimed Slack identities, pins,
// widget states, dismissed cards and kept chats.
#include "store/inner.hpp"

namespace orvane::store {

namespace {
constexpr const char* binding_sql = "SELECT session_key FROM bindings WHERE connect = ?";
}

Result<std::optional<std::string>> Store::binding(std::string_view connect) {
    return locked([&](Inner& in, Notices&) { return in.db.value<std::string>(binding_sql, connect); });
}

Status Store::set_binding(std::string_view connect, const std::optional<std::string>& session) {
    return locked([&](Inner& in, Notices& out) -> Status {
        auto previous = TRY(in.db.value<std::string>(binding_sql, connect));
        if (session)
            TRY(in.db.run("INSERT OR REPLACE INTO bindings (connect, session_key) VALUES (?, ?)", connect, *session));
        else
            TRY(in.db.run("DELETE FROM bindings WHERE connect = ?", connect));
        // The session the connect left and the one it now talks to, each once, in byte order.
        std::set<std::string> touched;
        if (previous) touched.insert(*previous);
        if (session) touched.insert(*session);
        for (const auto& key : touched) out.emplace_back(Change::Session{key});
        return {};
    });
}

Result<std::map<std::string, std::string>> Store::list_bindings() {
    return locked([&](Inner& in, Notices&) -> Result<std::map<std::string, std::string>> {
        auto rows = TRY(in.db.all("SELECT connect, session_key FROM bindings",
                                  sqlite::Db::columns01<std::string, std::string>));
        return std::map<std::string, std::string>(rows.begin(), rows.end());
    });
}

Result<std::vector<std::string>> Store::slack_identities(std::string_view viewer) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT slack_user FROM identities WHERE viewer = ? ORDER BY at", sqlite::Db::column0<std::string>,
                         viewer);
    });
}

Status Store::set_slack_identity(std::string_view viewer, std::string_view slack_user, bool claim) {
    return locked([&](Inner& in, Notices& out) -> Status {
        if (claim)
            TRY(in.db.run("INSERT OR IGNORE INTO identities (viewer, slack_user, at) VALUES (?, ?, ?)", viewer,
                          slack_user, now_ms()));
        else
            TRY(in.db.run("DELETE FROM identities WHERE viewer = ? AND slack_user = ?", viewer, slack_user));
        out.emplace_back(Change::Identities{std::string(viewer)});
        return {};
    });
}

Result<std::map<std::string, std::int64_t>> Store::pins(std::string_view viewer) {
    return locked([&](Inner& in, Notices&) -> Result<std::map<std::string, std::int64_t>> {
        auto rows = TRY(in.db.all("SELECT session, at FROM pins WHERE viewer = ?",
                                  sqlite::Db::columns01<std::string, std::int64_t>,
                                  viewer));
        return std::map<std::string, std::int64_t>(rows.begin(), rows.end());
    });
}

Status Store::set_pin(std::string_view viewer, std::string_view session, bool pin) {
    return locked([&](Inner& in, Notices& out) -> Status {
        if (pin)
            TRY(in.db.run("INSERT OR IGNORE INTO pins (viewer, session, at) VALUES (?, ?, ?)", viewer, session, now_ms()));
        else
            TRY(in.db.run("DELETE FROM pins WHERE viewer = ? AND session = ?", viewer, session));
        out.emplace_back(Change::Pins{std::string(viewer)});
        return {};
    });
}

Result<std::set<std::string>> Store::pinned_sessions() {
    return locked([&](Inner& in, Notices&) -> Result<std::set<std::string>> {
        auto rows = TRY(in.db.all("SELECT DISTINCT session FROM pins", sqlite::Db::column0<std::string>));
        return std::set<std::string>(rows.begin(), rows.end());
    });
}

Result<std::optional<std::string>> Store::widget_state(std::string_view session, std::string_view path) {
    return locked([&](Inner& in, Notices&) {
        return in.db.value<std::string>("SELECT state FROM widget_states WHERE session = ? AND path = ?", session, path);
    });
}

Status Store::put_widget_state(std::string_view session, std::string_view path, std::string_view state,
                               const std::optional<std::string>& model) {
    return locked([&](Inner& in, Notices&) -> Status {
        // The agent stays told of a model that did not change (two absent models are the same).
        TRY(in.db.run("INSERT INTO widget_states (session, path, state, model, updated_at) VALUES (?, ?, ?, ?, ?)\n"
                      "                 ON CONFLICT (session, path) DO UPDATE SET state = excluded.state, model = "
                      "excluded.model, updated_at = excluded.updated_at,\n"
                      "                   told_at = CASE WHEN widget_states.model IS excluded.model THEN "
                      "widget_states.told_at END",
                      session, path, state, model, now_ms()));
        return {};
    });
}

Result<std::vector<WidgetModel>> Store::untold_widget_models(std::string_view session) {
    return locked([&](Inner& in, Notices&) -> Result<std::vector<WidgetModel>> {
        auto untold = TRY(in.db.all("SELECT path, model FROM widget_states WHERE session = ? AND model IS NOT NULL AND "
                                    "told_at IS NULL ORDER BY updated_at, rowid",
                                    sqlite::Db::columns01<std::string, std::string>,
                                    session));
        std::vector<WidgetModel> out;
        for (auto& [path, model] : untold) {
            struct Carrier {
                std::string channel, thread_ts;
                std::optional<std::string> name;
            };
            auto carrier = TRY(in.db.first(
                "SELECT t.channel, t.thread_ts, json_extract(a.value, '$.name') FROM merged m\n"
                "                 JOIN threads t ON t.id = m.thread JOIN thread_sessions ts ON ts.thread = t.id AND "
                "ts.session = ?1, json_each(m.attachments) a\n"
                "                 WHERE m.attachments IS NOT NULL AND json_extract(a.value, '$.path') = ?2 ORDER BY "
                "m.created_at DESC LIMIT 1",
                [](sqlite::Stmt& st) -> Result<Carrier> {
                    Carrier c;
                    // A name that is not text counts as none.
                    if (!st.is_null(2)) {
                        std::string name;
                        if (st.read(2, name)) c.name = std::move(name);
                    }
                    TRY(sqlite::Row(st).at(0, c.channel).at(1, c.thread_ts).status());
                    return c;
                },
                session, path));
            WidgetModel w;
            auto cut = path.find_last_of("/\\");
            w.label = cut == std::string::npos ? path : path.substr(cut + 1);
            if (carrier) {
                if (carrier->name && !carrier->name->empty()) w.label = *carrier->name;
                w.thread = std::pair{carrier->channel, carrier->thread_ts};
            }
            w.path = std::move(path);
            w.model = std::move(model);
            out.push_back(std::move(w));
        }
        return out;
    });
}

Status Store::mark_widget_models_told(std::string_view session,
                                      const std::vector<std::pair<std::string, std::string>>& told) {
    return locked([&](Inner& in, Notices&) -> Status {
        // A model changed since it was told stays untold.
        for (const auto& [path, model] : told)
            TRY(in.db.run("UPDATE widget_states SET told_at = ? WHERE session = ? AND path = ? AND model = ?", now_ms(),
                          session, path, model));
        return {};
    });
}

Status Store::dismiss(std::string_view viewer, std::int64_t thread, std::int64_t n) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("INSERT OR IGNORE INTO dismissed (viewer, thread, n, at) VALUES (?, ?, ?, ?)", viewer, thread, n,
                      now_ms()));
        out.emplace_back(Change::ViewerRows{std::string(viewer)});
        return {};
    });
}

Result<std::set<Store::EntryRef>> Store::dismissed(std::string_view viewer) {
    return locked([&](Inner& in, Notices&) -> Result<std::set<EntryRef>> {
        auto rows = TRY(in.db.all("SELECT thread, n FROM dismissed WHERE viewer = ?",
                                  [](sqlite::Stmt& st) -> Result<EntryRef> {
                                      EntryRef r;
                                      TRY(sqlite::Row(st).at(0, r.first).at(1, r.second).status());
                                      return r;
                                  },
                                  viewer));
        return std::set<EntryRef>(rows.begin(), rows.end());
    });
}

Status Store::keep_chat(std::string_view viewer, std::int64_t thread) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("INSERT OR IGNORE INTO kept_chats (viewer, thread) VALUES (?, ?)", viewer, thread));
        out.emplace_back(Change::ViewerRows{std::string(viewer)});
        return {};
    });
}

Result<std::set<std::int64_t>> Store::kept_chats(const std::optional<std::string>& viewer) {
    return locked([&](Inner& in, Notices&) -> Result<std::set<std::int64_t>> {
        auto rows = TRY(in.db.all("SELECT DISTINCT thread FROM kept_chats WHERE ?1 IS NULL OR viewer = ?1",
                                  sqlite::Db::column0<std::int64_t>, viewer));
        return std::set<std::int64_t>(rows.begin(), rows.end());
    });
}

}  // namespace orvane::store
