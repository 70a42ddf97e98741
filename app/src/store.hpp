#pragma once
// The station's one database: sessions, chat threads and their entries, deliveries, reads, turns,
// processes, jobs, viewer state and token usage in SQLite, archived threads in compressed files,
// and a broadcast of what each write changed. Every operation is synchronous and takes the store's
// one lock for its database work only; notices are sent after the lock is released.
//
// Invariants (the durability order):
// 1. An operation's database work runs under `mu_`; its notices, and the removal of archive files
//    it made unneeded, come after the lock is released.
// 2. Archiving a thread writes its archive file durably (temporary file, sync, rename, directory
//    sync) before the transaction that deletes its entry rows; when that transaction fails the file
//    is removed. From the commit on, the file is the entries' only copy.
// 3. Commits are synced at checkpoints, not one by one (write-ahead log, synchronous NORMAL): a
//    crash may lose the latest commits but leaves the database consistent. The checkpointer's own
//    thread and connection make the checkpoints; the store's lock is not held through them.
// 4. An archive file whose rows were restored is deleted only once the log holding the restore was
//    synced, so a crash cannot lose both; a file written again since is kept.
// 5. `broken_` is set when an operation threw while holding the lock (the connection may be half-way
//    through a change); from then on every operation fails without touching the connection.
// 6. The count of page writes moves, under the lock and after the operation's commit, whenever an
//    operation changed a row of a table that thread pages are read from; a page the loop kept is
//    given again only while the count has not moved since before its snapshot. The station's store
//    is the database's only writer while it is open, so no other commit can change a kept page.
// 7. The session tokens have a mutex of their own, taken after `mu_` by writers and alone by
//    lookups, which therefore never wait for the store's lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/records.hpp"
#include "store/usage.hpp"

namespace orvane::store {

// The records' clock (milliseconds since the Unix epoch).
using clock::now_ms;

class Checkpointer;

// What a write changed; one value per changed thing.
struct Change {
    struct Session { std::string key; };
    struct SessionRemoved { std::string key; };
    // The thread's row changed, or the listed entries were added or changed.
    struct Thread { std::int64_t id; std::vector<EntryRow> entries; };
    struct ThreadRemoved { std::int64_t id; };
    // The viewer's read mark as stored after the write.
    struct Read { std::string viewer; std::int64_t thread; std::int64_t n; };
    struct Identities { std::string viewer; };
    struct Pins { std::string viewer; };
    struct ViewerRows { std::string viewer; };
    struct Processes {};
    struct Job { std::string id; };
    struct JobRemoved { std::string id; std::string session; };
    struct Usage {};

    using Value = std::variant<Session, SessionRemoved, Thread, ThreadRemoved, Read, Identities, Pins, ViewerRows,
                               Processes, Job, JobRemoved, Usage>;
    Value what;

    // Only from one of the alternatives: a converting constructor open to every type would take
    // even an expected<Change, E>, and asking whether one converts would then depend on itself.
    template <class T>
        requires std::is_constructible_v<Value, T>
    Change(T v) : what(std::move(v)) {}
    template <class T>
    const T* as() const { return std::get_if<T>(&what); }
};

// A page of the thread listing: the newest threads, how many threads there are, and the rows of the
// sessions that follow the listed threads (those that exist, in no defined order).
struct ThreadPage {
    std::vector<ThreadListing> threads;
    std::int64_t total = 0;
    std::vector<SessionRow> sessions;
};

// The capacity of the change channel.
inline constexpr std::size_t change_capacity = 4096;
// The schema version this station reads and writes.
inline constexpr int schema_version = 12;

// Compresses the bytes whole (zstd, level 3) and writes them to the path durably: a temporary file,
// synced, renamed over the path, and the directory synced. Missing directories are made.
// (store/archive.cpp)
Status write_compressed(const std::filesystem::path& path, std::string_view bytes);

class Store {
public:
    // ---- Opening and the change channel (store.cpp)
    // Opens (creating when missing) the database at `path`; ":memory:" opens a private in-memory one.
    // Archives go to `archive`, else to "archive" beside the file (a new temporary directory for
    // ":memory:", removed with the store).
    static Result<std::shared_ptr<Store>> open(const std::string& path,
                                               std::optional<std::filesystem::path> archive = std::nullopt);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The change channel: subscribe for a receiver.
    broadcast::Broadcast<Change>& changes() { return changes_; }
    // Announces a session's change without touching the database.
    void notify(std::string key);
    std::filesystem::path archive_dir() const;
    // Where an archived session's transcript copy lives; unarchiving the session deletes it.
    std::filesystem::path transcript_copy(std::string_view key) const;

    // ---- Processes and profile status (store/processes.cpp)
    // `start` names the leader for good (see ProcessStart); none when it could not be read.
    Status record_process(std::int64_t pgid, std::int64_t started_at, std::string_view runtime,
                          std::string_view label, const std::optional<ProcessStart>& start = std::nullopt);
    Status forget_process(std::int64_t pgid);
    Result<std::vector<ProcessRow>> list_processes();
    Status set_profile_check(std::string_view profile, const boost::json::value& check);
    Status set_profile_quota(std::string_view profile, const boost::json::value& quota);
    Result<std::vector<ProfileStatus>> profile_status();

    // ---- Threads and memberships (store/threads.cpp)
    Result<std::optional<ThreadRow>> thread_at(std::string_view surface, std::string_view channel,
                                               std::string_view thread_ts);
    Result<std::optional<ThreadRow>> get_thread(std::int64_t id);
    Result<std::optional<ThreadRow>> home_chat(std::string_view session);
    Result<std::optional<ThreadWithConnect>> session_thread(std::string_view session, std::string_view channel,
                                                            std::string_view thread_ts);
    Result<std::optional<ThreadWithConnect>> latest_thread(std::string_view session);
    Result<std::vector<ThreadRow>> threads_at(std::string_view channel, std::string_view thread_ts);
    Result<std::vector<ThreadWithConnect>> session_threads(std::string_view session);
    Result<std::vector<Membership>> thread_sessions(std::int64_t thread);
    Result<std::vector<ThreadRow>> chats_of_their_own();
    // Finds the thread at this address or makes it; a thread made by a racing caller is returned as is.
    Result<ThreadRow> open_thread_of(std::string_view surface, std::string_view channel, std::string_view thread_ts,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& created_by,
                                     const std::optional<std::string>& home);
    Result<ThreadRow> open_thread(std::string_view surface, std::string_view channel, std::string_view thread_ts,
                                  const std::optional<std::string>& title,
                                  const std::optional<std::string>& created_by);
    // True when the membership was added, false when it existed.
    Result<bool> join_thread(std::int64_t thread, std::string_view session, std::string_view connect);
    Status set_thread_title(std::int64_t thread, const std::optional<std::string>& title);

    // ---- Sessions (store/sessions.cpp)
    Status insert_session(const SessionRow& row);
    Result<std::optional<SessionRow>> get_session(std::string_view key);
    Result<std::optional<SessionRow>> session_by_token(std::string_view token);
    // The key of the session with this token, answered from memory without the store's lock.
    Result<std::optional<std::string>> session_key_by_token(std::string_view token);
    // Most recently active first.
    Result<std::vector<SessionRow>> list_sessions();
    // Every session's key and connect, in no defined order.
    Result<std::vector<SessionKey>> session_keys();
    // The rows of these sessions (those that exist), in no defined order.
    Result<std::vector<SessionRow>> sessions_of(const std::vector<std::string>& keys);
    // Runs one statement on the session's row, then announces the session whether or not a row changed.
    Status update_session(std::string_view sql, const std::vector<sqlite::Value>& params, std::string_view key);
    Status set_session_model(std::string_view key, const std::optional<std::string>& model,
                             const std::optional<std::string>& effort);
    Status set_session_profile(std::string_view key, std::string_view profile, bool pinned);
    Status set_title(std::string_view key, const std::optional<std::string>& title);
    // Marks the session active now, silently.
    Status touch(std::string_view key);
    // Inserts the session with its own chat in the built-in chat (titled as the session), the
    // station's first message there and its maker's read mark at it, in one transaction: when
    // it fails, none of them is stored. Gives the chat. The notices are those of the steps one by
    // one (`insert_session`, `open_thread_of`, `join_thread`, `insert_message`, `set_read`).
    Result<ThreadRow> insert_session_with_chat(const SessionRow& row, const OwnChat& chat);
    // Deletes the session and what refers to it, and the threads no other session follows.
    Status delete_session(std::string_view key);
    // One item per session (or only the given one's), in no defined order.
    Result<std::vector<SessionStats>> session_stats(const std::optional<std::string>& key);

    // ---- Turns (store/turns.cpp)
    Status start_turn_for(std::string_view id, std::string_view session, std::string_view kind, const TurnFor& for_);
    Status end_turn(std::string_view id, std::string_view outcome, const std::optional<std::string>& detail,
                    const std::optional<std::string>& declared, std::optional<std::int64_t> wait_seconds);
    // Ends every turn of the session that has no end yet (cut off under a running station) with
    // the outcome and detail; the number ended.
    Result<std::int64_t> end_open_turns(std::string_view session, std::string_view outcome, std::string_view detail);
    Result<std::optional<TurnSummary>> last_turn(std::string_view session);
    // Oldest first, with the turns' ids.
    Result<std::vector<std::pair<std::string, TurnSummary>>> list_turns(std::string_view session);
    Result<bool> has_turns(std::string_view session);
    Status set_need(std::string_view id, std::string_view need);
    Status set_wait_for(std::string_view id, std::string_view wait_for);
    Status set_about(std::string_view id, const std::optional<TurnAbout>& about);
    // Rewrites the session's latest turn when it ended waiting; true when it did.
    Result<bool> stop_wait(std::string_view session);
    Result<std::int64_t> told_notes(std::string_view session);
    Status set_told_notes(std::string_view session, std::int64_t count);

    // ---- Hiding threads and archiving sessions (store/hiding.cpp); "manual" or "auto" as who acts
    Status set_thread_hidden(std::int64_t thread, bool hidden, std::string_view by);
    Status set_archived(std::string_view session, bool archived, std::string_view by);
    // The same two in halves, for a caller on the event loop: the mark alone (short), then the
    // settling of the threads' entries into or out of their archive files (file writes and syncs:
    // on the blocking pool). Each thread is settled in its own hold of the lock, from the marks as
    // they are then, so a message or a restore in between is settled as it left things. Until
    // settled, a thread marked hidden keeps its entries in the table (a crash leaves it so). The
    // marks send no notice: the settling announces each thread, and the caller of `mark_archived`
    // announces the session (`notify`) once its threads are settled.
    Status mark_thread_hidden(std::int64_t thread, bool hidden, std::string_view by);
    // Gives the threads the session follows.
    Result<std::vector<std::int64_t>> mark_archived(std::string_view session, bool archived, std::string_view by);
    Status settle_threads(const std::vector<std::int64_t>& threads);

    // ---- Entries and messages (store/entries.cpp)
    // Appends the message unless the thread holds one with its ts already.
    Result<Inserted> insert_message(NewMessage message);
    // `insert_message`, then queues the message for every session that follows its thread and
    // marks each session it was newly queued for active, in one transaction with the insert: when
    // it fails, neither the message nor a delivery is stored. The notices are those of
    // `insert_message` and then `deliver`.
    Result<Posted> post_message(NewMessage message);
    // `post_message` into a thread of `surface` only: none, with nothing stored, when the thread
    // is not there or is of another surface. The thread is checked under the same lock as the
    // post is written.
    Result<std::optional<Posted>> post_message_in(std::string_view surface, NewMessage message);
    // The thread id when an edit was appended; none for an unknown thread or message or an unchanged text.
    Result<std::optional<std::int64_t>> edit_message(std::string_view surface, std::string_view channel,
                                                     std::string_view thread_ts, std::string_view ts,
                                                     std::string_view text);
    Result<std::optional<ThreadRow>> thread_of_message(std::string_view surface, std::string_view channel,
                                                       std::string_view ts);
    Result<std::optional<MessageRow>> message_at(std::int64_t thread, std::string_view ts);
    Result<std::optional<MessageRow>> last_message(std::int64_t thread);
    // The number of the thread's last entry; 0 when it has none.
    Result<std::int64_t> last_entry(std::int64_t thread);
    // Up to `limit` entries below `before` (all when absent), the highest ones, in ascending order.
    Result<std::vector<EntryRow>> entries_before(std::int64_t thread, std::optional<std::int64_t> before,
                                                 std::int64_t limit);
    Result<std::vector<EntryRow>> entries_between(std::int64_t thread, std::int64_t from, std::int64_t to);
    Result<std::vector<MessageRow>> messages_before(std::int64_t thread, std::optional<std::int64_t> before,
                                                    std::int64_t limit);
    Result<std::int64_t> people_said_after(std::int64_t thread, std::int64_t n);
    Result<std::vector<AgentPost>> posts_by(std::string_view author);
    // The entry (thread, n) as `posts_by` gives it; none when it is not an agent's message.
    Result<std::optional<AgentPost>> agent_post(std::int64_t thread, std::int64_t n);

    // ---- Deliveries and read marks (store/deliveries.cpp)
    using EntryRef = std::pair<std::int64_t, std::int64_t>;  // (thread, n)
    // Queues the message for the sessions, each marked active as it is queued; gives those for
    // which it was newly queued.
    Result<std::vector<std::string>> deliver(std::int64_t thread, std::int64_t n,
                                             const std::vector<std::string>& sessions);
    Status mark_delivered(std::string_view session, const std::vector<EntryRef>& messages);
    Status mark_undelivered(std::string_view session, const std::vector<EntryRef>& messages);
    // In delivery order.
    Result<std::vector<PendingMessage>> pending_messages(std::string_view session);
    Result<std::vector<std::string>> sessions_with_pending();
    Result<std::vector<std::int64_t>> heard_threads(std::string_view session);
    // Raises the viewer's read mark (it never goes down); gives the mark as stored.
    Result<std::int64_t> set_read(std::string_view viewer, std::int64_t thread, std::int64_t n);
    // Messages above the viewer's read mark that the viewer did not write.
    Result<std::int64_t> unread_count(std::string_view viewer, std::int64_t thread);
    Result<std::optional<std::int64_t>> last_read_at(std::int64_t thread);

    // ---- Cards (store/cards.cpp)
    Result<std::optional<PendingCard>> pending_card(std::int64_t thread);
    // The same for several threads in one read: the threads with an open card, to it.
    Result<std::map<std::int64_t, PendingCard>> pending_cards(const std::vector<std::int64_t>& threads);
    // True when the card is now closed by this choice (also when it already was).
    Result<bool> close_card(std::string_view viewer, std::int64_t thread, std::int64_t n, std::string_view choice);
    // True when the author's card message was found and is now closed.
    Result<bool> withdraw_card(std::string_view author, std::int64_t thread, std::string_view ts);

    // ---- Viewer and connect state (store/viewer.cpp)
    Result<std::optional<std::string>> binding(std::string_view connect);
    Status set_binding(std::string_view connect, const std::optional<std::string>& session);
    Result<std::map<std::string, std::string>> list_bindings();
    Result<std::vector<std::string>> slack_identities(std::string_view viewer);
    Status set_slack_identity(std::string_view viewer, std::string_view slack_user, bool claim);
    // Session key to the time it was pinned.
    Result<std::map<std::string, std::int64_t>> pins(std::string_view viewer);
    Status set_pin(std::string_view viewer, std::string_view session, bool pin);
    Result<std::set<std::string>> pinned_sessions();
    Result<std::optional<std::string>> widget_state(std::string_view session, std::string_view path);
    Status put_widget_state(std::string_view session, std::string_view path, std::string_view state,
                            const std::optional<std::string>& model);
    // Least recently updated first.
    Result<std::vector<WidgetModel>> untold_widget_models(std::string_view session);
    // Marks (path, model) pairs told while the stored model is still the one told.
    Status mark_widget_models_told(std::string_view session,
                                   const std::vector<std::pair<std::string, std::string>>& told);
    Status dismiss(std::string_view viewer, std::int64_t thread, std::int64_t n);
    Result<std::set<EntryRef>> dismissed(std::string_view viewer);
    Status keep_chat(std::string_view viewer, std::int64_t thread);
    // The viewer's kept chats, or those anybody kept.
    Result<std::set<std::int64_t>> kept_chats(const std::optional<std::string>& viewer);

    // ---- Thread listings and titles (store/listings.cpp)
    // All threads, a session's, or one (the thread id wins), newest message first. With a limit, only
    // the `limit` threads of the latest activity (their last message, else their creation).
    Result<std::vector<ThreadListing>> list_threads(std::string_view viewer, const std::optional<std::string>& session,
                                                    std::optional<std::int64_t> thread,
                                                    std::optional<std::int64_t> limit = std::nullopt);
    Result<std::int64_t> count_threads();
    // The viewer's unread count of every thread by its id, as list_threads counts them, without
    // the rest of a listing.
    Result<std::unordered_map<std::int64_t, std::int64_t>> unread_counts(std::string_view viewer);
    // The listing of every thread, or of the `limit` of the latest activity, as a page read in one
    // read transaction; on the read-only connection when the store has one, so that it holds up no
    // writer. It may take milliseconds over thousands of threads: call it off the event loop.
    Result<ThreadPage> thread_page(std::string_view viewer, std::optional<std::int64_t> limit);
    // The newest `limit` as `thread_page` reads them, only when that is quick, for a caller on the
    // event loop: on a connection of the loop's own (opened by the first `thread_page`), within
    // `budget`, and with every archived thread's facts already kept by a listing on the pool (no
    // archive file is opened or looked at). Otherwise no page, and the caller reads it off the
    // loop with `thread_page`. A page read here, or by `thread_page` with a limit, is kept and
    // given again, without a statement, until the store writes a row a page is made of.
    struct QuickPage {
        std::shared_ptr<const ThreadPage> page;
        // The read ran out of its budget: the store is large, and another try soon would too.
        bool over_budget = false;
    };
    QuickPage thread_page_quick(std::string_view viewer, std::int64_t limit, std::chrono::microseconds budget);
    // The page `thread_page_quick` would give again without a read; none when no current one is
    // kept (or another thread holds the loop's connection). Never reads.
    std::shared_ptr<const ThreadPage> kept_page(std::string_view viewer, std::int64_t limit);
    // Session key to the person keys of its threads, earliest writer first.
    Result<std::map<std::string, std::vector<std::string>>> participants(const std::optional<std::string>& session);
    Result<AutoTitle> auto_title(std::int64_t thread);
    Status set_auto_title(std::int64_t thread, std::string_view title, std::uint32_t added);

    // ---- Jobs and job notices (store/jobs.cpp)
    Status insert_job(const JobRow& job);
    Result<std::optional<JobRow>> get_job(std::string_view id);
    Result<std::optional<JobRow>> job_by_token(std::string_view token);
    // Newest start first; every session's when none is given.
    Result<std::vector<JobRow>> list_jobs(const std::optional<std::string>& session);
    // The same rows, in the same order, each handed to `visit` as it is read, under the store's lock
    // (a long list is never gathered). The row is reused from one call to the next. `visit` must
    // not call back into the store nor take locks of its own.
    Status each_job(const std::optional<std::string>& session, const std::function<void(const JobRow&)>& visit);
    // How many of the session's jobs are "running".
    Result<std::int64_t> running_jobs(std::string_view session);
    // How many "running" jobs have a session label that begins with `prefix`.
    Result<std::int64_t> running_jobs_labelled(std::string_view prefix);
    // Runs one UPDATE of the job's row, then announces the job when it exists.
    Status update_job(std::string_view sql, const std::vector<sqlite::Value>& params, std::string_view id);
    Status job_ended(std::string_view id, std::string_view state, std::optional<std::int64_t> exit_code);
    // Deletes the session's ended jobs and their notices; gives their (id, log path).
    Result<std::vector<std::pair<std::string, std::string>>> clear_ended_jobs(std::string_view session);
    // Adds a notice and keeps the job's newest 50.
    Status add_job_notice(std::string_view id, std::string_view text);
    // Adds the posted notices in one transaction, in their order, each to the job its token names,
    // and keeps each of those jobs' newest 50. Gives each notice's job: none for an unknown token,
    // whose notice is not stored; a notice with an empty text, or for a job that is not running,
    // is looked up and not stored. When
    // the transaction fails, none of them is stored.
    Result<std::vector<std::optional<JobRow>>> add_posted_notices(const std::vector<PostedNotice>& notices);
    // Newest first.
    Result<std::vector<JobNotice>> job_notices(std::string_view id, std::int64_t limit);

    // ---- Token usage (store/usage.cpp)
    Result<std::map<std::string, UsageFile>> usage_files();
    Result<std::optional<std::int64_t>> usage_since();
    // Never empty.
    Result<std::vector<UsageTurn>> usage_turns(std::string_view session);
    // Stores the records and the file's progress together; gives how many records were new.
    Result<std::int64_t> record_usage(std::string_view path, const UsageFile& file, std::string_view runtime,
                                      const std::vector<UsageRecord>& records);
    // Groups by day (shifted by `offset_minutes` east of UTC) and the other keys; from <= at < to.
    Result<std::vector<UsageGroup>> usage_groups(std::int64_t from, std::int64_t to, std::int64_t offset_minutes);
    Result<std::vector<std::pair<ThreadRow, std::optional<std::string>>>> usage_threads(
        const std::vector<std::int64_t>& ids);
    Result<std::vector<std::string>> usage_active_sessions(std::int64_t since);

    struct Inner;

private:
    Store();
    template <class F>
    auto locked(F&& body) -> std::invoke_result_t<F&, Inner&, std::vector<Change>&>;
    // Runs `body(db)` in one read transaction on a reading connection, or on the main connection
    // under the lock when no reading connection can be had.
    template <class F>
    auto read_apart(F&& body) -> std::invoke_result_t<F&, sqlite::Db&>;
    // The steps of `locked` that do not depend on its body, compiled once: closing the store when
    // a body threw (under the lock), and sending the notices and removing unneeded archive files
    // (after it).
    Error failed_midway(const std::exception& e);
    void publish(std::vector<Change>& notes, std::uint64_t unneeded_upto);
    // Deletes the archive files made unneeded by changes up to `upto`, once those are on disk.
    void remove_unneeded(std::uint64_t upto);

    mutable std::mutex mu_;
    // Set when an operation ended abnormally while holding the lock: the connection may be half-way
    // through a change, so no later operation uses it.
    bool broken_ = false;
    std::unique_ptr<Inner> in_;
    std::unique_ptr<Checkpointer> checkpointer_;
    // Read-only connections for long reads, so that they do not hold the store's lock (a file
    // database only; an in-memory one has no second connection).
    struct Reader;
    std::unique_ptr<Reader> reader_;
    struct QuickReader;
    std::unique_ptr<QuickReader> quick_;
    broadcast::Broadcast<Change> changes_{change_capacity};
};

}  // namespace orvane::store
