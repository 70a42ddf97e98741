#include "base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "temp_dir.hpp"

namespace orvane::sqlite {
namespace {

Db memory() {
    auto db = Db::open(":memory:");
    EXPECT_TRUE(db) << db.error().full();
    EXPECT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"));
    return std::move(*db);
}

Result<std::string> name_of(Stmt& st) {
    std::string s;
    TRY(Row(st).get("name", s).status());
    return s;
}

TEST(Sqlite, BindsByPositionAndReadsByName) {
    auto db = memory();
    ASSERT_EQ(db.run("INSERT INTO t (name, n) VALUES (?, ?)", "a", std::int64_t{7}).value(), 1);
    ASSERT_EQ(db.run("INSERT INTO t (name, n) VALUES (?2, ?1)", std::optional<std::int64_t>{}, "b").value(), 1);
    auto names = db.all("SELECT * FROM t ORDER BY id", name_of);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
    auto n = db.value<std::optional<std::int64_t>>("SELECT n FROM t WHERE name = ?", "b");
    ASSERT_TRUE(n && *n);
    EXPECT_FALSE(**n);
    EXPECT_FALSE(db.value<std::int64_t>("SELECT n FROM t WHERE name = ?", "zzz").value());
}

// Names are found in any order, the same statement read again and again; of two columns with one
// name, the first.
TEST(Sqlite, ColumnsByNameInAnyOrderAndTheFirstOfTwinNames) {
    auto db = memory();
    auto read = [](Stmt& st) -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> v(4);
        TRY(Row(st).get("c", v[0]).get("a", v[1]).get("b", v[2]).get("a", v[3]).status());
        return v;
    };
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(db.one("SELECT 1 AS a, 2 AS b, 3 AS c", read).value(), (std::vector<std::int64_t>{3, 1, 2, 1}));
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(db.one("SELECT 4 AS b, 5 AS a, 6 AS c, 7 AS a", read).value(), (std::vector<std::int64_t>{6, 5, 4, 5}));
}

TEST(Sqlite, RefusesWhatWouldSilentlyGoWrong) {
    auto db = memory();
    ASSERT_TRUE(db.run("INSERT INTO t (name, n) VALUES ('x', 1)"));
    // The error's message, or "ok".
    auto err = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    struct Case {
        const char* what;
        std::string got;
        const char* message;
    };
    Case cases[] = {
        {"too few parameters", err(db.run("INSERT INTO t (name) VALUES (?)")),
         "wrong number of parameters: given 0, the statement takes 1"},
        {"too many parameters", err(db.run("SELECT 1", 5)), "wrong number of parameters: given 1, the statement takes 0"},
        {"two statements", err(db.run("SELECT 1; SELECT 2")), "more than one statement in the text"},
        {"rows from an effect", err(db.run("SELECT 1")), "a statement run for its effect gave rows"},
        {"text read as integer", err(db.one_value<std::int64_t>("SELECT name FROM t")),
         "column name (index 0) holds text, not an integer"},
        {"null read as text", err(db.one_value<std::string>("SELECT NULL")), "column NULL (index 0) holds null, not text"},
        {"no row", err(db.one_value<std::int64_t>("SELECT n FROM t WHERE 0")), "query returned no rows"},
        {"sqlite's own text", err(db.run("INSERT INTO nope VALUES (1)")), "no such table: nope"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.message) << c.what;
}

TEST(Sqlite, CachedStatementInUseGetsAFreshOne) {
    auto db = memory();
    ASSERT_TRUE(db.run("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)"));
    // Reading rows while running the same text again for each row must not disturb the outer walk.
    auto outer = db.cached("SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(outer);
    std::vector<std::string> seen;
    while (outer->step().value()) {
        std::string s;
        ASSERT_TRUE(outer->read(0, s));
        seen.push_back(s);
        auto again = db.all("SELECT name FROM t ORDER BY id", [](Stmt& st) { return Db::column0<std::string>(st); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->size(), 2u);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Sqlite, TransactionRollsBackOnError) {
    auto db = memory();
    auto r = db.transaction([&]() -> Status {
        TRY(db.run("INSERT INTO t (name) VALUES ('kept?')"));
        return fail("later step failed");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "later step failed");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.one_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
}

// A transaction that reads before it writes, while another connection of the same file holds the
// write lock for a moment (as a reader or a checkpoint does when it finds the log's index in the
// middle of a change): it waits for the lock instead of failing "database is locked".
TEST(Sqlite, ATransactionThatReadsFirstWaitsForTheWriteLock) {
    testing::TempDir dir;
    const auto path = (dir.path() / "t.db").string();
    auto holder = Db::open(path);
    ASSERT_TRUE(holder) << holder.error().full();
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
    auto writer = Db::open(path);
    ASSERT_TRUE(writer) << writer.error().full();
    // A busy handler that says when it was asked, then lets SQLite try again a while.
    std::atomic<bool> waited = false;
    sqlite3_busy_handler(
        writer->raw(),
        [](void* flag, int count) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return count < 5000 ? 1 : 0;
        },
        &waited);

    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    auto done = std::async(std::launch::async, [&] {
        return writer->transaction([&]() -> Status {
            auto last = TRY(writer->one_value<std::int64_t>("SELECT MAX(n) FROM t"));
            TRY(writer->run("INSERT INTO t VALUES (?)", last + 1));
            return {};
        });
    });
    EXPECT_TRUE(testing::eventually(
        [&] { return waited.load() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_TRUE(holder->exec("COMMIT"));
    auto wrote = done.get();
    EXPECT_TRUE(wrote) << wrote.error().full();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(holder->one_value<std::int64_t>("SELECT MAX(n) FROM t").value(), 2);
}

}  // namespace
}  // namespace orvane::sqlite
