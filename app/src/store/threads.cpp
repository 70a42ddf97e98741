// Chat threads and the sessions that follow them.
#include "store/inner.hpp"

namespace orvane::store {

Result<ThreadRow> read_thread(sqlite::Stmt& st) {
    ThreadRow t;
    TRY(sqlite::Row(st)
            .get("id", t.id)
            .get("surface", t.surface)
            .get("channel", t.channel)
            .get("thread_ts", t.thread_ts)
            .get("title", t.title)
            .get("auto_title", t.auto_title)
            .get("created_by", t.created_by)
            .get("created_at", t.created_at)
            .get("home", t.home)
            .get("hidden_at", t.hidden_at)
            .get("hidden_by", t.hidden_by)
            .get("shown_at", t.shown_at)
            .status());
    return t;
}

Result<ThreadWithConnect> read_thread_with_connect(sqlite::Stmt& st) {
    ThreadWithConnect t{TRY(read_thread(st)), {}};
    TRY(sqlite::Row(st).get("connect", t.connect).status());
    return t;
}

Result<Membership> read_membership(sqlite::Stmt& st) {
    Membership m;
    TRY(sqlite::Row(st)
            .get("thread", m.thread)
            .get("session", m.session)
            .get("connect", m.connect)
            .get("joined_at", m.joined_at)
            .status());
    return m;
}

Result<ThreadRow> read_thread_at(sqlite::Stmt& st, int first) {
    ThreadRow t;
    TRY(sqlite::Row(st)
            .at(first, t.id)
            .at(first + 1, t.surface)
            .at(first + 2, t.channel)
            .at(first + 3, t.thread_ts)
            .at(first + 4, t.title)
            .at(first + 5, t.auto_title)
            .at(first + 6, t.created_by)
            .at(first + 7, t.created_at)
            .at(first + 8, t.home)
            .at(first + 9, t.hidden_at)
            .at(first + 10, t.hidden_by)
            .at(first + 11, t.shown_at)
            .status());
    return t;
}

Result<Membership> read_membership_at(sqlite::Stmt& st, int first) {
    Membership m;
    TRY(sqlite::Row(st)
            .at(first, m.thread)
            .at(first + 1, m.session)
            .at(first + 2, m.connect)
            .at(first + 3, m.joined_at)
            .status());
    return m;
}

namespace {
constexpr const char* thread_at_sql = "SELECT * FROM threads WHERE surface = ? AND channel = ? AND thread_ts = ?";
constexpr const char* session_threads_sql =
    "SELECT t.*, ts.connect FROM thread_sessions ts JOIN threads t ON t.id = ts.thread WHERE ts.session = ? "
    "ORDER BY ts.joined_at DESC, ts.rowid DESC";
}  // namespace

Result<std::optional<ThreadRow>> Store::thread_at(std::string_view surface, std::string_view channel,
                                                  std::string_view thread_ts) {
    return locked(
        [&](Inner& in, Notices&) { return in.db.first(thread_at_sql, read_thread, surface, channel, thread_ts); });
}

Result<std::optional<ThreadRow>> Store::get_thread(std::int64_t id) {
    return locked([&](Inner& in, Notices&) { return in.db.first("SELECT * FROM threads WHERE id = ?", read_thread, id); });
}

Result<std::optional<ThreadRow>> Store::home_chat(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.first("SELECT * FROM threads WHERE home = ? ORDER BY id LIMIT 1", read_thread, session);
    });
}

Result<std::optional<ThreadWithConnect>> Store::session_thread(std::string_view session, std::string_view channel,
                                                               std::string_view thread_ts) {
    return locked([&](Inner& in, Notices&) {
        return in.db.first(
            "SELECT t.*, ts.connect FROM thread_sessions ts JOIN threads t ON t.id = ts.thread WHERE ts.session = ? "
            "AND t.channel = ? AND t.thread_ts = ?",
            read_thread_with_connect, session, channel, thread_ts);
    });
}

Result<std::optional<ThreadWithConnect>> Store::latest_thread(std::string_view session) {
    return locked([&](Inner& in, Notices&) -> Result<std::optional<ThreadWithConnect>> {
        // The thread of the delivery made last, not of the latest message.
        auto heard = TRY(in.db.first("SELECT t.*, ts.connect FROM deliveries d JOIN threads t ON t.id = d.thread\n"
                                     "                     JOIN thread_sessions ts ON ts.thread = t.id AND ts.session "
                                     "= d.session\n"
                                     "                     WHERE d.session = ? ORDER BY d.rowid DESC LIMIT 1",
                                     read_thread_with_connect, session));
        if (heard) return heard;
        return in.db.first(session_threads_sql, read_thread_with_connect, session);
    });
}

Result<std::vector<ThreadRow>> Store::threads_at(std::string_view channel, std::string_view thread_ts) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT * FROM threads WHERE channel = ? AND thread_ts = ? ORDER BY id", read_thread, channel,
                         thread_ts);
    });
}

Result<std::vector<ThreadWithConnect>> Store::session_threads(std::string_view session) {
    return locked([&](Inner& in, Notices&) { return in.db.all(session_threads_sql, read_thread_with_connect, session); });
}

Result<std::vector<Membership>> Store::thread_sessions(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT * FROM thread_sessions WHERE thread = ? ORDER BY joined_at, rowid", read_membership,
                         thread);
    });
}

Result<std::int64_t> Store::count_threads() {
    return locked([&](Inner& in, Notices&) { return in.db.one_value<std::int64_t>("SELECT COUNT(*) FROM threads"); });
}

Result<std::vector<ThreadRow>> Store::chats_of_their_own() {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT * FROM threads WHERE surface = ? AND home IS NULL AND hidden_at IS NULL", read_thread,
                         "tovik");
    });
}

Result<ThreadRow> open_thread_row(sqlite::Db& db, std::string_view surface, std::string_view channel,
                                  std::string_view thread_ts, const std::optional<std::string>& title,
                                  const std::optional<std::string>& created_by,
                                  const std::optional<std::string>& home) {
    // Looked up first: every inbound message opens its thread, and an ignored insert into this
    // AUTOINCREMENT table still writes a page of the sequence table, so each would commit a page
    // to the log. The unique address makes a racing second insert a no-op; both callers read the
    // same row.
    if (auto found = TRY(db.first(thread_at_sql, read_thread, surface, channel, thread_ts))) return std::move(*found);
    TRY(db.run("INSERT OR IGNORE INTO threads (surface, channel, thread_ts, title, created_by, created_at, "
               "home) VALUES (?, ?, ?, ?, ?, ?, ?)",
               surface, channel, thread_ts, title, created_by, now_ms(), home));
    auto row = TRY(db.first(thread_at_sql, read_thread, surface, channel, thread_ts));
    if (!row)
        return fail("thread " + std::string(surface) + " " + std::string(channel) + "/" + std::string(thread_ts) +
                    " not made");
    return std::move(*row);
}

Result<ThreadRow> Store::open_thread_of(std::string_view surface, std::string_view channel, std::string_view thread_ts,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& created_by,
                                        const std::optional<std::string>& home) {
    return locked([&](Inner& in, Notices&) {
        return open_thread_row(in.db, surface, channel, thread_ts, title, created_by, home);
    });
}

Result<ThreadRow> Store::open_thread(std::string_view surface, std::string_view channel, std::string_view thread_ts,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& created_by) {
    return open_thread_of(surface, channel, thread_ts, title, created_by, std::nullopt);
}

Result<bool> add_member(sqlite::Db& db, std::int64_t thread, std::string_view session, std::string_view connect) {
    return TRY(db.run("INSERT OR IGNORE INTO thread_sessions (thread, session, connect, joined_at) VALUES (?, ?, ?, ?)",
                      thread, session, connect, now_ms())) == 1;
}

Result<bool> Store::join_thread(std::int64_t thread, std::string_view session, std::string_view connect) {
    return locked([&](Inner& in, Notices& out) -> Result<bool> {
        if (!TRY(add_member(in.db, thread, session, connect))) return false;
        out.emplace_back(Change::Session{std::string(session)});
        out.emplace_back(Change::Thread{thread, {}});
        return true;
    });
}

Status Store::set_thread_title(std::int64_t thread, const std::optional<std::string>& title) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("UPDATE threads SET title = ?1 WHERE id = ?2", title, thread));
        out.emplace_back(Change::Thread{thread, {}});
        return {};
    });
}

}  // namespace orvane::store
