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
#include "store/records.hpp"

namespace orvane::store {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_ms();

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

    struct Inner;

private:
    Store();
    template <class F>
    auto locked(F&& body) -> std::invoke_result_t<F&, Inner&, std::vector<Change>&>;

    mutable std::mutex mu_;
    // Set when an operation ended abnormally while holding the lock: the connection may be half-way
    // through a change, so no later operation uses it.
    bool broken_ = false;
    std::unique_ptr<Inner> in_;
    Broadcast<Change> changes_{change_capacity};
};

}  // namespace orvane::store
