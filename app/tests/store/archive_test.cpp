#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/files.hpp"
#include "store/inner.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;
using testing::TempDir;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

EntryRow entry(std::int64_t thread, std::int64_t n, std::string text) {
    EntryRow e;
    e.thread = thread;
    e.n = n;
    e.ts = "ts" + std::to_string(n);
    e.author = "u";
    e.text = std::move(text);
    e.at = 1000 + n;
    return e;
}

// The shared archive steps, driven on a connection of their own to a store's database.
class StoreArchive : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir.path() / "tovik.db").string();
    std::shared_ptr<Store> store = ok(Store::open(path));
    Store::Inner in{ok(sqlite::Db::open(path)), dir.path() / "archive"};

    std::int64_t thread_with(int entries) {
        auto t = ok(store->open_thread("slack:T", "C", std::to_string(next_++), std::nullopt, std::nullopt));
        for (int n = 1; n <= entries; ++n) ok(insert_entry(in.db, entry(t.id, n, "text " + std::to_string(n))));
        return t.id;
    }
    std::int64_t rows(std::int64_t thread) {
        return ok(in.db.one_value<std::int64_t>("SELECT COUNT(*) FROM entries WHERE thread = ?", thread));
    }

private:
    int next_ = 1;
};

TEST_F(StoreArchive, MovesEntriesOutAndBackWithTheirNumbers) {
    auto id = thread_with(3);
    auto before = ok(in.db.all("SELECT * FROM entries WHERE thread = ? ORDER BY n", read_entry, id));
    ok(in.archive_thread(id));
    auto file = in.thread_archive_path(id);
    EXPECT_EQ(file, dir.path() / "archive" / "threads" / (std::to_string(id) + ".jsonl.zst"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(rows(id), 0);
    EXPECT_TRUE(ok(in.is_archived(id)));
    // Any zstd reader sees one line of compact JSON per entry.
    std::string expected;
    for (const auto& e : before) expected += to_text(e) + "\n";
    EXPECT_EQ(run("zstd -dc '" + file.string() + "'"), expected);
    EXPECT_EQ(*ok(in.archived_entries(id)), before);

    ok(in.restore_thread(id));
    // The file goes once the restoring commit is on disk (the store does that after the operation).
    ASSERT_EQ(in.unneeded.size(), 1u);
    EXPECT_EQ(in.unneeded[0].first, file);
    EXPECT_FALSE(ok(in.is_archived(id)));
    EXPECT_EQ(ok(in.db.all("SELECT * FROM entries WHERE thread = ? ORDER BY n", read_entry, id)), before);
    EXPECT_TRUE(in.cache.empty());
}

TEST_F(StoreArchive, ReadsFilesOfOtherWritersAndLooseLines) {
    auto id = thread_with(0);
    std::string text = to_text(entry(id, 1, "a")) + "\r\n\n" + to_text(entry(id, 2, "b"));  // no final line feed
    auto plain = dir.path() / "plain.jsonl";
    ok(files::write_in_place(plain, text));
    ok(files::create_dirs(dir.path() / "archive" / "threads", 0700));
    // The command-line tool writes from a pipe, so its frame does not state its size.
    run("cat '" + plain.string() + "' | zstd -3 -q -c > '" + in.thread_archive_path(id).string() + "'");
    ok(in.db.run("UPDATE threads SET archived_at = 1 WHERE id = ?", id));
    auto got = ok(in.archived_entries(id));
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], entry(id, 1, "a"));
    EXPECT_EQ((*got)[1], entry(id, 2, "b"));
}

TEST_F(StoreArchive, TextsThatAreNotUtf8AreArchivedMendedAndReadBack) {
    // Rows from a store restored from elsewhere: their archive must still be one a reader takes.
    auto id = thread_with(0);
    auto bad = entry(id, 1, "bad\xff");
    bad.author = "\xc3(";
    ok(insert_entry(in.db, bad));
    ok(in.archive_thread(id));
    auto got = ok(in.archived_entries(id));
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].text, "bad\uFFFD");
    EXPECT_EQ((*got)[0].author, "\uFFFD(");
}

TEST_F(StoreArchive, EmptyThreadArchivesToAnEmptyText) {
    auto id = thread_with(0);
    ok(in.archive_thread(id));
    EXPECT_EQ(run("zstd -dc '" + in.thread_archive_path(id).string() + "'"), "");
    ok(in.restore_thread(id));
    EXPECT_EQ(rows(id), 0);
}

TEST_F(StoreArchive, CacheKeepsTheThirtyTwoMostRecentlyRead) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 33; ++i) {
        ids.push_back(thread_with(1));
        ok(in.archive_thread(ids.back()));
    }
    for (int i = 0; i < 32; ++i) ok(in.archived_entries(ids[static_cast<std::size_t>(i)]));
    ok(in.archived_entries(ids[0]));  // now the most recent
    ok(in.archived_entries(ids[32]));  // the 33rd drops the least recent, ids[1]
    ASSERT_EQ(in.cache.size(), 32u);
    EXPECT_EQ(in.cache.front().first, ids[2]);
    EXPECT_EQ(in.cache.back().first, ids[32]);
    EXPECT_EQ(in.cache[in.cache.size() - 2].first, ids[0]);
    // A damaged file is an error, and nothing is cached for it.
    ok(files::write_in_place(in.thread_archive_path(ids[1]), "not zstd"));
    EXPECT_FALSE(in.archived_entries(ids[1]));
    EXPECT_EQ(in.cache.size(), 32u);
}

// One zstd frame whose header declares `declared` bytes of content and holds `content` raw.
std::string frame_declaring(std::uint64_t declared, std::string_view content) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += '\xE0';  // an 8-byte content size, a single segment
    for (int i = 0; i < 8; ++i) f += static_cast<char>(declared >> (8 * i));
    const auto block = static_cast<std::uint32_t>(content.size() << 3 | 1);  // the last block, raw
    for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
    f += content;
    return f;
}

TEST_F(StoreArchive, AFrameDeclaringAHugeSizeFailsOnlyThatRead) {
    auto damaged = thread_with(1);
    auto sound = thread_with(2);
    ok(in.archive_thread(damaged));
    for (std::uint64_t declared : {std::uint64_t(1) << 62, std::uint64_t(1) << 30}) {
        ok(files::write_in_place(in.thread_archive_path(damaged), frame_declaring(declared, "{}\n")));
        auto got = store->entries_before(damaged, std::nullopt, 10);
        ASSERT_FALSE(got) << declared;
        EXPECT_TRUE(got.error().full().starts_with("reading " + in.thread_archive_path(damaged).string() + ": "))
            << got.error().full();
        // The store goes on: other threads read, and this one keeps failing with its read error.
        EXPECT_EQ(ok(store->entries_before(sound, std::nullopt, 10)).size(), 2u);
        EXPECT_FALSE(store->entries_before(damaged, std::nullopt, 10));
    }
}

TEST_F(StoreArchive, UnwritableArchiveLeavesTheEntriesInTheTable) {
    auto id = thread_with(2);
    // A file where the directory should be: no writer, root included, can put the archive there.
    ok(files::create_dirs(dir.path() / "archive", 0700));
    ok(files::write_in_place(dir.path() / "archive" / "threads", "in the way"));
    EXPECT_FALSE(in.archive_thread(id));
    EXPECT_EQ(rows(id), 2);
    EXPECT_FALSE(ok(in.is_archived(id)));
}

TEST(WriteCompressed, MakesDirectoriesAndReplacesDurably) {
    TempDir dir;
    auto target = dir.path() / "a" / "b" / "t.jsonl.zst";
    ok(write_compressed(target, "first"));
    ok(write_compressed(target, "second"));
    EXPECT_EQ(run("zstd -dc '" + target.string() + "'"), "second");
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace orvane::store
