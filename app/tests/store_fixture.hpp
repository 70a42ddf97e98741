#pragma once
// Helpers shared by the store's tests: a scratch directory, a store in it, and the notices it sent
// written as short texts ("Session s1", "Thread 3 [1,2]").
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::store::testing {

using orvane::testing::TempDir;

inline std::string describe(const Change& c) {
    using C = Change;
    if (auto* x = c.as<C::Session>()) return "Session " + x->key;
    if (auto* x = c.as<C::SessionRemoved>()) return "SessionRemoved " + x->key;
    if (auto* x = c.as<C::Thread>()) {
        std::string s = "Thread " + std::to_string(x->id) + " [";
        for (std::size_t i = 0; i < x->entries.size(); ++i)
            s += (i ? "," : "") + std::to_string(x->entries[i].n);
        return s + "]";
    }
    if (auto* x = c.as<C::ThreadRemoved>()) return "ThreadRemoved " + std::to_string(x->id);
    if (auto* x = c.as<C::Read>()) return "Read " + x->viewer + " " + std::to_string(x->thread) + " " + std::to_string(x->n);
    if (auto* x = c.as<C::Identities>()) return "Identities " + x->viewer;
    if (auto* x = c.as<C::Pins>()) return "Pins " + x->viewer;
    if (auto* x = c.as<C::ViewerRows>()) return "ViewerRows " + x->viewer;
    if (c.as<C::Processes>()) return "Processes";
    if (auto* x = c.as<C::Job>()) return "Job " + x->id;
    if (auto* x = c.as<C::JobRemoved>()) return "JobRemoved " + x->id + " " + x->session;
    return "Usage";
}

// A store with a receiver of its notices.
struct Opened {
    boost::asio::io_context io;
    std::shared_ptr<Store> store;
    std::unique_ptr<broadcast::Broadcast<Change>::Receiver> rx;

    explicit Opened(const std::string& path) {
        auto s = Store::open(path);
        EXPECT_TRUE(s) << (s ? "" : s.error().full());
        if (s) store = *s;
        if (store) rx = store->changes().subscribe(io.get_executor());
    }
    Store* operator->() { return store.get(); }

    // The notices sent since the last call.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        while (auto got = rx->try_recv())
            if (*got) out.push_back(describe(**got));
        return out;
    }
};

using orvane::testing::session_row;

template <class T>
T ok(Result<T> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(*r);
}
inline void ok(Status s) {
    EXPECT_TRUE(s) << (s ? "" : s.error().full());
    if (!s) throw std::runtime_error(s.error().full());
}

// A store in a scratch directory, with its notices, and a connection of the test's own.
class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir.path() / "tovik.db").string();
    Opened s{path};

    sqlite::Db raw() { return ok(sqlite::Db::open(path)); }
    void sql(const std::string& script) {
        auto db = raw();
        ok(db.exec(script));
    }
};

}  // namespace orvane::store::testing
