#pragma once
// The station's one database: sessions, chat threads and their entries, deliveries, reads, turns,
// processes, jobs, viewer state and token usage in SQLite, archived threads in compressed files,
// and a broadcast of what each write changed. Every operation is synchronous and takes the store's
// one lock for its database work only; notices are sent after the lock is released.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/broadcast.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/records.hpp"

namespace orvane::store {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_ms();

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

    template <class T>
    Change(T v) : what(std::move(v)) {}
    template <class T>
    const T* as() const { return std::get_if<T>(&what); }
};

// The capacity of the change channel.
inline constexpr std::size_t change_capacity = 4096;
// The schema version this station reads and writes.
inline constexpr int schema_version = 12;

// Compresses the bytes whole (zstd, level 3) and writes them to the path durably: a temporary file,
// synced, renamed over the path, and the directory synced. Missing directories are made.
Status write_compressed(const std::filesystem::path& path, std::string_view bytes);

class Store {
public:
    // Opens (creating when missing) the database at `path`; ":memory:" opens a private in-memory one.
    // Archives go to `archive`, else to "archive" beside the file (a new temporary directory for
    // ":memory:", removed with the store).
    static Result<std::shared_ptr<Store>> open(const std::string& path,
                                               std::optional<std::filesystem::path> archive = std::nullopt);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The change channel: subscribe for a receiver.
    Broadcast<Change>& changes() { return changes_; }
    // Announces a session's change without touching the database.
    void notify(std::string key);
    std::filesystem::path archive_dir() const;

    // ---- Processes and profile status
    Status record_process(std::int64_t pgid, std::int64_t started_at, std::string_view runtime,
                          std::string_view label);
    Status forget_process(std::int64_t pgid);
    Result<std::vector<ProcessRow>> list_processes();
    Status set_profile_check(std::string_view profile, const boost::json::value& check);
    Status set_profile_quota(std::string_view profile, const boost::json::value& quota);
    Result<std::vector<ProfileStatus>> profile_status();

    // ---- Threads and memberships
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

    // ---- Sessions
    Status insert_session(const SessionRow& row);
    Result<std::optional<SessionRow>> get_session(std::string_view key);
    Result<std::optional<SessionRow>> session_by_token(std::string_view token);
    // Most recently active first.
    Result<std::vector<SessionRow>> list_sessions();
    // Runs one statement on the session's row, then announces the session whether or not a row changed.
    Status update_session(std::string_view sql, const std::vector<sqlite::Value>& params, std::string_view key);
    Status set_session_model(std::string_view key, const std::optional<std::string>& model,
                             const std::optional<std::string>& effort);
    Status set_session_profile(std::string_view key, std::string_view profile, bool pinned);
    Status set_title(std::string_view key, const std::optional<std::string>& title);
    // Marks the session active now, silently.
    Status touch(std::string_view key);
    // Deletes the session and what refers to it, and the threads no other session follows.
    Status delete_session(std::string_view key);
    // One item per session (or only the given one's), in no defined order.
    Result<std::vector<SessionStats>> session_stats(const std::optional<std::string>& key);

    // ---- Turns
    Status start_turn_for(std::string_view id, std::string_view session, std::string_view kind, const TurnFor& for_);
    Status end_turn(std::string_view id, std::string_view outcome, const std::optional<std::string>& detail,
                    const std::optional<std::string>& declared, std::optional<std::int64_t> wait_seconds);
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

    // ---- Hiding threads and archiving sessions ("manual" or "auto" as who acts)
    Status set_thread_hidden(std::int64_t thread, bool hidden, std::string_view by);
    Status set_archived(std::string_view session, bool archived, std::string_view by);

    // ---- Entries and messages
    // Appends the message unless the thread holds one with its ts already.
    Result<Inserted> insert_message(NewMessage message);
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

    // ---- Deliveries and read marks
    // Queues the message for the sessions; gives those for which it was newly queued.
    Result<std::vector<std::string>> deliver(std::int64_t thread, std::int64_t n,
                                             const std::vector<std::string>& sessions);

    struct Inner;

private:
    Store();
    template <class F>
    auto locked(F&& body) -> std::invoke_result_t<F&, Inner&, std::vector<Change>&>;
    // Deletes the archive files made unneeded by changes up to `upto`, once those are on disk.
    void remove_unneeded(std::uint64_t upto);

    mutable std::mutex mu_;
    // Set when an operation ended abnormally while holding the lock: the connection may be half-way
    // through a change, so no later operation uses it.
    bool broken_ = false;
    std::unique_ptr<Inner> in_;
    std::unique_ptr<Checkpointer> checkpointer_;
    Broadcast<Change> changes_{change_capacity};
};

}  // namespace orvane::store
