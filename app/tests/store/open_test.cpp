#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::Opened;
using testing::TempDir;

sqlite::Db raw_db(const std::string& path) { return ok(sqlite::Db::open(path)); }

std::vector<std::string> column_names(sqlite::Db& db, const std::string& table) {
    return ok(db.all("SELECT name FROM pragma_table_info('" + table + "')",
                     [](sqlite::Stmt& st) { return sqlite::Db::column0<std::string>(st); }));
}

// Everything that defines the schema, for before-and-after comparisons.
std::string schema_dump(sqlite::Db& db) {
    auto rows = ok(db.all("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name",
                          [](sqlite::Stmt& st) { return sqlite::Db::column0<std::string>(st); }));
    std::string out = "version " + std::to_string(ok(db.one_value<std::int64_t>("PRAGMA user_version"))) + "\n";
    for (auto& r : rows) out += r + "\n";
    return out;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(StoreOpen, FreshDatabaseHasTheWholeSchema) {
    TempDir dir;
    auto path = (dir.path() / "data" / "tovik.db").string();
    std::string before;
    {
        Opened s(path);
        ASSERT_TRUE(s.store);
        auto db = raw_db(path);
        EXPECT_EQ(ok(db.one_value<std::int64_t>("PRAGMA user_version")), 12);
        auto tables = ok(db.all("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name",
                                [](sqlite::Stmt& st) { return sqlite::Db::column0<std::string>(st); }));
        EXPECT_EQ(tables, (std::vector<std::string>{"bindings", "closed_cards", "deliveries", "dismissed", "entries",
                                                    "identities", "items", "job_notices", "jobs", "kept_chats",
                                                    "pins", "processes", "profile_status", "reads", "sessions",
                                                    "thread_sessions", "threads", "turns", "usage", "usage_files",
                                                    "widget_states"}));
        EXPECT_EQ(column_names(db, "merged"),
                  (std::vector<std::string>{"thread", "n", "ts", "author_kind", "author", "text", "attachments",
                                            "quotes", "declared", "client", "created_at", "edited_at"}));
        auto sessions = column_names(db, "sessions");
        EXPECT_EQ(sessions.back(), "told_notes");
        EXPECT_EQ(sessions[sessions.size() - 2], "cwd");
        auto turns = column_names(db, "turns");
        ASSERT_GE(turns.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(turns.end() - 4, turns.end()),
                  (std::vector<std::string>{"about_ts", "profile", "person", "thread"}));
        EXPECT_EQ(column_names(db, "jobs").back(), "watch");
        for (const char* index : {"entries_options", "entries_cards", "usage_at", "deliveries_pending"})
            EXPECT_TRUE(ok(db.value<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                                                  index)))
                << index;
        EXPECT_EQ(ok(db.one_value<std::string>("PRAGMA journal_mode")), "wal");
        // The database holds bearer tokens: its files are the owner's alone.
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(path + "-wal"), 0600u);
        EXPECT_EQ(mode_of(path + "-shm"), 0600u);
        before = schema_dump(db);
        EXPECT_EQ(s->archive_dir(), dir.path() / "data" / "archive");
    }
    Opened again(path);
    ASSERT_TRUE(again.store);
    auto db = raw_db(path);
    EXPECT_EQ(schema_dump(db), before);
}

// A database of the same version made before several columns, the homes of chats and the view's
// client column existed.
constexpr const char* old_schema = R"(
CREATE TABLE sessions (key TEXT PRIMARY KEY, connect TEXT NOT NULL, scope TEXT NOT NULL, title TEXT,
  created_by TEXT, runtime TEXT NOT NULL, profile TEXT NOT NULL, profile_pinned INTEGER NOT NULL DEFAULT 0,
  model TEXT, effort TEXT, runtime_session_id TEXT, workspace TEXT NOT NULL, token TEXT NOT NULL UNIQUE,
  running INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, last_active_at INTEGER NOT NULL,
  archived_at INTEGER);
CREATE TABLE threads (id INTEGER PRIMARY KEY AUTOINCREMENT, surface TEXT NOT NULL, channel TEXT NOT NULL,
  thread_ts TEXT NOT NULL, title TEXT, created_by TEXT, created_at INTEGER NOT NULL, archived_at INTEGER,
  UNIQUE (surface, channel, thread_ts));
CREATE TABLE thread_sessions (thread INTEGER NOT NULL, session TEXT NOT NULL, connect TEXT NOT NULL,
  joined_at INTEGER NOT NULL, PRIMARY KEY (thread, session));
CREATE TABLE entries (thread INTEGER NOT NULL, n INTEGER NOT NULL, kind TEXT NOT NULL, target INTEGER, ts TEXT,
  author_kind TEXT NOT NULL, author TEXT NOT NULL, text TEXT, attachments TEXT, quotes TEXT, declared TEXT,
  at INTEGER NOT NULL, PRIMARY KEY (thread, n));
CREATE TABLE turns (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, kind TEXT NOT NULL,
  started_at INTEGER NOT NULL, ended_at INTEGER, outcome TEXT, detail TEXT, declared TEXT);
CREATE TABLE jobs (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, name TEXT NOT NULL, command TEXT NOT NULL,
  cwd TEXT NOT NULL, port INTEGER, token TEXT NOT NULL UNIQUE, state TEXT NOT NULL, pgid INTEGER,
  exit_code INTEGER, started_at INTEGER NOT NULL, ended_at INTEGER, restarts INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL);
CREATE TABLE processes (pgid INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, runtime TEXT NOT NULL,
  label TEXT NOT NULL);
INSERT INTO processes VALUES (77, 5, 'job', 'job: j');
CREATE VIEW merged AS SELECT m.thread, m.n, m.ts, m.author_kind, m.author, m.text, m.attachments, m.quotes,
  m.declared, m.at AS created_at, NULL AS edited_at FROM entries m WHERE m.kind = 'message';
INSERT INTO sessions (key, connect, scope, runtime, profile, workspace, token, created_at, last_active_at, archived_at)
  VALUES ('a', 'tovik', 'thread', 'claude', 'p', '/w', 'ta', 1, 1, NULL),
         ('b', 'tovik', 'thread', 'claude', 'p', '/w', 'tb', 1, 1, 500),
         ('c', 'c1', 'thread', 'claude', 'p', '/w', 'tc', 1, 1, NULL);
INSERT INTO threads (id, surface, channel, thread_ts, created_at) VALUES
  (1, 'tovik', 'x', '1', 1), (2, 'tovik', 'x', '2', 1), (3, 'tovik', 'x', '3', 1), (4, 'slack:T1', 'C', '4', 1);
-- Thread 1's first session is a; thread 2 was started by a too (but a already has 1); c joined 2 later.
-- Thread 3 belongs to the archived session b. Slack threads never get homes.
INSERT INTO thread_sessions VALUES (1, 'a', 'tovik', 10), (2, 'a', 'tovik', 20), (2, 'c', 'tovik', 30),
  (3, 'b', 'tovik', 5), (4, 'c', 'c1', 5);
INSERT INTO entries (thread, n, kind, ts, author_kind, author, text, at) VALUES (1, 1, 'message', '1', 'person', 'u', 'hi', 7);
INSERT INTO jobs (id, session_key, name, command, cwd, token, state, started_at, log)
  VALUES ('j', 'a', 'n', 'true', '/', 'jt', 'exited', 1, '/l');
PRAGMA user_version = 12;
)";

TEST(StoreOpen, OlderDatabaseIsUpgradedInPlace) {
    TempDir dir;
    auto path = (dir.path() / "tovik.db").string();
    {
        auto db = raw_db(path);
        ok(db.exec(old_schema));
    }
    Opened s(path);
    ASSERT_TRUE(s.store);
    auto db = raw_db(path);
    EXPECT_EQ(ok(db.one_value<std::int64_t>("PRAGMA user_version")), 12);
    auto sessions = column_names(db, "sessions");
    EXPECT_EQ(std::vector<std::string>(sessions.end() - 4, sessions.end()),
              (std::vector<std::string>{"archived_by", "shown_at", "cwd", "told_notes"}));
    auto turns = column_names(db, "turns");
    EXPECT_EQ(std::vector<std::string>(turns.begin() + 8, turns.end()),
              (std::vector<std::string>{"wait_seconds", "wait_for", "need", "about_thread", "about_n", "about_ts",
                                        "profile", "person", "thread"}));
    auto threads = column_names(db, "threads");
    EXPECT_EQ(std::vector<std::string>(threads.begin() + 8, threads.end()),
              (std::vector<std::string>{"home", "hidden_at", "hidden_by", "shown_at", "auto_title", "auto_title_n",
                                        "auto_title_changes"}));
    auto entries = column_names(db, "entries");
    EXPECT_EQ(std::vector<std::string>(entries.end() - 4, entries.end()),
              (std::vector<std::string>{"client", "profile", "options", "card"}));
    EXPECT_EQ(column_names(db, "jobs").back(), "watch");
    EXPECT_EQ(column_names(db, "merged")[9], "client");
    auto processes = column_names(db, "processes");
    EXPECT_EQ(std::vector<std::string>(processes.end() - 2, processes.end()),
              (std::vector<std::string>{"boot_id", "start_ticks"}));
    // A group recorded before its leader's start was kept reads without one.
    EXPECT_EQ(ok(s->list_processes()), (std::vector<ProcessRow>{{77, 5, "job", "job: j", std::nullopt}}));

    // Homes: thread 1 is a's (its earliest chat), 2 is nobody's, 3 is the archived b's and hidden with it.
    auto homes = ok(db.all("SELECT id, COALESCE(home, '-'), COALESCE(hidden_at, 0), COALESCE(hidden_by, '-') "
                           "FROM threads ORDER BY id",
                           [](sqlite::Stmt& st) -> Result<std::string> {
                               std::int64_t id = 0, hidden = 0;
                               std::string home, by;
                               TRY(sqlite::Row(st).at(0, id).at(1, home).at(2, hidden).at(3, by).status());
                               return std::to_string(id) + " " + home + " " + std::to_string(hidden) + " " + by;
                           }));
    EXPECT_EQ(homes, (std::vector<std::string>{"1 a 0 -", "2 - 0 -", "3 b 500 manual", "4 - 0 -"}));
    EXPECT_EQ(ok(db.one_value<std::string>("SELECT archived_by FROM sessions WHERE key = 'b'")), "manual");
    EXPECT_EQ(ok(db.one_value<std::int64_t>("SELECT watch FROM jobs")), 0);
    // Rows of older tables still read through the store's readers.
    auto t1 = ok(s->get_thread(1));
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->home, "a");
}

// Its steps are one transaction: an upgrade that fails midway leaves the file as it was, not with
// some columns added.
TEST(StoreOpen, AnUpgradeThatFailsMidwayLeavesTheFileAsItWas) {
    TempDir dir;
    auto path = (dir.path() / "tovik.db").string();
    std::string before;
    {
        auto db = raw_db(path);
        ok(db.exec(old_schema));
        // A table by the name of an index the upgrade makes after adding columns.
        ok(db.exec("CREATE TABLE turns_by_session (x)"));
        before = schema_dump(db);
    }
    EXPECT_FALSE(Store::open(path));
    auto db = raw_db(path);
    EXPECT_EQ(schema_dump(db), before);
}

TEST(StoreOpen, MergedViewThatHasClientIsKept) {
    TempDir dir;
    auto path = (dir.path() / "tovik.db").string();
    { Opened first(path); }
    {
        auto db = raw_db(path);
        ok(db.exec("DROP VIEW merged; CREATE VIEW merged AS SELECT 1 AS marker, 2 AS client"));
    }
    Opened again(path);
    auto db = raw_db(path);
    EXPECT_EQ(column_names(db, "merged"), (std::vector<std::string>{"marker", "client"}));
}

TEST(StoreOpen, OtherSchemaVersionIsRefusedAndLeftUntouched) {
    for (int version : {11, 13}) {
        TempDir dir;
        auto path = (dir.path() / "tovik.db").string();
        std::string before;
        {
            auto db = raw_db(path);
            ok(db.exec("CREATE TABLE sessions (key TEXT PRIMARY KEY); CREATE TABLE threads (id INTEGER PRIMARY KEY);"
                       "PRAGMA user_version = " +
                       std::to_string(version)));
            before = schema_dump(db);
        }
        auto s = Store::open(path);
        ASSERT_FALSE(s) << version;
        EXPECT_EQ(s.error().full(), path + " has schema version " + std::to_string(version) +
                                        "; this station uses 12. Move its data by hand, or move it aside.");
        auto db = raw_db(path);
        EXPECT_EQ(schema_dump(db), before);
    }
}

TEST(StoreOpen, MemoryStoreKeepsArchivesInATemporaryDirectoryRemovedWithIt) {
    std::filesystem::path archive;
    {
        auto s = ok(Store::open(":memory:"));
        archive = s->archive_dir();
        auto name = archive.filename().string();
        EXPECT_TRUE(name.starts_with("orvane-archive-")) << name;
        EXPECT_EQ(name.size(), std::string("orvane-archive-").size() + 16);
        EXPECT_TRUE(std::filesystem::is_directory(archive));
        ok(write_compressed(archive / "threads" / "1.jsonl.zst", "x"));
    }
    EXPECT_FALSE(std::filesystem::exists(archive));
}

TEST(StoreOpen, FailedWriteSendsNothingAndNoSubscriberIsFine) {
    TempDir dir;
    auto path = (dir.path() / "tovik.db").string();
    Opened s(path);
    ok(s->record_process(1, 2, "claude", "x"));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Processes"}));
    {
        auto db = raw_db(path);
        ok(db.exec("DROP TABLE processes"));
    }
    EXPECT_FALSE(s->record_process(1, 2, "claude", "x"));
    EXPECT_TRUE(s.notices().empty());
    s.rx.reset();
    EXPECT_FALSE(s->forget_process(1));  // the table is gone: an error, and nobody to tell
}

// The descriptor limit under which exactly `count` more descriptors can be opened: new
// descriptors take the lowest free numbers, and the limit bounds the number.
rlim_t limit_for(int count) {
    int n = 0;
    for (int free = 0;; ++n)
        if (::fcntl(n, F_GETFD) < 0 && free++ == count) break;
    return static_cast<rlim_t>(n);
}

TEST(StoreOpen, RunningOutOfDescriptorsAtAnyStepIsAnError) {
    // Each limit lets the open get one descriptor further: the main connection, its log and
    // shared memory, the checkpointer's connection, the reader's. Whichever step fails, the open
    // gives its error and the half-made store goes away cleanly.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    {
        // One open with descriptors to spare first: the sanitizers check types through a pipe
        // the first time they meet them, which they could not open under the low limits.
        TempDir warm;
        ASSERT_TRUE(Store::open((warm.path() / "tovik.db").string()));
    }
    bool failed = false, opened = false;
    for (int extra = 0; extra <= 24 && !opened; ++extra) {
        TempDir dir;
        auto path = (dir.path() / "tovik.db").string();
        rlimit low = saved;
        low.rlim_cur = limit_for(extra);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        {
            auto s = Store::open(path);
            if (s) opened = true;
            else failed = !s.error().full().empty();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(opened);
}

TEST(StoreOpen, ClockIsMillisecondsSinceTheEpoch) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 1000);
}

}  // namespace
}  // namespace orvane::store
