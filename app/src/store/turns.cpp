// Agent turns: their rows from start to end, what the agent declared, and the later rewrites.
//
// "The latest turn" is the one written last (rowid), not the one with the latest start: the wall
// clock may step back between two turns, and the older turn must not then pass for the newer.
#include "store/inner.hpp"

namespace orvane::store {

Result<TurnSummary> read_turn(sqlite::Stmt& st) {
    TurnSummary t;
    std::optional<std::string> declared;
    std::optional<std::int64_t> about_thread, about_n;
    std::optional<std::string> about_ts;
    TRY(sqlite::Row(st)
            .get("kind", t.kind)
            .get("outcome", t.outcome)
            .get("declared", declared)
            .get("need", t.need)
            .get("about_thread", about_thread)
            .get("about_n", about_n)
            .get("about_ts", about_ts)
            .get("wait_seconds", t.wait_seconds)
            .get("wait_for", t.wait_for)
            .get("detail", t.detail)
            .get("started_at", t.started_at)
            .get("ended_at", t.ended_at)
            .status());
    if (declared) {
        t.declared = declared_legacy(*declared);
        t.ending = declared_current(*declared);
    }
    if (about_thread && about_n && about_ts) t.about = TurnAbout{*about_thread, *about_n, std::move(*about_ts)};
    return t;
}

namespace {
std::string fallback(const char* column) {
    return std::string("(SELECT ") + column + " FROM turns WHERE session_key = ?2 AND " + column +
           " IS NOT NULL ORDER BY rowid DESC LIMIT 1)";
}
}  // namespace

Status Store::start_turn_for(std::string_view id, std::string_view session, std::string_view kind,
                             const TurnFor& for_) {
    // Person and thread each fall back, on their own, to the latest earlier turn that has one.
    static const std::string sql = "INSERT INTO turns (id, session_key, kind, started_at, profile, person, thread) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, COALESCE(?6, " +
                                   fallback("person") + "), COALESCE(?7, " + fallback("thread") + "))";
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run(sql, id, session, kind, now_ms(), for_.profile, for_.person, for_.thread));
        out.emplace_back(Change::Session{std::string(session)});
        return {};
    });
}

Status Store::end_turn(std::string_view id, std::string_view outcome, const std::optional<std::string>& detail,
                       const std::optional<std::string>& declared, std::optional<std::int64_t> wait_seconds) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("UPDATE turns SET ended_at = ?, outcome = ?, detail = ?, declared = ?, wait_seconds = ? WHERE id = ?",
                      now_ms(), outcome, detail, declared, wait_seconds, id));
        auto session = TRY(in.db.value<std::string>("SELECT session_key FROM turns WHERE id = ?", id));
        if (session) out.emplace_back(Change::Session{std::move(*session)});
        return {};
    });
}

Result<std::int64_t> Store::end_open_turns(std::string_view session, std::string_view outcome,
                                           std::string_view detail) {
    return locked([&](Inner& in, Notices& out) -> Result<std::int64_t> {
        auto ended = TRY(in.db.run("UPDATE turns SET ended_at = ?, outcome = ?, detail = ? WHERE session_key = ? AND "
                                   "ended_at IS NULL",
                                   now_ms(), outcome, detail, session));
        if (ended > 0) out.emplace_back(Change::Session{std::string(session)});
        return static_cast<std::int64_t>(ended);
    });
}

Result<std::optional<TurnSummary>> Store::last_turn(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.first("SELECT * FROM turns WHERE session_key = ? ORDER BY rowid DESC LIMIT 1",
                           read_turn, session);
    });
}

Result<std::vector<std::pair<std::string, TurnSummary>>> Store::list_turns(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT * FROM turns WHERE session_key = ? ORDER BY rowid",
                         [](sqlite::Stmt& st) -> Result<std::pair<std::string, TurnSummary>> {
                             std::string id;
                             TRY(sqlite::Row(st).get("id", id).status());
                             return std::pair{std::move(id), TRY(read_turn(st))};
                         },
                         session);
    });
}

Result<bool> Store::has_turns(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.one_value<bool>("SELECT EXISTS (SELECT 1 FROM turns WHERE session_key = ?)", session);
    });
}

Status Store::set_need(std::string_view id, std::string_view need) {
    return locked([&](Inner& in, Notices&) -> Status {
        TRY(in.db.run("UPDATE turns SET need = ? WHERE id = ?", need, id));
        return {};
    });
}

Status Store::set_wait_for(std::string_view id, std::string_view wait_for) {
    return locked([&](Inner& in, Notices&) -> Status {
        TRY(in.db.run("UPDATE turns SET wait_for = ? WHERE id = ?", wait_for, id));
        return {};
    });
}

Status Store::set_about(std::string_view id, const std::optional<TurnAbout>& about) {
    return locked([&](Inner& in, Notices&) -> Status {
        std::optional<std::int64_t> thread, n;
        std::optional<std::string> ts;
        if (about) {
            thread = about->thread;
            n = about->seq;
            ts = about->ts;
        }
        TRY(in.db.run("UPDATE turns SET about_thread = ?, about_n = ?, about_ts = ? WHERE id = ?", thread, n, ts, id));
        return {};
    });
}

Result<bool> Store::stop_wait(std::string_view session) {
    return locked([&](Inner& in, Notices& out) -> Result<bool> {
        auto changed = TRY(in.db.run(
            "UPDATE turns SET outcome = 'aborted', declared = NULL, wait_seconds = NULL, detail = 'other: stopped "
            "while waiting'\n                 WHERE id = (SELECT id FROM turns WHERE session_key = ?1 ORDER BY "
            "rowid DESC LIMIT 1) AND declared = 'waiting' AND ended_at IS NOT NULL",
            session));
        if (changed == 0) return false;
        out.emplace_back(Change::Session{std::string(session)});
        return true;
    });
}

Result<std::int64_t> Store::told_notes(std::string_view session) {
    return locked([&](Inner& in, Notices&) -> Result<std::int64_t> {
        auto n = TRY(in.db.value<std::optional<std::int64_t>>("SELECT told_notes FROM sessions WHERE key = ?", session));
        return n && *n ? **n : 0;
    });
}

Status Store::set_told_notes(std::string_view session, std::int64_t count) {
    return locked([&](Inner& in, Notices&) -> Status {
        TRY(in.db.run("UPDATE sessions SET told_notes = ? WHERE key = ?", count, session));
        return {};
    });
}

}  // namespace orvane::store
