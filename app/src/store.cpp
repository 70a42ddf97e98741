#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "data_dir.hpp"
#include "store/checkpoint.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS sessions (
  key TEXT PRIMARY KEY,
  connect TEXT NOT NULL,
  scope TEXT NOT NULL,
  title TEXT,
  created_by TEXT,
  runtime TEXT NOT NULL,
  profile TEXT NOT NULL,
  profile_pinned INTEGER NOT NULL DEFAULT 0,
  model TEXT,
  effort TEXT,
  runtime_session_id TEXT,
  workspace TEXT NOT NULL,
  token TEXT NOT NULL UNIQUE,
  running INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_active_at INTEGER NOT NULL,
  archived_at INTEGER,
  archived_by TEXT,
  shown_at INTEGER,
  cwd TEXT
);
CREATE TABLE IF NOT EXISTS threads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  surface TEXT NOT NULL,
  channel TEXT NOT NULL,
  thread_ts TEXT NOT NULL,
  title TEXT,
  created_by TEXT,
  created_at INTEGER NOT NULL,
  archived_at INTEGER,
  home TEXT,
  hidden_at INTEGER,
  hidden_by TEXT,
  shown_at INTEGER,
  auto_title TEXT,
  auto_title_n INTEGER,
  auto_title_changes INTEGER NOT NULL DEFAULT 0,
  UNIQUE (surface, channel, thread_ts)
);
CREATE TABLE IF NOT EXISTS thread_sessions (
  thread INTEGER NOT NULL,
  session TEXT NOT NULL,
  connect TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (thread, session)
);
CREATE INDEX IF NOT EXISTS thread_sessions_session ON thread_sessions (session);
CREATE TABLE IF NOT EXISTS entries (
  thread INTEGER NOT NULL,
  n INTEGER NOT NULL,
  kind TEXT NOT NULL,
  target INTEGER,
  ts TEXT,
  author_kind TEXT NOT NULL,
  author TEXT NOT NULL,
  text TEXT,
  attachments TEXT,
  quotes TEXT,
  declared TEXT,
  at INTEGER NOT NULL,
  client TEXT,
  profile TEXT,
  options TEXT,
  card TEXT,
  PRIMARY KEY (thread, n)
);
CREATE UNIQUE INDEX IF NOT EXISTS entries_ts ON entries (thread, ts) WHERE ts IS NOT NULL;
CREATE INDEX IF NOT EXISTS entries_target ON entries (thread, target) WHERE target IS NOT NULL;
CREATE TABLE IF NOT EXISTS deliveries (
  thread INTEGER NOT NULL,
  n INTEGER NOT NULL,
  session TEXT NOT NULL,
  delivered_at INTEGER,
  PRIMARY KEY (thread, n, session)
);
CREATE INDEX IF NOT EXISTS deliveries_pending ON deliveries (session) WHERE delivered_at IS NULL;
CREATE INDEX IF NOT EXISTS deliveries_session ON deliveries (session, thread);
CREATE TABLE IF NOT EXISTS reads (
  viewer TEXT NOT NULL,
  thread INTEGER NOT NULL,
  n INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (viewer, thread)
);
CREATE TABLE IF NOT EXISTS profile_status (
  profile TEXT PRIMARY KEY,
  check_json TEXT,
  checked_at INTEGER,
  quota_json TEXT,
  quota_at INTEGER
);
CREATE TABLE IF NOT EXISTS bindings (
  connect TEXT PRIMARY KEY,
  session_key TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS turns (
  id TEXT PRIMARY KEY,
  session_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  outcome TEXT,
  detail TEXT,
  declared TEXT,
  wait_seconds INTEGER,
  wait_for TEXT,
  need TEXT,
  about_thread INTEGER,
  about_n INTEGER,
  about_ts TEXT
);
CREATE TABLE IF NOT EXISTS processes (
  pgid INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  runtime TEXT NOT NULL,
  label TEXT NOT NULL,
  boot_id TEXT,
  start_ticks INTEGER
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  session_key TEXT NOT NULL,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  cwd TEXT NOT NULL,
  port INTEGER,
  token TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL,
  pgid INTEGER,
  exit_code INTEGER,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  restarts INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL,
  watch INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_by_session ON jobs (session_key);
CREATE TABLE IF NOT EXISTS job_notices (
  job_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_notices_by_job ON job_notices (job_id, at);
CREATE TABLE IF NOT EXISTS identities (
  viewer TEXT NOT NULL,
  slack_user TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (viewer, slack_user)
);
CREATE TABLE IF NOT EXISTS pins (
  viewer TEXT NOT NULL,
  session TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (viewer, session)
);
CREATE TABLE IF NOT EXISTS widget_states (
  session TEXT NOT NULL,
  path TEXT NOT NULL,
  state TEXT NOT NULL,
  model TEXT,
  updated_at INTEGER NOT NULL,
  told_at INTEGER,
  PRIMARY KEY (session, path)
);
CREATE TABLE IF NOT EXISTS items (
  thread INTEGER NOT NULL,
  key TEXT NOT NULL,
  session TEXT NOT NULL,
  title TEXT NOT NULL,
  state TEXT NOT NULL,
  waiting_on TEXT,
  ask TEXT,
  detail TEXT,
  evidence INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (thread, key)
);
CREATE TABLE IF NOT EXISTS dismissed (
  viewer TEXT NOT NULL,
  thread INTEGER NOT NULL,
  n INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (viewer, thread, n)
);
CREATE TABLE IF NOT EXISTS kept_chats (
  viewer TEXT NOT NULL,
  thread INTEGER NOT NULL,
  PRIMARY KEY (viewer, thread)
);
CREATE TABLE IF NOT EXISTS closed_cards (
  thread INTEGER NOT NULL,
  n INTEGER NOT NULL,
  viewer TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (thread, n)
);
CREATE TABLE IF NOT EXISTS usage (
  id TEXT PRIMARY KEY,
  at INTEGER NOT NULL,
  session TEXT NOT NULL,
  turn TEXT,
  thread INTEGER,
  person TEXT,
  profile TEXT,
  runtime TEXT NOT NULL,
  model TEXT,
  subagent INTEGER NOT NULL DEFAULT 0,
  fast INTEGER NOT NULL DEFAULT 0,
  input INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  cache_write_long INTEGER NOT NULL,
  output INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS usage_at ON usage (at);
CREATE TABLE IF NOT EXISTS usage_files (
  path TEXT PRIMARY KEY,
  session TEXT,
  offset INTEGER NOT NULL,
  model TEXT
);
)";

// Threads made before chats had homes: the four columns, each built-in chat's home (its first
// session, when this is that session's earliest built-in chat), and the hiding of the homes of
// archived sessions. Run inside the opening's transaction, as every step of an upgrade is.
constexpr const char* home_block = R"(
ALTER TABLE threads ADD COLUMN home TEXT;
ALTER TABLE threads ADD COLUMN hidden_at INTEGER;
ALTER TABLE threads ADD COLUMN hidden_by TEXT;
ALTER TABLE threads ADD COLUMN shown_at INTEGER;
CREATE TEMP TABLE first_sessions AS
  SELECT t.id AS thread,
         (SELECT f.session FROM thread_sessions f WHERE f.thread = t.id
          ORDER BY f.joined_at, f.rowid LIMIT 1) AS session
  FROM threads t WHERE t.surface = 'tovik';
UPDATE threads SET home = (SELECT fs.session FROM first_sessions fs WHERE fs.thread = threads.id)
  WHERE id IN (
    SELECT fs.thread FROM first_sessions fs
    WHERE fs.session IS NOT NULL AND fs.thread = (
      SELECT MIN(t2.id) FROM threads t2 JOIN thread_sessions s2 ON s2.thread = t2.id
      WHERE t2.surface = 'tovik' AND s2.session = fs.session));
DROP TABLE first_sessions;
UPDATE sessions SET archived_by = 'manual' WHERE archived_at IS NOT NULL AND archived_by IS NULL;
UPDATE threads SET hidden_at = (SELECT s.archived_at FROM sessions s WHERE s.key = threads.home),
                   hidden_by = 'manual'
  WHERE home IN (SELECT key FROM sessions WHERE archived_at IS NOT NULL);
)";

// Replaces the merged view with its current form (inside the opening's transaction).
constexpr const char* replace_merged_view =
    "DROP VIEW IF EXISTS merged; "
    "CREATE VIEW merged AS SELECT m.thread, m.n, m.ts, m.author_kind, m.author, "
    "CASE WHEN e.n IS NULL THEN m.text ELSE e.text END AS text, "
    "CASE WHEN e.n IS NULL THEN m.attachments ELSE e.attachments END AS attachments, "
    "CASE WHEN e.n IS NULL THEN m.quotes ELSE e.quotes END AS quotes, "
    "m.declared, m.client, m.at AS created_at, e.at AS edited_at "
    "FROM entries m LEFT JOIN entries e ON e.thread = m.thread AND e.n = "
    "(SELECT MAX(x.n) FROM entries x WHERE x.thread = m.thread AND x.target = m.n) "
    "WHERE m.kind = 'message';";

// Indexes for reads that would otherwise visit every entry of a thread, or of all threads: the latest
// edit of a message (which the merged view asks for every message it shows), the messages and their
// authors for listings and unread counts, read from the indexes alone, and a session's turns, latest
// first (asked for at every turn and for every session's statistics).
constexpr const char* extra_indexes = R"(
CREATE INDEX IF NOT EXISTS turns_by_session ON turns (session_key, started_at);
CREATE INDEX IF NOT EXISTS entries_edits ON entries (thread, target, n) WHERE target IS NOT NULL;
CREATE INDEX IF NOT EXISTS entries_messages ON entries (thread, n, kind, author_kind, author) WHERE kind = 'message';
CREATE INDEX IF NOT EXISTS entries_people ON entries (thread, author, n) WHERE kind = 'message' AND author_kind = 'person';
)";

struct ColumnStep {
    const char* table;
    const char* column;
    const char* type;
};

// Columns older databases lack, added in this order.
constexpr ColumnStep steps_before_home[] = {
    {"sessions", "archived_by", "TEXT"}, {"sessions", "shown_at", "INTEGER"}, {"sessions", "cwd", "TEXT"},
    {"turns", "wait_seconds", "INTEGER"}, {"turns", "wait_for", "TEXT"},   {"sessions", "told_notes", "INTEGER"},
    {"turns", "need", "TEXT"},            {"turns", "about_thread", "INTEGER"}, {"turns", "about_n", "INTEGER"},
    {"turns", "about_ts", "TEXT"},        {"turns", "profile", "TEXT"},    {"turns", "person", "TEXT"},
    {"turns", "thread", "INTEGER"},
};
constexpr ColumnStep entry_steps[] = {
    {"entries", "client", "TEXT"},
    {"entries", "profile", "TEXT"},
    {"entries", "options", "TEXT"},
    {"entries", "card", "TEXT"},
};
constexpr ColumnStep title_steps[] = {
    {"threads", "auto_title", "TEXT"},
    {"threads", "auto_title_n", "INTEGER"},
    {"threads", "auto_title_changes", "INTEGER NOT NULL DEFAULT 0"},
};
// A group's leader as the system names it for good; rows written before have neither.
constexpr ColumnStep process_steps[] = {
    {"processes", "boot_id", "TEXT"},
    {"processes", "start_ticks", "INTEGER"},
};

Result<bool> has_column(sqlite::Db& db, const std::string& table, std::string_view column) {
    auto found = TRY(db.value<std::int64_t>("SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = ?", column));
    return found.has_value();
}

Status add_column(sqlite::Db& db, const ColumnStep& s) {
    if (TRY(has_column(db, s.table, s.column))) return {};
    return db.exec(std::string("ALTER TABLE ") + s.table + " ADD COLUMN " + s.column + " " + s.type);
}

Status upgrade(sqlite::Db& db) {
    for (const auto& s : steps_before_home) TRY(add_column(db, s));
    if (!TRY(has_column(db, "threads", "home"))) TRY(db.exec(home_block));
    for (const auto& s : entry_steps) TRY(add_column(db, s));
    TRY(db.exec("CREATE INDEX IF NOT EXISTS entries_options ON entries (thread, n) WHERE options IS NOT NULL;"
                "CREATE INDEX IF NOT EXISTS entries_cards ON entries (thread, n) WHERE card IS NOT NULL"));
    TRY(db.exec(extra_indexes));
    if (!TRY(has_column(db, "merged", "client")))
        TRY(db.exec(replace_merged_view));
    for (const auto& s : title_steps) TRY(add_column(db, s));
    if (!TRY(db.value<std::int64_t>("SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'watch'")))
        TRY(db.exec("ALTER TABLE jobs ADD COLUMN watch INTEGER NOT NULL DEFAULT 0"));
    for (const auto& s : process_steps) TRY(add_column(db, s));
    return {};
}

// The database holds session and job tokens: its files are the owner's alone. A new file is made
// private before SQLite opens it; the write-ahead log and shared-memory files take its mode.
void create_private(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Files an earlier build made readable by others are narrowed once the store is known to be ours.
void narrow_modes(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string file = path + suffix;
        struct stat st{};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) ::chmod(file.c_str(), 0600);
    }
}

// Notes a change of a row that thread pages are read from (the store's connection calls it for
// every row its writes insert, update or delete, on the writing thread, under the store's lock).
void note_page_row(void* touched, int, const char*, const char* table, sqlite3_int64) {
    static constexpr std::string_view page_tables[] = {"threads", "entries", "thread_sessions",
                                                       "sessions", "reads",   "identities"};
    if (std::ranges::find(page_tables, std::string_view(table)) != std::end(page_tables))
        *static_cast<bool*>(touched) = true;
}

}  // namespace

Result<TempDir> TempDir::make(std::string_view prefix) {
    auto name = TRY(random::hex(8));
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(Error::from(ec, "finding the temporary directory"));
    fs::path dir = base / (std::string(prefix) + name);
    TRY(files::create_dirs(dir, 0777));
    return TempDir(std::move(dir));
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Store::Store() = default;

Error Store::failed_midway(const std::exception& e) {
    broken_ = true;
    log::error("store operation failed midway; the store is closed", {{"error", e.what()}});
    return Error(std::string("store operation failed midway: ") + e.what());
}

void Store::publish(Notices& notes, std::uint64_t unneeded_upto) {
    for (auto& c : notes) changes_.send(std::move(c));
    if (unneeded_upto) remove_unneeded(unneeded_upto);
}

Result<sqlite::Db> open_reading(const std::string& path, int busy_ms) {
    auto db = TRY(sqlite::Db::open(path));
    TRY(db.exec("PRAGMA busy_timeout = " + std::to_string(busy_ms) +
                "; PRAGMA query_only = 1; PRAGMA cache_size = -512; PRAGMA mmap_size = 268435456;"));
    return db;
}

Store::~Store() {
    // The log watcher goes first, so that closing the connection checkpoints the log itself.
    if (checkpointer_ && in_) checkpointer_->stop(in_->db);
}

Result<std::shared_ptr<Store>> Store::open(const std::string& path, std::optional<fs::path> archive) {
    const bool memory = path == ":memory:";
    if (!memory) {
        fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) TRY(files::create_dirs(parent, 0777));
        if (!path.starts_with("file:")) create_private(path);
    }
    auto db = TRY(sqlite::Db::open(path));
    // Commits are synced at checkpoints rather than one by one: a commit costs microseconds instead of
    // a disk flush, and the database stays consistent after a crash. Checkpoints run on a thread of
    // their own; the one commit whose loss could not be repaired (rows restored from an archive file
    // that is then deleted) has the log synced before the file goes.
    TRY(db.exec("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = " + std::to_string(Checkpointer::busy_timeout_ms) +
                "; PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 268435456;"));
    bool existing = TRY(db.value<std::int64_t>(
                            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sessions'"))
                        .has_value();
    if (existing) {
        auto version = TRY(db.one_value<std::int64_t>("PRAGMA user_version"));
        if (version != schema_version)
            return fail(path + " has schema version " + std::to_string(version) + "; this station uses " +
                        std::to_string(schema_version) + ". Move its data by hand, or move it aside.");
    }
    // One transaction: a new database is made with one commit rather than one per statement, and
    // an upgrade that fails midway leaves the file as it was.
    TRY(db.transaction([&]() -> Status {
        TRY(db.exec(schema));
        TRY(upgrade(db));
        return db.exec("PRAGMA user_version = " + std::to_string(schema_version));
    }));
    if (!memory && !path.starts_with("file:")) narrow_modes(path);

    auto in = std::make_unique<Inner>(std::move(db), fs::path());
    sqlite3_update_hook(in->db.raw(), note_page_row, &in->page_touched);
    for (auto& [token, key] : TRY(in->db.all("SELECT token, key FROM sessions",
                                             sqlite::Db::columns01<std::string, std::string>)))
        in->tokens.keys.insert_or_assign(std::move(token), std::move(key));
    if (archive) {
        in->archive = std::move(*archive);
    } else if (memory) {
        in->temp.emplace(TRY(TempDir::make("orvane-archive-")));
        in->archive = in->temp->path();
    } else {
        fs::path parent = fs::path(path).parent_path();
        in->archive = data_dir::Layout{parent.empty() ? fs::path(".") : parent}.archive();
    }
    auto store = std::shared_ptr<Store>(new Store());
    if (!memory) {
        in->wal_path = path + "-wal";
        store->reader_ = std::make_unique<Reader>(path, in->archive, in->archive_writes);
        // The first reading connection is opened here, so that a store that cannot be read apart
        // fails to open rather than later.
        auto first = TRY(open_reading(path, Reader::busy_ms));
        store->reader_->idle.push_back(std::make_unique<Reader::Connection>(Reader::Connection{std::move(first), {}}));
        store->reader_->open = 1;
        store->quick_ = std::make_unique<QuickReader>(path);
    }
    // The connection is in place before the checkpointer starts: a store given up from here on
    // stops the checkpointer on it.
    store->in_ = std::move(in);
    if (!memory) store->checkpointer_ = TRY(Checkpointer::start(store->in_->db, path));
    return store;
}

void Store::notify(std::string key) { changes_.send(Change::Session{std::move(key)}); }

fs::path Store::archive_dir() const {
    std::lock_guard lk(mu_);
    return in_->archive;
}

fs::path Store::transcript_copy(std::string_view key) const {
    std::lock_guard lk(mu_);
    return in_->transcript_copy_path(key);
}

}  // namespace orvane::store
