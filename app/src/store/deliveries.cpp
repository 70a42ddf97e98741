// Deliveries (which session is to hear which message, and whether it has) and read marks.
#include <boost/json/array.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "store/inner.hpp"

namespace orvane::store {

Result<bool> queue_delivery(sqlite::Db& db, std::int64_t thread, std::int64_t n, std::string_view session) {
    return TRY(db.run("INSERT OR IGNORE INTO deliveries (thread, n, session) VALUES (?, ?, ?)", thread, n, session)) != 0;
}

Result<std::vector<std::string>> Store::deliver(std::int64_t thread, std::int64_t n,
                                                const std::vector<std::string>& sessions) {
    return locked([&](Inner& in, Notices& out) -> Result<std::vector<std::string>> {
        // No transaction: rows queued before a failure stay queued, and their notices go out.
        std::vector<std::string> queued;
        const auto now = now_ms();
        for (const auto& session : sessions) {
            if (!TRY(queue_delivery(in.db, thread, n, session))) continue;
            TRY(mark_active(in.db, session, now));
            queued.push_back(session);
            out.emplace_back(Change::Session{session});
        }
        return queued;
    });
}

}  // namespace orvane::store

namespace orvane::store {

namespace {
Status mark(sqlite::Db& db, std::string_view sql, bool with_time, std::string_view session,
            const std::vector<Store::EntryRef>& messages) {
    for (const auto& [thread, n] : messages) {
        if (with_time)
            TRY(db.run(sql, now_ms(), thread, n, session));
        else
            TRY(db.run(sql, thread, n, session));
    }
    return {};
}
}  // namespace

Status Store::mark_delivered(std::string_view session, const std::vector<EntryRef>& messages) {
    if (messages.empty()) return {};
    return locked([&](Inner& in, Notices& out) -> Status {
        // A delivered row keeps the time it was first delivered.
        TRY(mark(in.db,
                 "UPDATE deliveries SET delivered_at = ? WHERE thread = ? AND n = ? AND session = ? AND delivered_at "
                 "IS NULL",
                 true, session, messages));
        out.emplace_back(Change::Session{std::string(session)});
        return {};
    });
}

Status Store::mark_undelivered(std::string_view session, const std::vector<EntryRef>& messages) {
    if (messages.empty()) return {};
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(mark(in.db, "UPDATE deliveries SET delivered_at = NULL WHERE thread = ? AND n = ? AND session = ?", false,
                 session, messages));
        out.emplace_back(Change::Session{std::string(session)});
        return {};
    });
}

Result<std::vector<PendingMessage>> Store::pending_messages(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        // A message not in the view (its thread archived) or of a thread the session left stays pending.
        return in.db.all(
            "SELECT m.*, t.surface, t.channel, t.thread_ts, ts.connect FROM deliveries d\n"
            "                 JOIN merged m ON m.thread = d.thread AND m.n = d.n JOIN threads t ON t.id = d.thread\n"
            "                 JOIN thread_sessions ts ON ts.thread = t.id AND ts.session = d.session\n"
            "                 WHERE d.session = ? AND d.delivered_at IS NULL ORDER BY d.rowid",
            [](sqlite::Stmt& st) -> Result<PendingMessage> {
                PendingMessage p{TRY(read_message(st)), {}, {}, {}, {}};
                TRY(sqlite::Row(st)
                        .get("surface", p.surface)
                        .get("channel", p.channel)
                        .get("thread_ts", p.thread_ts)
                        .get("connect", p.connect)
                        .status());
                return p;
            },
            session);
    });
}

Result<std::vector<std::string>> Store::sessions_with_pending() {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT DISTINCT session FROM deliveries WHERE delivered_at IS NULL",
                         sqlite::Db::column0<std::string>);
    });
}

Result<std::vector<std::int64_t>> Store::heard_threads(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT DISTINCT thread FROM deliveries WHERE session = ? AND delivered_at IS NOT NULL",
                         sqlite::Db::column0<std::int64_t>, session);
    });
}

namespace {
constexpr const char* read_mark_sql = "SELECT n FROM reads WHERE viewer = ? AND thread = ?";
}

Result<std::int64_t> Store::set_read(std::string_view viewer, std::int64_t thread, std::int64_t n) {
    return locked([&](Inner& in, Notices& out) -> Result<std::int64_t> {
        auto mark = TRY(raise_read(in.db, viewer, thread, n));
        out.emplace_back(Change::Read{std::string(viewer), thread, mark});
        return mark;
    });
}

Result<std::int64_t> raise_read(sqlite::Db& db, std::string_view viewer, std::int64_t thread, std::int64_t n) {
    TRY(db.run("INSERT INTO reads (viewer, thread, n, at) VALUES (?, ?, ?, ?)\n"
               "                 ON CONFLICT (viewer, thread) DO UPDATE SET n = MAX(n, excluded.n), at = "
               "excluded.at",
               viewer, thread, n, now_ms()));
    return TRY(db.value<std::int64_t>(read_mark_sql, viewer, thread)).value_or(0);
}

Result<std::vector<std::string>> own_names(sqlite::Db& db, std::string_view viewer,
                                           const std::optional<std::string>& surface) {
    std::vector<std::string> names{std::string(viewer)};
    // In the built-in chat a person's messages carry the viewer's own id; elsewhere their Slack ids.
    if (!surface || *surface != "tovik") {
        auto ids = TRY(db.all("SELECT slack_user FROM identities WHERE viewer = ? ORDER BY at",
                              sqlite::Db::column0<std::string>, viewer));
        names.insert(names.end(), ids.begin(), ids.end());
    }
    return names;
}

Result<std::int64_t> Store::Inner::count_unread(std::string_view viewer, std::int64_t thread, std::int64_t read_n) {
    auto row = TRY(db.first("SELECT * FROM threads WHERE id = ?", read_thread, thread));
    auto names = TRY(own_names(db, viewer, row ? std::optional<std::string>(row->surface) : std::nullopt));
    if (!TRY(is_archived(thread))) {
        boost::json::array list;
        for (const auto& name : names) list.emplace_back(name);
        return db.one_value<std::int64_t>("SELECT COUNT(*) FROM entries WHERE thread = ? AND n > ? AND kind = 'message'\n"
                                          "             AND NOT (author_kind = 'person' AND author IN (SELECT value "
                                          "FROM json_each(?)))",
                                          thread, read_n, json::write(list));
    }
    auto entries = TRY(archived_entries(thread));
    return ArchivedMessages(*entries).unread(read_n, names);
}

Result<std::int64_t> Store::unread_count(std::string_view viewer, std::int64_t thread) {
    return locked([&](Inner& in, Notices&) -> Result<std::int64_t> {
        auto read_n = TRY(in.db.value<std::int64_t>(read_mark_sql, viewer, thread)).value_or(0);
        return in.count_unread(viewer, thread, read_n);
    });
}

Result<std::optional<std::int64_t>> Store::last_read_at(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) {
        return in.db.one_value<std::optional<std::int64_t>>("SELECT MAX(at) FROM reads WHERE thread = ?", thread);
    });
}

}  // namespace orvane::store
