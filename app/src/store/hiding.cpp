// Hiding and showing threads, archiving and restoring sessions, and settling where a thread's entries
// belong afterwards: in the table while it is shown and some unarchived session follows it, else in
// its archive file.
#include "store/inner.hpp"

namespace orvane::store {

namespace {
// Only a person's showing is remembered as a showing.
std::optional<std::int64_t> shown_now(std::string_view by, std::int64_t now) {
    return by == "manual" ? std::optional<std::int64_t>(now) : std::nullopt;
}
}  // namespace

Status Store::Inner::settle_thread_archive(std::int64_t thread) {
    auto hidden = TRY(db.value<std::optional<std::int64_t>>("SELECT hidden_at FROM threads WHERE id = ?", thread));
    bool belongs_in_table = true;  // a missing thread: only an archive left behind could be restored
    if (hidden) {
        belongs_in_table = !*hidden && TRY(db.value<std::int64_t>(
                                           "SELECT 1 FROM thread_sessions ts JOIN sessions s ON s.key = ts.session "
                                           "WHERE ts.thread = ? AND s.archived_at IS NULL LIMIT 1",
                                           thread))
                                           .has_value();
    }
    bool archived = TRY(is_archived(thread));
    if (!belongs_in_table && !archived) return archive_thread(thread);
    if (belongs_in_table && archived) return restore_thread(thread);
    return {};
}

Status Store::Inner::hide_thread(std::int64_t thread, bool hidden, std::string_view by, Notices& out) {
    TRY(mark_thread_hidden(thread, hidden, by));
    TRY(settle_thread_archive(thread));
    out.emplace_back(Change::Thread{thread, {}});
    return {};
}

Status Store::Inner::mark_thread_hidden(std::int64_t thread, bool hidden, std::string_view by) {
    auto now = now_ms();
    if (hidden) {
        TRY(db.run("UPDATE threads SET hidden_at = ?, hidden_by = ? WHERE id = ?", now, by, thread));
    } else {
        TRY(db.run("UPDATE threads SET hidden_at = NULL, hidden_by = NULL, shown_at = COALESCE(?, shown_at) WHERE id = ?",
                   shown_now(by, now), thread));
    }
    return {};
}

Status Store::Inner::archive_session(std::string_view key, bool archived, std::string_view by, Notices& out) {
    auto threads = TRY(mark_session_archived(key, archived, by));
    for (auto thread : threads) {
        TRY(settle_thread_archive(thread));
        out.emplace_back(Change::Thread{thread, {}});
    }
    out.emplace_back(Change::Session{std::string(key)});
    return {};
}

Result<std::vector<std::int64_t>> Store::Inner::mark_session_archived(std::string_view key, bool archived,
                                                                      std::string_view by) {
    auto now = now_ms();
    const auto copy = transcript_copy_path(key);
    // A copy about to be written anew (archived again) is no longer one to delete.
    if (archived) std::erase_if(unneeded, [&](const auto& u) { return u.first == copy; });
    TRY(db.transaction([&]() -> Status {
        if (archived) {
            TRY(db.run("UPDATE sessions SET archived_at = ?, archived_by = ? WHERE key = ?", now, by, key));
            TRY(db.run("UPDATE threads SET hidden_at = ?, hidden_by = ? WHERE home = ?", now, by, key));
        } else {
            TRY(db.run("UPDATE sessions SET archived_at = NULL, archived_by = NULL, shown_at = COALESCE(?, shown_at) "
                       "WHERE key = ?",
                       shown_now(by, now), key));
            TRY(db.run("UPDATE threads SET hidden_at = ?, hidden_by = ? WHERE home = ?", sqlite::Null{}, sqlite::Null{},
                       key));
        }
        return {};
    }));
    // Every followed thread, not only the session's own chats.
    auto threads = TRY(db.all("SELECT ts.thread FROM thread_sessions ts JOIN threads t ON t.id = ts.thread "
                              "WHERE ts.session = ? ORDER BY ts.joined_at DESC, ts.rowid DESC",
                              sqlite::Db::column0<std::int64_t>, key));
    // However the session comes back (by hand, or revived by a new message), its transcript copy
    // goes: the live transcript is the one that counts from now on.
    if (!archived) mark_unneeded(copy);
    return threads;
}

Status Store::set_thread_hidden(std::int64_t thread, bool hidden, std::string_view by) {
    return locked([&](Inner& in, Notices& out) { return in.hide_thread(thread, hidden, by, out); });
}

Status Store::set_archived(std::string_view session, bool archived, std::string_view by) {
    return locked([&](Inner& in, Notices& out) { return in.archive_session(session, archived, by, out); });
}

// The marks announce nothing themselves: the settling that follows announces the threads, and the
// caller the session, in the order the whole operation announces them.
Status Store::mark_thread_hidden(std::int64_t thread, bool hidden, std::string_view by) {
    return locked([&](Inner& in, Notices&) { return in.mark_thread_hidden(thread, hidden, by); });
}

Result<std::vector<std::int64_t>> Store::mark_archived(std::string_view session, bool archived, std::string_view by) {
    return locked([&](Inner& in, Notices&) { return in.mark_session_archived(session, archived, by); });
}

Status Store::settle_threads(const std::vector<std::int64_t>& threads) {
    for (auto thread : threads)
        TRY(locked([&](Inner& in, Notices& out) -> Status {
            TRY(in.settle_thread_archive(thread));
            out.emplace_back(Change::Thread{thread, {}});
            return {};
        }));
    return {};
}

}  // namespace orvane::store
