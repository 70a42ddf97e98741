#pragma once
// What the store keeps behind its lock, the steps its operations share while holding it, and the
// readers of its rows. Only the store's own sources include this.
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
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

struct Store::Inner {
    sqlite::Db db;
    std::filesystem::path archive;
    // Archived threads' entries read back, least recently used first.
    std::deque<std::pair<std::int64_t, Entries>> cache;
    std::optional<TempDir> temp;

    static constexpr std::size_t cache_size = 32;

    // ---- Archive files (the thread's entries moved out of the table and back)
    std::filesystem::path thread_archive_path(std::int64_t thread) const;
    Result<bool> is_archived(std::int64_t thread);
    Result<Entries> archived_entries(std::int64_t thread);
    Status archive_thread(std::int64_t thread);
    Status restore_thread(std::int64_t thread);
    void drop_cached(std::int64_t thread);

    // A transaction whose commit reaches the disk before it returns: for a caller that then deletes
    // a file holding the same data. Other commits are synced at checkpoints only.
    template <class F>
    auto durable_transaction(F&& body) -> std::invoke_result_t<F&> {
        TRY(db.exec("PRAGMA synchronous = FULL"));
        auto r = db.transaction(body);
        auto back = db.exec("PRAGMA synchronous = NORMAL");
        if (r && !back) return std::unexpected(std::move(back.error()));
        return r;
    }
};

// Runs `body` under the lock with the list of notices it collects, then sends them.
template <class F>
auto Store::locked(F&& body) -> std::invoke_result_t<F&, Inner&, std::vector<Change>&> {
    using R = std::invoke_result_t<F&, Inner&, std::vector<Change>&>;
    Notices notes;
    std::optional<R> result;
    {
        std::lock_guard lk(mu_);
        if (broken_) return std::unexpected(Error("the store stopped after an operation failed midway"));
        try {
            result.emplace(body(*in_, notes));
        } catch (const std::exception& e) {
            broken_ = true;
            log::error("store operation failed midway; the store is closed", {{"error", e.what()}});
            result.emplace(std::unexpected(Error(std::string("store operation failed midway: ") + e.what())));
        }
    }
    for (auto& c : notes) changes_.send(std::move(c));
    return std::move(*result);
}

// ---- Row readers (columns by name)
Result<ThreadRow> read_thread(sqlite::Stmt& st);
Result<ThreadWithConnect> read_thread_with_connect(sqlite::Stmt& st);
Result<Membership> read_membership(sqlite::Stmt& st);
Result<EntryRow> read_entry(sqlite::Stmt& st);

// The one insert of an entry row with all sixteen columns.
Status insert_entry(sqlite::Db& db, const EntryRow& e);

}  // namespace orvane::store
