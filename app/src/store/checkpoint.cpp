#include "store/checkpoint.hpp"

#include <sqlite3.h>

#include "base/log.hpp"

namespace orvane::store {

namespace {
int on_commit(void* self, sqlite3*, const char*, int log_pages) {
    if (log_pages >= Checkpointer::pages) static_cast<Checkpointer*>(self)->request();
    return SQLITE_OK;
}
}  // namespace

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(sqlite::Db& main, const std::string& path) {
    auto db = TRY(sqlite::Db::open(path));
    // A checkpoint reads and writes pages without keeping them: a small cache will do.
    TRY(db.exec("PRAGMA cache_size = -256"));
    TRY(main.exec("PRAGMA wal_autocheckpoint = 0"));
    auto cp = std::unique_ptr<Checkpointer>(new Checkpointer(std::move(db)));
    sqlite3_wal_hook(main.raw(), on_commit, cp.get());
    cp->thread_ = std::thread([c = cp.get()] { c->run(); });
    return cp;
}

void Checkpointer::stop(sqlite::Db& main) {
    sqlite3_wal_hook(main.raw(), nullptr, nullptr);
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Checkpointer::request() {
    {
        std::lock_guard lk(mu_);
        if (wanted_) return;
        wanted_ = true;
    }
    cv_.notify_one();
}

void Checkpointer::run() {
    for (;;) {
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return wanted_ || stopping_; });
            if (stopping_) return;
            wanted_ = false;
        }
        // Passive: readers and the writer go on; what cannot be copied now is copied next time.
        int rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log::warn("database checkpoint failed", {{"error", db_.message()}});
    }
}

}  // namespace orvane::store
