#pragma once
// Copies the write-ahead log into the database on a thread and connection of its own, so that store
// operations do not hold the store's lock through the disk flushes a checkpoint makes; only a log
// grown past `restart_pages` has the writer restart it, lock held.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace orvane::store {

class Checkpointer {
public:
    // The log's size in pages at which a checkpoint is asked for (SQLite's own default).
    static constexpr int pages = 1000;
    // The log's size in pages past which the writer restarts it itself. Under a continuous writer a
    // passive checkpoint never catches up with the log's end, and the log is reset only once every
    // frame was copied: without this it grows for as long as the writes go on.
    static constexpr int restart_pages = 2 * pages;
    // How long a statement waits for another connection's lock (the store's own setting).
    static constexpr int busy_timeout_ms = 5000;

    // Watches the commits of `main` (whose own automatic checkpoints it turns off) on the file at `path`.
    static Result<std::unique_ptr<Checkpointer>> start(sqlite::Db& main, const std::string& path);
    ~Checkpointer();

    // Asks for a checkpoint; returns at once.
    void request();
    // Runs a checkpoint on the writer's connection `db` that restarts the log, after the thread's
    // checkpoint under way, if any (called by the writer after a commit).
    void restart(sqlite3* db, const char* name);
    // Stops watching `main` and ends the thread (before `main` is closed).
    void stop(sqlite::Db& main);

private:
    explicit Checkpointer(sqlite::Db db) : db_(std::move(db)) {}
    void run();

    sqlite::Db db_;
    std::mutex mu_;
    // Held through each checkpoint, the thread's and the writer's restarts: one at a time.
    std::mutex run_mu_;
    std::condition_variable cv_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvane::store
