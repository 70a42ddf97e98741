// Token usage: the model calls read from transcripts, their attribution to turns, people and threads,
// and the daily groups of the usage report.
#include "store/usage.hpp"

#include <limits>

#include "store/inner.hpp"

namespace orvane::store {

Result<std::map<std::string, UsageFile>> Store::usage_files() {
    return locked([&](Inner& in, Notices&) -> Result<std::map<std::string, UsageFile>> {
        auto rows = TRY(in.db.all("SELECT path, session, offset, model FROM usage_files",
                                  [](sqlite::Stmt& st) -> Result<std::pair<std::string, UsageFile>> {
                                      std::pair<std::string, UsageFile> p;
                                      TRY(sqlite::Row(st)
                                              .at(0, p.first)
                                              .at(1, p.second.session)
                                              .at(2, p.second.offset)
                                              .at(3, p.second.model)
                                              .status());
                                      return p;
                                  }));
        return std::map<std::string, UsageFile>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    });
}

Result<std::optional<std::int64_t>> Store::usage_since() {
    return locked(
        [&](Inner& in, Notices&) { return in.db.one_value<std::optional<std::int64_t>>("SELECT MIN(at) FROM usage"); });
}

Result<std::vector<UsageTurn>> Store::usage_turns(std::string_view session) {
    return locked([&](Inner& in, Notices&) -> Result<std::vector<UsageTurn>> {
        struct Owner {
            std::optional<std::string> creator;
            std::string profile;
        };
        auto owner = TRY(in.db.first("SELECT created_by, profile FROM sessions WHERE key = ?",
                                     [](sqlite::Stmt& st) -> Result<Owner> {
                                         Owner o;
                                         TRY(sqlite::Row(st).at(0, o.creator).at(1, o.profile).status());
                                         return o;
                                     },
                                     session))
                         .value_or(Owner{});
        auto home = TRY(in.db.value<std::int64_t>(
            "SELECT id FROM threads WHERE home = ?1 UNION ALL SELECT thread FROM (SELECT thread FROM thread_sessions "
            "WHERE session = ?1 ORDER BY joined_at LIMIT 1) LIMIT 1",
            session));
        struct Turn {
            std::string id, kind;
            std::int64_t started_at = 0;
            std::optional<std::string> profile, person;
            std::optional<std::int64_t> thread;
        };
        auto turns = TRY(in.db.all("SELECT id, kind, started_at, profile, person, thread FROM turns WHERE session_key = ? "
                                   "ORDER BY started_at, rowid",
                                   [](sqlite::Stmt& st) -> Result<Turn> {
                                       Turn t;
                                       TRY(sqlite::Row(st)
                                               .at(0, t.id)
                                               .at(1, t.kind)
                                               .at(2, t.started_at)
                                               .at(3, t.profile)
                                               .at(4, t.person)
                                               .at(5, t.thread)
                                               .status());
                                       return t;
                                   },
                                   session));
        if (turns.empty())
            return std::vector<UsageTurn>{
                {std::numeric_limits<std::int64_t>::min(), std::nullopt, home, owner.creator, owner.profile}};

        struct Heard {
            std::int64_t at = 0;
            std::string person;
            std::int64_t thread = 0;
        };
        std::vector<Heard> heard;
        bool someone_missing = std::any_of(turns.begin(), turns.end(), [](const Turn& t) { return !t.person; });
        if (someone_missing)
            heard = TRY(in.db.all(
                "SELECT d.delivered_at, CASE WHEN t.surface = ?2 THEN e.author ELSE 'slack:' || ts.connect || ':' || "
                "e.author END, e.thread\n"
                "                     FROM deliveries d JOIN entries e ON e.thread = d.thread AND e.n = d.n JOIN "
                "threads t ON t.id = d.thread\n"
                "                     JOIN thread_sessions ts ON ts.thread = d.thread AND ts.session = d.session\n"
                "                     WHERE d.session = ?1 AND d.delivered_at IS NOT NULL AND e.author_kind = 'person' "
                "ORDER BY d.delivered_at",
                [](sqlite::Stmt& st) -> Result<Heard> {
                    Heard h;
                    TRY(sqlite::Row(st).at(0, h.at).at(1, h.person).at(2, h.thread).status());
                    return h;
                },
                session, "tovik"));

        // One forward walk over turns and deliveries together.
        std::vector<UsageTurn> spans;
        std::size_t j = 0;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const Turn& t = turns[i];
            auto next = i + 1 < turns.size() ? turns[i + 1].started_at : std::numeric_limits<std::int64_t>::max();
            while (j < heard.size() && heard[j].at < t.started_at) ++j;
            const Heard* match = t.kind == "input" && j < heard.size() && heard[j].at < next ? &heard[j] : nullptr;
            const UsageTurn* prev = spans.empty() ? nullptr : &spans.back();
            UsageTurn span;
            span.from = t.started_at;
            span.turn = t.id;
            if (t.person)
                span.person = t.person;
            else if (match)
                span.person = match->person;
            else if (prev && prev->person)
                span.person = prev->person;
            else
                span.person = owner.creator;
            if (t.thread)
                span.thread = t.thread;
            else if (match)
                span.thread = match->thread;
            else if (prev && prev->thread)
                span.thread = prev->thread;
            else
                span.thread = home;
            span.profile = t.profile.value_or(owner.profile);
            spans.push_back(std::move(span));
        }
        return spans;
    });
}

Result<std::int64_t> Store::record_usage(std::string_view path, const UsageFile& file, std::string_view runtime,
                                         const std::vector<UsageRecord>& records) {
    return locked([&](Inner& in, Notices&) -> Result<std::int64_t> {
        // The records and the file's progress are stored together or not at all, so that a failure makes
        // the reader read the same part again.
        return in.db.transaction([&]() -> Result<std::int64_t> {
            std::int64_t fresh = 0;
            if (file.session) {
                for (const auto& r : records) {
                    if (!TRY(in.db.value<std::int64_t>("SELECT 1 FROM usage WHERE id = ?", r.id))) ++fresh;
                    // A call read again only raises its output count.
                    TRY(in.db.run(
                        "INSERT INTO usage (id, at, session, turn, thread, person, profile, runtime, model, subagent, "
                        "fast, input, cache_read, cache_write, cache_write_long, output)\n"
                        "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                        "?15, ?16)\n"
                        "                     ON CONFLICT (id) DO UPDATE SET output = MAX(output, excluded.output)",
                        r.id, r.at, *file.session, r.turn, r.thread, r.person, r.profile, runtime, r.model, r.subagent,
                        r.fast, r.tokens.input, r.tokens.cache_read, r.tokens.cache_write, r.tokens.cache_write_long,
                        r.tokens.output));
                }
            }
            TRY(in.db.run("INSERT INTO usage_files (path, session, offset, model) VALUES (?1, ?2, ?3, ?4)\n"
                          "                 ON CONFLICT (path) DO UPDATE SET session = excluded.session, offset = "
                          "excluded.offset, model = excluded.model",
                          path, file.session, file.offset, file.model));
            return fresh;
        });
    });
}

Result<std::vector<UsageGroup>> Store::usage_groups(std::int64_t from, std::int64_t to, std::int64_t offset_minutes) {
    auto groups = [&](sqlite::Db& db) {
        return db.all(
            "SELECT strftime('%Y-%m-%d', (at + ?3 * 60000) / 1000, 'unixepoch') AS day, session, thread, person, "
            "profile, runtime, model, fast,\n"
            "                   COUNT(*), SUM(input), SUM(cache_read), SUM(cache_write), SUM(cache_write_long), "
            "SUM(output)\n"
            "                 FROM usage WHERE at >= ?1 AND at < ?2\n"
            "                 GROUP BY day, session, thread, person, profile, runtime, model, fast",
            [](sqlite::Stmt& st) -> Result<UsageGroup> {
                UsageGroup g;
                TRY(sqlite::Row(st)
                        .at(0, g.day)
                        .at(1, g.session)
                        .at(2, g.thread)
                        .at(3, g.person)
                        .at(4, g.profile)
                        .at(5, g.runtime)
                        .at(6, g.model)
                        .at(7, g.fast)
                        .at(8, g.calls)
                        .at(9, g.tokens.input)
                        .at(10, g.tokens.cache_read)
                        .at(11, g.tokens.cache_write)
                        .at(12, g.tokens.cache_write_long)
                        .at(13, g.tokens.output)
                        .status());
                return g;
            },
            from, to, offset_minutes);
    };
    // A report over a long range takes seconds: on the reading connection it holds nobody up.
    return read_apart(groups);
}

Result<std::vector<std::pair<ThreadRow, std::optional<std::string>>>> Store::usage_threads(
    const std::vector<std::int64_t>& ids) {
    return locked([&](Inner& in, Notices&) -> Result<std::vector<std::pair<ThreadRow, std::optional<std::string>>>> {
        std::vector<std::pair<ThreadRow, std::optional<std::string>>> out;
        for (auto id : ids) {
            auto row = TRY(in.db.first("SELECT * FROM threads WHERE id = ?", read_thread, id));
            if (!row) continue;
            std::optional<std::string> text;
            if (!row->title && !row->auto_title) {
                auto first = in.first_person_text(id);
                if (first) text = std::move(*first);  // an unreadable text counts as none
            }
            out.emplace_back(std::move(*row), std::move(text));
        }
        return out;
    });
}

Result<std::vector<std::string>> Store::usage_active_sessions(std::int64_t since) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT DISTINCT session_key FROM turns WHERE ended_at IS NULL OR ended_at >= ?",
                         sqlite::Db::column0<std::string>, since);
    });
}

}  // namespace orvane::store
