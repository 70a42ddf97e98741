// Background jobs started by agents, and the notices they send.
#include "store/inner.hpp"

#include <algorithm>

namespace orvane::store {

namespace {

// Reads the row into `j`, whose strings keep their buffers: a visit of many rows reads them all
// into one row without allocating.
Status read_job_into(sqlite::Stmt& st, JobRow& j) {
    return sqlite::Row(st)
            .get("id", j.id)
            .get("session_key", j.session)
            .get("name", j.name)
            .get("command", j.command)
            .get("cwd", j.cwd)
            .get("port", j.port)
            .get("token", j.token)
            .get("state", j.state)
            .get("pgid", j.pgid)
            .get("exit_code", j.exit_code)
            .get("started_at", j.started_at)
            .get("ended_at", j.ended_at)
            .get("restarts", j.restarts)
            .get("log", j.log)
            .get("watch", j.watch)
            .status();
}

Result<JobRow> read_job(sqlite::Stmt& st) {
    JobRow j;
    TRY(read_job_into(st, j));
    return j;
}

constexpr std::string_view kListJobs =
    "SELECT * FROM jobs WHERE ?1 IS NULL OR session_key = ?1 ORDER BY started_at DESC";

// Announces the job and its session when the job exists.
Status announce_job(sqlite::Db& db, std::string_view id, Notices& out) {
    auto session = TRY(db.value<std::string>("SELECT session_key FROM jobs WHERE id = ?", id));
    if (!session) return {};
    out.emplace_back(Change::Session{std::move(*session)});
    out.emplace_back(Change::Job{std::string(id)});
    return {};
}

}  // namespace

Status Store::insert_job(const JobRow& job) {
    return locked([&](Inner& in, Notices& out) -> Status {
        TRY(in.db.run("INSERT INTO jobs (id, session_key, name, command, cwd, port, token, state, pgid, exit_code, "
                      "started_at, ended_at, restarts, log, watch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      job.id, job.session, job.name, job.command, job.cwd, job.port, job.token, job.state, job.pgid,
                      job.exit_code, job.started_at, job.ended_at, job.restarts, job.log, job.watch));
        out.emplace_back(Change::Session{job.session});
        out.emplace_back(Change::Job{job.id});
        return {};
    });
}

Result<std::optional<JobRow>> Store::get_job(std::string_view id) {
    return locked([&](Inner& in, Notices&) { return in.db.first("SELECT * FROM jobs WHERE id = ?", read_job, id); });
}

Result<std::optional<JobRow>> Store::job_by_token(std::string_view token) {
    return locked([&](Inner& in, Notices&) { return in.db.first("SELECT * FROM jobs WHERE token = ?", read_job, token); });
}

Result<std::vector<JobRow>> Store::list_jobs(const std::optional<std::string>& session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all(kListJobs, read_job, session);
    });
}

Status Store::each_job(const std::optional<std::string>& session, const std::function<void(const JobRow&)>& visit) {
    // What the visitor throws (it builds an answer: memory may run out) is the caller's failure,
    // not the connection's: it passes on after the lock, and the store stays open.
    std::exception_ptr thrown;
    auto done = locked([&](Inner& in, Notices&) -> Status {
        auto st = TRY(in.db.cached(kListJobs));
        TRY(st.bind_all(session));
        JobRow row;
        while (TRY(st.step())) {
            TRY(read_job_into(st, row));
            try {
                visit(row);
            } catch (...) {
                thrown = std::current_exception();
                return {};
            }
        }
        return {};
    });
    if (thrown) std::rethrow_exception(thrown);
    return done;
}

Result<std::int64_t> Store::running_jobs(std::string_view session) {
    return locked([&](Inner& in, Notices&) {
        return in.db.one_value<std::int64_t>("SELECT COUNT(*) FROM jobs WHERE session_key = ? AND state = 'running'",
                                             session);
    });
}

Result<std::int64_t> Store::running_jobs_labelled(std::string_view prefix) {
    // Compared as text, not with LIKE: a label's own "%" or "_" matches only itself.
    return locked([&](Inner& in, Notices&) {
        return in.db.one_value<std::int64_t>(
            "SELECT COUNT(*) FROM jobs WHERE state = 'running' AND substr(session_key, 1, length(?1)) = ?1", prefix);
    });
}

Status Store::update_job(std::string_view sql, const std::vector<sqlite::Value>& params, std::string_view id) {
    return locked([&](Inner& in, Notices& out) -> Status {
        auto st = TRY(in.db.cached(sql));
        TRY(st.bind_values(params));
        TRY(st.run());
        return announce_job(in.db, id, out);
    });
}

Status Store::job_ended(std::string_view id, std::string_view state, std::optional<std::int64_t> exit_code) {
    std::vector<sqlite::Value> params{std::string(state), sqlite::Null{}, now_ms(), std::string(id)};
    if (exit_code) params[1].emplace<std::int64_t>(*exit_code);
    return update_job("UPDATE jobs SET state = ?1, exit_code = ?2, ended_at = ?3, pgid = NULL WHERE id = ?4", params, id);
}

Result<std::vector<std::pair<std::string, std::string>>> Store::clear_ended_jobs(std::string_view session) {
    return locked([&](Inner& in, Notices& out) -> Result<std::vector<std::pair<std::string, std::string>>> {
        // An exited service (a job with a port) is kept: it may be started again.
        auto cleared = TRY(in.db.transaction([&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            auto ended = TRY(in.db.all("SELECT id, log FROM jobs WHERE session_key = ? AND (state IN ('stopped', "
                                       "'failed') OR (state = 'exited' AND port IS NULL))",
                                       sqlite::Db::columns01<std::string, std::string>,
                                       session));
            for (const auto& [id, log] : ended) {
                TRY(in.db.run("DELETE FROM job_notices WHERE job_id = ?", id));
                TRY(in.db.run("DELETE FROM jobs WHERE id = ?", id));
            }
            return ended;
        }));
        if (!cleared.empty()) {
            out.emplace_back(Change::Session{std::string(session)});
            for (const auto& [id, log] : cleared) out.emplace_back(Change::JobRemoved{id, std::string(session)});
        }
        return cleared;
    });
}

namespace {

Status insert_notice(sqlite::Db& db, std::string_view id, std::string_view text) {
    TRY(db.run("INSERT INTO job_notices (job_id, at, text) VALUES (?, ?, ?)", id, now_ms(), text));
    return {};
}

// The newest 50 stay; within one millisecond the later written is the newer.
Status keep_newest_notices(sqlite::Db& db, std::string_view id) {
    TRY(db.run("DELETE FROM job_notices WHERE job_id = ?1 AND rowid NOT IN (SELECT rowid FROM job_notices "
               "WHERE job_id = ?1 ORDER BY at DESC, rowid DESC LIMIT ?2)",
               id, std::int64_t{50}));
    return {};
}

}  // namespace

Status Store::add_job_notice(std::string_view id, std::string_view text) {
    return locked([&](Inner& in, Notices& out) -> Status {
        // One commit for the three: a notice is taken by a busy door, and each commit is a write
        // to the log under the file's locks.
        return in.db.transaction([&]() -> Status {
            TRY(insert_notice(in.db, id, text));
            TRY(keep_newest_notices(in.db, id));
            return announce_job(in.db, id, out);
        });
    });
}

Result<std::vector<std::optional<JobRow>>> Store::add_posted_notices(const std::vector<PostedNotice>& notices) {
    return locked([&](Inner& in, Notices& out) -> Result<std::vector<std::optional<JobRow>>> {
        // The jobs given notices, as (id, session), each once: each is cut to its newest and
        // announced once for the whole batch.
        std::vector<std::pair<std::string, std::string>> given;
        auto found = TRY(in.db.transaction([&]() -> Result<std::vector<std::optional<JobRow>>> {
            std::vector<std::optional<JobRow>> jobs;
            jobs.reserve(notices.size());
            for (const auto& n : notices) {
                auto job = TRY(in.db.first("SELECT * FROM jobs WHERE token = ?", read_job, n.token));
                // A token outlives its job: only a running job's notice is kept.
                if (job && job->state == "running" && !n.text.empty()) {
                    TRY(insert_notice(in.db, job->id, n.text));
                    if (std::ranges::find(given, job->id, &std::pair<std::string, std::string>::first) == given.end())
                        given.emplace_back(job->id, job->session);
                }
                jobs.push_back(std::move(job));
            }
            for (const auto& [id, session] : given) TRY(keep_newest_notices(in.db, id));
            return jobs;
        }));
        for (auto& [id, session] : given) {
            out.emplace_back(Change::Session{std::move(session)});
            out.emplace_back(Change::Job{std::move(id)});
        }
        return found;
    });
}

Result<std::vector<JobNotice>> Store::job_notices(std::string_view id, std::int64_t limit) {
    return locked([&](Inner& in, Notices&) {
        return in.db.all("SELECT at, text FROM job_notices WHERE job_id = ? ORDER BY at DESC, rowid DESC LIMIT ?",
                         [](sqlite::Stmt& st) -> Result<JobNotice> {
                             JobNotice n;
                             TRY(sqlite::Row(st).at(0, n.at).at(1, n.text).status());
                             return n;
                         },
                         id, limit);
    });
}

}  // namespace orvane::store
