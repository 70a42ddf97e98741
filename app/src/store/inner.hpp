#pragma once
// What the store keeps behind its lock, the steps its operations share while holding it, and the
// readers of its rows. Only the store's own sources include this.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "store.hpp"

namespace orvane::store {

using Notices = std::vector<Change>;
using Entries = std::shared_ptr<const std::vector<EntryRow>>;

// A directory removed with everything in it when the owner ends.
class TempDir {
public:
    static Result<TempDir> make(std::string_view prefix);
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// What a listing shows of an archived thread, taken from its archived entries in one pass.
struct ArchivedFacts {
    // The number of the last entry; 0 when none.
    std::int64_t last = 0;
    std::optional<MessageRow> last_message;
    // The first 300 characters of the first message by a person.
    std::optional<std::string> first_text;
    // The people who wrote, in the order of their first message, and the time of that message.
    std::vector<std::string> writers;
    std::vector<std::int64_t> writers_at;
    // Each message's number and, for a person's message, its author (empty for others).
    std::vector<std::pair<std::int64_t, std::string>> messages;

    static ArchivedFacts of(const std::vector<EntryRow>& entries);
    // Messages above `read_n` whose author is not one of `own` (a person's names).
    std::int64_t unread(std::int64_t read_n, const std::vector<std::string>& own) const;
};

// The number of archive files the store has written since it opened. It moves after a file is
// in place and before the change that names it commits: facts checked against a file while it
// stood still hold as long as it has not moved since.
using ArchiveWrites = std::atomic<std::uint64_t>;

// Archived threads' facts by thread, each under the identity of the archive file it was read from
// (its archiving time, and the file's inode, change time and size): an archive file is never
// changed in place, and archiving anew writes a new file, so facts of another file are never
// answered. Archive files are written by the store alone, so the file is looked at again only
// after it wrote one: until then the archiving time names the file. The main connection keeps its
// own; the reading connections share one, so that what a listing on the pool read of an archive is
// known to the loop's quick listings, which never open a file. Its own mutex guards what it keeps,
// and is never held while a file is read.
class ArchivedFactsCache {
public:
    explicit ArchivedFactsCache(const ArchiveWrites& writes) : writes_(writes) {}

    // The facts of the thread archived at `archived_at` in `file`, read through `entries` when not kept.
    template <class F>
    Result<std::shared_ptr<const ArchivedFacts>> get(std::int64_t thread, std::int64_t archived_at,
                                                     const std::filesystem::path& file, F&& entries) {
        // Read before the file is looked at: a file written after that moves it again.
        const auto writes = writes_.load(std::memory_order_acquire);
        if (auto facts = known_at(thread, archived_at, writes)) return facts;
        auto stamp = TRY(stamp_of(archived_at, file));
        {
            std::lock_guard lk(mu_);
            if (auto it = kept_.find(thread); it != kept_.end() && it->second.stamp == stamp) {
                it->second.checked = writes;
                return it->second.facts;
            }
        }
        auto list = TRY(entries());
        auto facts = std::make_shared<const ArchivedFacts>(ArchivedFacts::of(*list));
        std::lock_guard lk(mu_);
        kept_.insert_or_assign(thread, Kept{stamp, writes, facts});
        return facts;
    }
    // The facts kept for the thread when they are known current without looking at its file; none
    // otherwise. Never reads a file nor waits on one.
    std::shared_ptr<const ArchivedFacts> known(std::int64_t thread, std::int64_t archived_at) const {
        return known_at(thread, archived_at, writes_.load(std::memory_order_acquire));
    }
    void drop(std::int64_t thread) {
        std::lock_guard lk(mu_);
        kept_.erase(thread);
    }

private:
    using Stamp = std::array<std::int64_t, 4>;
    static Result<Stamp> stamp_of(std::int64_t archived_at, const std::filesystem::path& file);
    std::shared_ptr<const ArchivedFacts> known_at(std::int64_t thread, std::int64_t archived_at,
                                                  std::uint64_t writes) const {
        std::lock_guard lk(mu_);
        auto it = kept_.find(thread);
        if (it == kept_.end() || it->second.checked != writes || it->second.stamp[0] != archived_at) return nullptr;
        return it->second.facts;
    }
    struct Kept {
        Stamp stamp;
        // The count of archive writes when the file was last found to be the one read.
        std::uint64_t checked = 0;
        std::shared_ptr<const ArchivedFacts> facts;
    };
    const ArchiveWrites& writes_;
    mutable std::mutex mu_;
    std::unordered_map<std::int64_t, Kept> kept_;
};

// What listings computed of threads whose entries are in the table, kept by each connection under
// its lock. A thread's entries are only ever appended (an edit is an entry of its own, numbered
// after the last) or taken away all together (archived, or deleted with the thread, whose id is
// never given again), and brought back from an archive as they were: the number of its last entry
// names the whole set, so what was read of it under that number holds while the number stays.
// The viewer's unread count depends on their read mark and names too, and is kept under those.
class ListingCache {
public:
    // The facts of a thread with entries in the table.
    struct Facts {
        std::optional<MessageRow> last_message;
        std::optional<std::string> first_text;
        // The people who wrote, in the order of their first message.
        std::vector<std::string> writers;
    };

    const Facts* facts(std::int64_t thread, std::int64_t last) const {
        auto it = facts_.find(thread);
        return it != facts_.end() && it->second.first == last ? &it->second.second : nullptr;
    }
    void keep_facts(std::int64_t thread, std::int64_t last, Facts facts) {
        facts_.insert_or_assign(thread, std::pair(last, std::move(facts)));
    }

    // The time of the thread's last message (none without messages), from its facts or from what a
    // choice of the newest threads read of it.
    std::optional<std::optional<std::int64_t>> last_at(std::int64_t thread, std::int64_t last) const {
        if (const auto* f = facts(thread, last)) {
            if (!f->last_message) return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(f->last_message->created_at);
        }
        auto it = last_at_.find(thread);
        if (it == last_at_.end() || it->second.first != last) return std::nullopt;
        return it->second.second;
    }
    void keep_last_at(std::int64_t thread, std::int64_t last, std::optional<std::int64_t> at) {
        last_at_.insert_or_assign(thread, std::pair(last, at));
    }

    // The unread counts of one viewer under the names they write as (`key`: the names, joined).
    class Unread {
    public:
        std::optional<std::int64_t> get(std::int64_t thread, std::int64_t last, std::int64_t read) const {
            auto it = counts_.find(thread);
            if (it == counts_.end() || it->second[0] != last || it->second[1] != read) return std::nullopt;
            return it->second[2];
        }
        void keep(std::int64_t thread, std::int64_t last, std::int64_t read, std::int64_t count) {
            counts_.insert_or_assign(thread, std::array{last, read, count});
        }

    private:
        friend class ListingCache;
        std::unordered_map<std::int64_t, std::array<std::int64_t, 3>> counts_;
    };
    Unread& unread(const std::string& key) {
        // A few viewers list at a time; past that many, start over rather than grow.
        if (unread_.size() >= most_viewers && !unread_.contains(key)) unread_.clear();
        return unread_[key];
    }

    // Forgets the threads a listing of every thread did not see (deleted since).
    template <class Seen>
    void keep_only(const Seen& seen) {
        std::erase_if(facts_, [&](const auto& f) { return !seen.contains(f.first); });
        std::erase_if(last_at_, [&](const auto& f) { return !seen.contains(f.first); });
        for (auto& [key, u] : unread_) std::erase_if(u.counts_, [&](const auto& c) { return !seen.contains(c.first); });
    }
    void drop(std::int64_t thread) {
        facts_.erase(thread);
        last_at_.erase(thread);
        for (auto& [key, u] : unread_) u.counts_.erase(thread);
    }

private:
    static constexpr std::size_t most_viewers = 32;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, Facts>> facts_;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::optional<std::int64_t>>> last_at_;
    std::unordered_map<std::string, Unread> unread_;
};

// Reads an archive file written by `write_compressed`: the thread's entries in ascending order.
Result<std::vector<EntryRow>> read_archive_file(const std::filesystem::path& path);
// The archive file of a thread under the archive directory.
std::filesystem::path thread_archive_file(const std::filesystem::path& archive, std::int64_t thread);
// A read-only connection to the store's file that waits at most `busy_ms` for a lock.
Result<sqlite::Db> open_reading(const std::string& path, int busy_ms);
// The names a viewer writes under in threads of `surface` (none: the thread is unknown).
Result<std::vector<std::string>> own_names(sqlite::Db& db, std::string_view viewer,
                                           const std::optional<std::string>& surface);

struct Store::Inner {
    Inner(sqlite::Db db, std::filesystem::path archive) : db(std::move(db)), archive(std::move(archive)) {}

    sqlite::Db db;
    std::filesystem::path archive;
    // Archived threads' entries read back, least recently used first.
    std::deque<std::pair<std::int64_t, Entries>> cache;
    std::optional<TempDir> temp;

    static constexpr std::size_t cache_size = 32;

    // ---- Archive files (the thread's entries moved out of the table and back)
    std::filesystem::path thread_archive_path(std::int64_t thread) const;
    // The compressed copy of an archived session's transcript (written by the hub).
    std::filesystem::path transcript_copy_path(std::string_view key) const;
    Result<bool> is_archived(std::int64_t thread);
    Result<Entries> archived_entries(std::int64_t thread);
    Status archive_thread(std::int64_t thread);
    Status restore_thread(std::int64_t thread);
    void drop_cached(std::int64_t thread);

    // Archive files no longer needed (their threads' rows are back in the table, or gone), each with
    // the number of the change that made it so. A file is deleted only once that change is on disk:
    // deleted earlier, a power cut could lose both the restored rows and the file.
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> unneeded;
    std::uint64_t unneeded_seq = 0;
    // The write-ahead log's path; empty for an in-memory database.
    std::string wal_path;
    // Every session's token to its key, read when the store opens and kept by the store's own
    // inserts and deletions of sessions (a token never changes): an agent's every call is checked
    // against it, without a statement. It has a mutex of its own, taken after the store's lock by
    // the writers and alone by the lookups, so that a check never waits behind a long read or
    // write holding the store's lock.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Tokens {
        std::mutex mu;
        // Guarded by `mu`.
        std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> keys;
        void put(const std::string& token, const std::string& key) {
            std::lock_guard lk(mu);
            keys.insert_or_assign(token, key);
        }
    };
    Tokens tokens;
    void mark_unneeded(const std::filesystem::path& file) { unneeded.emplace_back(file, ++unneeded_seq); }

    // ---- Hiding and archiving (each collects its notices in `out`)
    // Moves the thread's entries to its archive file or back, as its flags now say.
    Status settle_thread_archive(std::int64_t thread);
    Status hide_thread(std::int64_t thread, bool hidden, std::string_view by, Notices& out);
    Status archive_session(std::string_view key, bool archived, std::string_view by, Notices& out);
    // The marks of those two alone; the threads' entries are left where they are until settled.
    Status mark_thread_hidden(std::int64_t thread, bool hidden, std::string_view by);
    // Gives every thread the session follows, for their settling.
    Result<std::vector<std::int64_t>> mark_session_archived(std::string_view key, bool archived, std::string_view by);

    // ---- Entries (archive-aware)
    Result<std::optional<MessageRow>> find_message(std::int64_t thread, std::string_view ts);
    // Appends the entry as the thread's next one (bringing an archived thread back first).
    Result<EntryRow> append_entry(EntryRow row, Notices& out);
    // Inserts the entry as the thread's next one, giving it its number; the caller holds the
    // transaction, and has brought an archived thread back.
    Status insert_next(EntryRow& row);
    // Brings back the archived sessions a new message concerns, and shows its hidden home-less thread.
    Status revive(const EntryRow& row, Notices& out);
    // The two halves of `revive` for a message of a person or an agent: the archived sessions it
    // brings back (read), and their return with its thread's showing (written), `thread` being the
    // message's thread as it stands.
    Result<std::vector<std::string>> revived_sessions(const EntryRow& row);
    Status revive_with(const EntryRow& row, const ThreadRow& thread, const std::vector<std::string>& sessions,
                       Notices& out);
    // `revive` once the message is committed: a failure is logged, not given. The caller must not
    // retry the message, find its ts, and never hand it to the thread's followers.
    void revive_committed(const EntryRow& row, Notices& out);
    // A failure of `revive` after its message was committed, logged.
    static void not_revived(const EntryRow& row, const Error& error);
    // The post of `post_message` and `post_message_in` (none when `surface` is given and the
    // thread is not there or is of another).
    Result<std::optional<Posted>> post(NewMessage message, std::optional<std::string_view> surface, Notices& out);
    Result<std::int64_t> last_entry(std::int64_t thread);
    Result<std::optional<MessageRow>> last_message(std::int64_t thread);

    // ---- Reads and listings (archive-aware)
    // Messages above `read_n` that the viewer did not write: under their own id, or, outside the
    // built-in chat, under a Slack identity they claimed.
    Result<std::int64_t> count_unread(std::string_view viewer, std::int64_t thread, std::int64_t read_n);
    // The first 300 characters of the thread's first message by a person, its latest edit applied.
    Result<std::optional<std::string>> first_person_text(std::int64_t thread);
    // Set by the connection's update hook when a write changes a row of a table that thread pages
    // are read from; `locked` turns it into a step of `page_writes` once the operation's work is
    // done (committed), so that a page kept from a snapshot before the commit is not given again.
    bool page_touched = false;
    // Moves after every operation that changed a page's rows: a page read while it stood still is
    // the current one as long as it has not moved since.
    std::atomic<std::uint64_t> page_writes{0};
    // Archive files written since the store opened; the reading connection's cache reads it too.
    ArchiveWrites archive_writes{0};
    // What listings show of archived threads, read from their archives once.
    ArchivedFactsCache archived_facts{archive_writes};
    // What listings read of the other threads.
    ListingCache listing;
};

// Read-only connections for long reads (listings, reports, the views' reads of every session), so
// that these hold neither the store's lock nor one another up: WAL readers do not block each
// other. A read takes an idle connection, or opens another up to `most`; past that (or when one
// cannot be opened) it reads on the main connection under the store's lock.
struct Store::Reader {
    // `writes` is the main connection's count, which outlives the reader.
    Reader(std::string path, std::filesystem::path archive, const ArchiveWrites& writes)
        : path(std::move(path)), archive(std::move(archive)), archived_facts(writes) {}

    struct Connection {
        sqlite::Db db;
        ListingCache listing;
    };
    // A connection taken for one read, given back when it ends; empty when none could be had.
    class Lease {
    public:
        Lease() = default;
        Lease(Reader& from, std::unique_ptr<Connection> c) : from_(&from), c_(std::move(c)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (!c_) return;
            std::lock_guard lk(from_->mu);
            from_->idle.push_back(std::move(c_));
        }
        explicit operator bool() const { return c_ != nullptr; }
        Connection* operator->() const { return c_.get(); }

    private:
        Reader* from_ = nullptr;
        std::unique_ptr<Connection> c_;
    };
    Lease take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                return Lease(*this, std::move(c));
            }
            if (open >= most) return {};
            ++open;
        }
        // Opened outside the lock: it reads the file's header.
        auto db = open_reading(path, busy_ms);
        if (!db) {
            log::debug("a reading connection did not open", {{"error", db.error().full()}});
            std::lock_guard lk(mu);
            --open;
            return {};
        }
        return Lease(*this, std::make_unique<Connection>(Connection{std::move(*db), {}}));
    }

    static constexpr std::size_t most = 4;
    static constexpr int busy_ms = 5000;
    const std::string path;
    const std::filesystem::path archive;
    // Shared by the reading connections and the quick reader; guarded by its own mutex.
    ArchivedFactsCache archived_facts;
    std::mutex mu;
    // Guarded by `mu`: the connections not taken, and how many there are in all.
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t open = 0;
};

// A read-only connection of its own for the short listings the event loop reads itself: a listing
// on the pool holds the reading connection for milliseconds, and the loop never waits for it. It is
// opened by the first page read on the pool, so that neither the start nor the loop pays for it.
struct Store::QuickReader {
    explicit QuickReader(std::string p) : path(std::move(p)) {}
    const std::string path;
    std::mutex mu;
    // Guarded by `mu`.
    std::optional<sqlite::Db> db;
    ListingCache listing;
    // The pages read last, each under the count of page writes read before its snapshot began;
    // a few, for the few limits asked.
    struct Kept {
        std::string viewer;
        std::int64_t limit = 0;
        std::uint64_t writes = 0;
        std::shared_ptr<const ThreadPage> page;
    };
    static constexpr std::size_t most_kept = 4;
    std::vector<Kept> kept;
    // Keeps the page unless one read after it is kept already.
    void keep(std::string_view viewer, std::int64_t limit, std::uint64_t writes, std::shared_ptr<const ThreadPage> page) {
        auto same = std::ranges::find_if(kept, [&](const Kept& k) { return k.viewer == viewer && k.limit == limit; });
        if (same == kept.end()) {
            if (kept.size() >= most_kept) kept.erase(kept.begin());
            kept.push_back({std::string(viewer), limit, writes, std::move(page)});
        } else if (same->writes <= writes) {
            same->writes = writes;
            same->page = std::move(page);
        }
    }
};

// Runs `body` under the lock with the list of notices it collects, then sends them.
template <class F>
auto Store::locked(F&& body) -> std::invoke_result_t<F&, Inner&, std::vector<Change>&> {
    using R = std::invoke_result_t<F&, Inner&, std::vector<Change>&>;
    Notices notes;
    std::optional<R> result;
    std::uint64_t unneeded_upto = 0;
    {
        std::lock_guard lk(mu_);
        if (broken_) return std::unexpected(Error("the store stopped after an operation failed midway"));
        try {
            result.emplace(body(*in_, notes));
        } catch (const std::exception& e) {
            result.emplace(std::unexpected(failed_midway(e)));
        }
        if (!in_->unneeded.empty()) unneeded_upto = in_->unneeded_seq;
        if (std::exchange(in_->page_touched, false)) in_->page_writes.fetch_add(1, std::memory_order_release);
    }
    publish(notes, unneeded_upto);
    return std::move(*result);
}

template <class F>
auto Store::read_apart(F&& body) -> std::invoke_result_t<F&, sqlite::Db&> {
    if (reader_)
        if (auto lease = reader_->take()) return lease->db.reading([&] { return body(lease->db); });
    return locked([&](Inner& in, Notices&) { return in.db.reading([&] { return body(in.db); }); });
}

// ---- Row readers (columns by name)
Result<ThreadRow> read_thread(sqlite::Stmt& st);
Result<ThreadWithConnect> read_thread_with_connect(sqlite::Stmt& st);
Result<Membership> read_membership(sqlite::Stmt& st);
Result<EntryRow> read_entry(sqlite::Stmt& st);
Result<MessageRow> read_message(sqlite::Stmt& st);

// ---- The same by position, for reads of many rows, where finding columns by name shows: the
// statement selects the named columns from column `first` on.
// ThreadRow's fields, in the order read_thread_at reads them.
inline constexpr std::string_view thread_columns =
    "id, surface, channel, thread_ts, title, auto_title, created_by, created_at, home, hidden_at, hidden_by, shown_at";
inline constexpr int thread_column_count = static_cast<int>(std::ranges::count(thread_columns, ',')) + 1;
Result<ThreadRow> read_thread_at(sqlite::Stmt& st, int first);
// Membership's fields, in the order read_membership_at reads them.
inline constexpr std::string_view membership_columns = "thread, session, connect, joined_at";
Result<Membership> read_membership_at(sqlite::Stmt& st, int first);
// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);
Result<SessionRow> read_session(sqlite::Stmt& st);
// A turns row (or columns of the same names); fails on a null kind or start.
Result<TurnSummary> read_turn(sqlite::Stmt& st);
// What the merged view would show for an archived thread's entries (in ascending order): its messages,
// each with its latest edit applied; rows are built only for the messages a reader asks for.
class ArchivedMessages {
public:
    explicit ArchivedMessages(const std::vector<EntryRow>& entries);
    // The message entries, in ascending order.
    const std::vector<const EntryRow*>& messages() const { return messages_; }
    MessageRow row(const EntryRow& message) const;

    std::optional<MessageRow> last() const {
        return messages_.empty() ? std::nullopt : std::optional<MessageRow>(row(*messages_.back()));
    }
    // Messages above `read_n` whose author is not one of `own` (a person's names).
    std::int64_t unread(std::int64_t read_n, const std::vector<std::string>& own) const;
    // The first 300 characters of the first message by a person.
    std::optional<std::string> first_person_text() const;

private:
    std::vector<const EntryRow*> messages_;
    std::unordered_map<std::int64_t, const EntryRow*> latest_edit_;
};

// The one insert of an entry row with all sixteen columns.
Status insert_entry(sqlite::Db& db, const EntryRow& e);
// The entry row of a new message, without its number.
EntryRow message_entry(NewMessage message);

// Single writes that several operations share; each runs inside the caller's lock (and
// transaction, where it has one) and sends no notice.
// The session's row (told notes at 8: a new session has nothing to catch up on).
Status insert_session_row(sqlite::Db& db, const SessionRow& row);
// The thread at this address, made when missing.
Result<ThreadRow> open_thread_row(sqlite::Db& db, std::string_view surface, std::string_view channel,
                                  std::string_view thread_ts, const std::optional<std::string>& title,
                                  const std::optional<std::string>& created_by,
                                  const std::optional<std::string>& home);
// True when the membership was added, false when it existed.
Result<bool> add_member(sqlite::Db& db, std::int64_t thread, std::string_view session, std::string_view connect);
// Marks the session active at `at`.
Status mark_active(sqlite::Db& db, std::string_view key, std::int64_t at);
// True when the message was newly queued for the session.
Result<bool> queue_delivery(sqlite::Db& db, std::int64_t thread, std::int64_t n, std::string_view session);
// Raises the viewer's read mark (it never goes down); gives the mark as stored.
Result<std::int64_t> raise_read(sqlite::Db& db, std::string_view viewer, std::int64_t thread, std::int64_t n);

}  // namespace orvane::store
