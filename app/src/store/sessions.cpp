// Agent sessions: their rows, updates, deletion with everything that refers to them, and statistics.
#include "base/json.hpp"
#include "store/inner.hpp"

namespace orvane::store {

Result<SessionRow> read_session(sqlite::Stmt& st) {
    SessionRow s;
    std::string scope;
    TRY(sqlite::Row(st)
            .get("key", s.key)
            .get("connect", s.connect)
            .get("scope", scope)
            .get("title", s.title)
            .get("created_by", s.created_by)
            .get("runtime", s.runtime)
            .get("profile", s.profile)
            .get("profile_pinned", s.profile_pinned)
            .get("model", s.model)
            .get("effort", s.effort)
            .get("runtime_session_id", s.runtime_session_id)
            .get("workspace", s.workspace)
            .get("cwd", s.cwd)
            .get("token", s.token)
            .get("running", s.running)
            .get("created_at", s.created_at)
            .get("last_active_at", s.last_active_at)
            .get("archived_at", s.archived_at)
            .get("archived_by", s.archived_by)
            .get("shown_at", s.shown_at)
            .status());
    s.scope = scope == "all" ? SessionScope::All : SessionScope::Thread;
    return s;
}

Status insert_session_row(sqlite::Db& db, const SessionRow& row) {
    TRY(db.run("INSERT INTO sessions (key, connect, scope, title, created_by, runtime, profile, profile_pinned, "
               "model, effort, workspace, cwd, runtime_session_id, token, created_at, last_active_at, "
               "told_notes)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               row.key, row.connect, row.scope == SessionScope::All ? "all" : "thread", row.title, row.created_by,
               row.runtime, row.profile, row.profile_pinned, row.model, row.effort, row.workspace, row.cwd,
               row.runtime_session_id, row.token, row.created_at, row.last_active_at, std::int64_t{8}));
    return {};
}

Status Store::insert_session(const SessionRow& row) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(insert_session_row(in.db, row));
        in.tokens.put(row.token, row.key);
        out.emplace_back(Change::Session{row.key});
        return {};
    });
}

Result<ThreadRow> Store::insert_session_with_chat(const SessionRow& row, const OwnChat& chat) {
    return locked([&](Inner& in, Notices& out) -> Result<ThreadRow> {
        ThreadRow thread;
        EntryRow note;
        bool joined = false;
        std::int64_t mark = 0;
        TRY(in.db.transaction([&]() -> Status {
            TRY(insert_session_row(in.db, row));
            thread = TRY(open_thread_row(in.db, "tovik", "TOVIK", chat.thread_ts, row.title, chat.created_by, row.key));
            joined = TRY(add_member(in.db, thread.id, row.key, "tovik"));
            note = message_entry(NewMessage(thread.id, chat.note_ts, AuthorKind::Tovik, "tovik", chat.note));
            TRY(in.insert_next(note));
            mark = TRY(raise_read(in.db, chat.created_by, thread.id, note.n));
            return {};
        }));
        // Only a committed session's token answers.
        in.tokens.put(row.token, row.key);
        out.emplace_back(Change::Session{row.key});
        if (joined) {
            out.emplace_back(Change::Session{row.key});
            out.emplace_back(Change::Thread{thread.id, {}});
        }
        out.emplace_back(Change::Thread{thread.id, {note}});
        out.emplace_back(Change::Read{chat.created_by, thread.id, mark});
        return thread;
    });
}

Result<std::optional<SessionRow>> Store::get_session(std::string_view key) {
    return locked(
        [&](Inner& in, Notices&) { return in.db.first("SELECT * FROM sessions WHERE key = ?", read_session, key); });
}

Result<std::optional<SessionRow>> Store::session_by_token(std::string_view token) {
    return locked(
        [&](Inner& in, Notices&) { return in.db.first("SELECT * FROM sessions WHERE token = ?", read_session, token); });
}

Result<std::optional<std::string>> Store::session_key_by_token(std::string_view token) {
    auto& tokens = in_->tokens;
    std::lock_guard lk(tokens.mu);
    auto it = tokens.keys.find(token);
    if (it == tokens.keys.end()) return std::nullopt;
    return it->second;
}

Result<std::vector<SessionRow>> Store::sessions_of(const std::vector<std::string>& keys) {
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) list += ',';
        json::append_string(list, keys[i]);
    }
    list += ']';
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT * FROM sessions WHERE key IN (SELECT value FROM json_each(?))", read_session, list);
    });
}

// The reads of every session row run apart from the store's lock: with thousands of sessions they
// take milliseconds, which every other operation would wait for.
Result<std::vector<SessionRow>> Store::list_sessions() {
    return read_apart(
        [](sqlite::Db& db) { return db.all("SELECT * FROM sessions ORDER BY last_active_at DESC", read_session); });
}

Result<std::vector<SessionKey>> Store::session_keys() {
    auto read = [](sqlite::Stmt& st) -> Result<SessionKey> {
        SessionKey k;
        TRY(sqlite::Row(st).get("key", k.key).get("connect", k.connect).status());
        return k;
    };
    return read_apart([&](sqlite::Db& db) { return db.all("SELECT key, connect FROM sessions", read); });
}

Status Store::update_session(std::string_view sql, const std::vector<sqlite::Value>& params, std::string_view key) {
    return locked([&](Inner& in, Notices& out) -> Status {
        auto st = TRY(in.db.cached(sql));
        TRY(st.bind_values(params));
        TRY(st.run());
        out.emplace_back(Change::Session{std::string(key)});
        return {};
    });
}

namespace {
sqlite::Value text_value(const std::optional<std::string>& s) {
    return s ? sqlite::Value(*s) : sqlite::Value(sqlite::Null{});
}
}  // namespace

Status Store::set_session_model(std::string_view key, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort) {
    return update_session("UPDATE sessions SET model = ?1, effort = ?2 WHERE key = ?3",
                          {text_value(model), text_value(effort), std::string(key)}, key);
}

Status Store::set_session_profile(std::string_view key, std::string_view profile, bool pinned) {
    return update_session("UPDATE sessions SET profile = ?1, profile_pinned = ?2 WHERE key = ?3",
                          {std::string(profile), std::int64_t{pinned ? 1 : 0}, std::string(key)}, key);
}

Status Store::set_title(std::string_view key, const std::optional<std::string>& title) {
    return update_session("UPDATE sessions SET title = ?1 WHERE key = ?2", {text_value(title), std::string(key)}, key);
}

Status mark_active(sqlite::Db& db, std::string_view key, std::int64_t at) {
    TRY(db.run("UPDATE sessions SET last_active_at = ? WHERE key = ?", at, key));
    return {};
}

Status Store::touch(std::string_view key) {
    return locked([&](Inner& in, Notices&) -> Status { return mark_active(in.db, key, now_ms()); });
}

Status Store::delete_session(std::string_view key) {
    return locked([&](Inner& in, Notices& out) -> Status {
        std::vector<std::int64_t> deleted, kept;
        TRY(in.db.transaction([&]() -> Status {
            auto threads = TRY(in.db.all("SELECT thread FROM thread_sessions WHERE session = ?",
                                         sqlite::Db::column0<std::int64_t>, key));
            for (const char* sql : {"DELETE FROM thread_sessions WHERE session = ?",
                                    "DELETE FROM deliveries WHERE session = ?",
                                    "DELETE FROM turns WHERE session_key = ?",
                                    "DELETE FROM bindings WHERE session_key = ?",
                                    "DELETE FROM job_notices WHERE job_id IN (SELECT id FROM jobs WHERE session_key = ?)",
                                    "DELETE FROM jobs WHERE session_key = ?",
                                    "DELETE FROM widget_states WHERE session = ?",
                                    "DELETE FROM pins WHERE session = ?",
                                    "DELETE FROM sessions WHERE key = ?"})
                TRY(in.db.run(sql, key));
            for (auto thread : threads) {
                if (TRY(in.db.value<std::int64_t>("SELECT 1 FROM thread_sessions WHERE thread = ? LIMIT 1", thread))) {
                    kept.push_back(thread);
                    continue;
                }
                for (const char* sql : {"DELETE FROM deliveries WHERE thread = ?", "DELETE FROM entries WHERE thread = ?",
                                        "DELETE FROM reads WHERE thread = ?", "DELETE FROM items WHERE thread = ?",
                                        "DELETE FROM dismissed WHERE thread = ?",
                                        "DELETE FROM closed_cards WHERE thread = ?",
                                        "DELETE FROM kept_chats WHERE thread = ?", "DELETE FROM threads WHERE id = ?"})
                    TRY(in.db.run(sql, thread));
                deleted.push_back(thread);
            }
            return {};
        }));
        {
            std::lock_guard lk(in.tokens.mu);
            std::erase_if(in.tokens.keys, [&](const auto& t) { return t.second == key; });
        }
        for (auto thread : deleted) {
            in.drop_cached(thread);
            in.mark_unneeded(in.thread_archive_path(thread));
        }
        out.emplace_back(Change::SessionRemoved{std::string(key)});
        for (auto thread : deleted) out.emplace_back(Change::ThreadRemoved{thread});
        for (auto thread : kept) out.emplace_back(Change::Thread{thread, {}});
        return {};
    });
}

Result<std::vector<SessionStats>> Store::session_stats(const std::optional<std::string>& key) {
    // One session's is a few seeks, read under the lock; every session's apart from it.
    auto stats = [&](sqlite::Db& db) -> Result<std::vector<SessionStats>> {
        // The last turn's columns, as read_turn reads them.
        constexpr std::string_view last_columns =
            " l.kind, l.outcome, l.declared, l.wait_seconds, l.wait_for, l.need, l.about_thread, l.about_n,"
            " l.about_ts, l.detail, l.started_at, l.ended_at";
        auto read = [](sqlite::Stmt& st) -> Result<SessionStats> {
            SessionStats s;
            std::optional<std::int64_t> started;
            TRY(sqlite::Row(st)
                    .get("key", s.key)
                    .get("turns", s.turns)
                    .get("pending", s.pending)
                    .get("first_text", s.first_text)
                    .get("started_at", started)
                    .status());
            if (started) s.last = TRY(read_turn(st));
            return s;
        };
        if (key) {
            // One session: its own rows, found through the indexes.
            static const std::string sql =
                "SELECT s.key,"
                " (SELECT COUNT(*) FROM turns t WHERE t.session_key = s.key) AS turns,"
                " (SELECT COUNT(*) FROM deliveries d WHERE d.session = s.key AND d.delivered_at IS NULL) AS pending,"
                " (SELECT substr(m.text, 1, 300) FROM deliveries d JOIN merged m ON m.thread = d.thread AND m.n = d.n"
                " WHERE d.session = s.key ORDER BY d.rowid LIMIT 1) AS first_text," +
                std::string(last_columns) +
                " FROM sessions s"
                " LEFT JOIN turns l ON l.id = (SELECT id FROM turns t2 WHERE t2.session_key = s.key"
                " ORDER BY t2.rowid DESC LIMIT 1)"
                " WHERE s.key = ?";
            return db.all(sql, read, *key);
        }
        // Every session: each count and each first and last row grouped once over its whole table,
        // rather than looked up again for every session, with the same answers as above. The
        // first delivery by rowid is normally a message's, whose text is then read alone; when
        // it is not (its thread's entries were archived), the session's deliveries are searched.
        static const std::string first_text =
            "SELECT substr(m.text, 1, 300) FROM deliveries d JOIN merged m ON m.thread = d.thread AND m.n = d.n";
        static const std::string sql =
            "SELECT s.key, COALESCE(tc.turns, 0) AS turns, COALESCE(pc.pending, 0) AS pending,"
            " CASE WHEN EXISTS (SELECT 1 FROM deliveries d JOIN entries e ON e.thread = d.thread AND e.n = d.n"
            " AND e.kind = 'message' WHERE d.rowid = fd.first)"
            " THEN (" + first_text + " WHERE d.rowid = fd.first)"
            " ELSE (" + first_text + " WHERE d.session = s.key ORDER BY d.rowid LIMIT 1) END AS first_text," +
            std::string(last_columns) +
            " FROM sessions s"
            " LEFT JOIN (SELECT session_key, COUNT(*) AS turns, MAX(rowid) AS last FROM turns GROUP BY session_key) tc"
            " ON tc.session_key = s.key"
            " LEFT JOIN turns l ON l.rowid = tc.last"
            " LEFT JOIN (SELECT session, COUNT(*) AS pending FROM deliveries WHERE delivered_at IS NULL GROUP BY session)"
            " pc ON pc.session = s.key"
            " LEFT JOIN (SELECT session, MIN(rowid) AS first FROM deliveries GROUP BY session) fd ON fd.session = s.key";
        return db.all(sql, read);
    };
    if (key) return locked([&](Inner& in, Notices&) { return stats(in.db); });
    return read_apart(stats);
}

}  // namespace orvane::store
