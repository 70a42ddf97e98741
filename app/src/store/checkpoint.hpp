#pragma once
// Copies the write-ahead log into the database on a thread and connection of its own, so that no
// store operation holds the store's lock through the disk flushes a checkpoint makes.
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

    // Watches the commits of `main` (whose own automatic checkpoints it turns off) on the file at `path`.
    static Result<std::unique_ptr<Checkpointer>> start(sqlite::Db& main, const std::string& path);
    ~Checkpointer();

    // Asks for a checkpoint; returns at once.
    void request();
    // Stops watching `main` and ends the thread (before `main` is closed).
    void stop(sqlite::Db& main);

private:
    explicit Checkpointer(sqlite::Db db) : db_(std::move(db)) {}
    void run();

    sqlite::Db db_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvane::store
