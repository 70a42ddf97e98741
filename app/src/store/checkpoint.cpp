#include "store/checkpoint.hpp"

#include <sqlite3.h>

#include "base/log.hpp"

namespace orvane::store {

namespace {
// How long the writer's restart waits for readers to move to the latest snapshot; a reader that
// stays longer makes it a passive checkpoint, and the next commit tries again.
constexpr int restart_wait_ms = 20;

int on_commit(void* self, sqlite3* db, const char* name, int log_pages) {
    auto* cp = static_cast<Checkpointer*>(self);
    if (log_pages >= Checkpointer::restart_pages) cp->restart(db, name);
    else if (log_pages >= Checkpointer::pages) cp->request();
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

void Checkpointer::restart(sqlite3* db, const char* name) {
    // The writer's own connection copies every frame and has the next commit start the log again
    // from its beginning. A checkpoint of the thread's under way would make it give up at once: it
    // waits for that one to end, and no other starts meanwhile.
    std::lock_guard running(run_mu_);
    sqlite3_busy_timeout(db, restart_wait_ms);
    int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) log::warn("database log restart failed", {{"error", sqlite3_errmsg(db)}});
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
        std::lock_guard running(run_mu_);
        int rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log::warn("database checkpoint failed", {{"error", db_.message()}});
    }
}

}  // namespace orvane::store
