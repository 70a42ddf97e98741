// Archived threads: their entries moved out of the table into one compressed file each, read back
// through a small cache, and moved back when the thread is needed again.
#include <unistd.h>
#include <zstd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "base/files.hpp"
#include "base/posix.hpp"
#include "base/utf8.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace fs = std::filesystem;

namespace {

constexpr int zstd_level = 3;

// The most that zstd can make of one byte: a block of at most 128 KiB is coded in no fewer
// than four bytes (a three-byte header and one repeated byte).
constexpr std::uint64_t kMaxRatio = (std::uint64_t(1) << 17) / 4;

// Decompresses as a stream, never trusting the size a frame's header declares: a damaged or
// hostile file could declare exabytes. Output beyond what the file's size can hold is refused.
Result<std::string> decompress(std::string_view data) {
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return fail("not a zstd frame");
    const std::uint64_t most = (static_cast<std::uint64_t>(data.size()) + 1) * kMaxRatio;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > most)
        return fail("the zstd frame declares more content than its size can hold");
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds) return fail("zstd: out of memory");
    try {
        std::string out;
        std::string buf(ZSTD_DStreamOutSize(), '\0');
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        std::size_t last = 0;
        bool full = false;
        // A full output buffer may leave decoded bytes inside zstd: go on until it has room left.
        while (in.pos < in.size || full) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            last = ZSTD_decompressStream(ds.get(), &o, &in);
            if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
            if (out.size() + o.pos > most) return fail("the zstd frame holds more content than its size can hold");
            out.append(buf.data(), o.pos);
            full = o.pos == o.size;
        }
        if (last != 0) return fail("zstd: truncated frame");
        return out;
    } catch (const std::bad_alloc&) {
        return fail("zstd: out of memory");
    }
}

Result<std::vector<EntryRow>> parse_lines(std::string_view text) {
    std::vector<EntryRow> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        out.push_back(TRY(entry_from_text(line)));
    }
    return out;
}

}  // namespace

Status write_compressed(const fs::path& path, std::string_view bytes) {
    fs::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
        fs::path existing = dir;
        while (existing.has_parent_path() && existing != existing.parent_path() && !fs::is_directory(existing, ec))
            existing = existing.parent_path();
        TRY(files::create_dirs(dir, 0777));
        // The new directories' own entries must survive a crash too.
        for (fs::path p = dir; p != existing && p.has_parent_path(); p = p.parent_path())
            TRY(posix::sync_dir(p.parent_path()));
    }
    std::string packed(ZSTD_compressBound(bytes.size()), '\0');
    std::size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), zstd_level);
    if (ZSTD_isError(n)) return fail(std::string("compressing ") + path.string() + ": " + ZSTD_getErrorName(n));
    packed.resize(n);
    return files::write_atomic(path, packed, files::AtomicWrite{.mode = 0666, .temp_extension = "tmp"});
}

void Store::remove_unneeded(std::uint64_t upto) {
    // Outside the lock: the flush may take milliseconds, and nobody else needs to wait for it.
    if (!in_->wal_path.empty()) {
        posix::UniqueFd fd(::open(in_->wal_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd && errno != ENOENT) {
            log::warn("could not open the database log to sync it", {{"error", std::strerror(errno)}});
            return;
        }
        if (fd && ::fsync(fd.get()) != 0) {
            log::warn("could not sync the database log; archive files stay for now", {{"error", std::strerror(errno)}});
            return;
        }
    }
    std::lock_guard lk(mu_);
    // A file written again since (its thread archived anew) has left the list and stays.
    std::erase_if(in_->unneeded, [&](const auto& u) {
        if (u.second > upto) return false;
        ::unlink(u.first.c_str());  // a thread never archived has no file: nothing to delete
        return true;
    });
}

fs::path thread_archive_file(const fs::path& archive, std::int64_t thread) {
    return archive / "threads" / (std::to_string(thread) + ".jsonl.zst");
}

fs::path Store::Inner::thread_archive_path(std::int64_t thread) const { return thread_archive_file(archive, thread); }

Result<std::vector<EntryRow>> read_archive_file(const fs::path& path) {
    // Archive files of long threads may be large: they are not capped like the small files.
    auto packed = TRY(files::read_file(path, std::numeric_limits<std::size_t>::max()));
    auto text = TRY(with_context(decompress(packed), "reading " + path.string()));
    if (!utf8::valid(text)) return fail("reading " + path.string() + ": not UTF-8 text");
    return parse_lines(text);
}

fs::path Store::Inner::transcript_copy_path(std::string_view key) const {
    return archive / "transcripts" / (std::string(key) + ".jsonl.zst");
}

Result<bool> Store::Inner::is_archived(std::int64_t thread) {
    auto at = TRY(db.value<std::optional<std::int64_t>>("SELECT archived_at FROM threads WHERE id = ?", thread));
    return at && *at;
}

void Store::Inner::drop_cached(std::int64_t thread) {
    std::erase_if(cache, [&](const auto& item) { return item.first == thread; });
    archived_facts.drop(thread);
    listing.drop(thread);
}

Result<Entries> Store::Inner::archived_entries(std::int64_t thread) {
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& item) { return item.first == thread; });
    if (it != cache.end()) {
        auto item = std::move(*it);
        cache.erase(it);
        cache.push_back(std::move(item));
        return cache.back().second;
    }
    auto entries = std::make_shared<const std::vector<EntryRow>>(TRY(read_archive_file(thread_archive_path(thread))));
    while (cache.size() >= cache_size) cache.pop_front();
    cache.emplace_back(thread, entries);
    return entries;
}

Status Store::Inner::archive_thread(std::int64_t thread) {
    auto entries = TRY(db.all("SELECT * FROM entries WHERE thread = ? ORDER BY n", read_entry, thread));
    std::string text;
    for (const auto& e : entries) {
        text += to_text(e);
        text += '\n';
    }
    auto path = thread_archive_path(thread);
    std::erase_if(unneeded, [&](const auto& u) { return u.first == path; });
    // The file is written and synced before the rows go: it becomes their only copy.
    TRY(write_compressed(path, text));
    archive_writes.fetch_add(1, std::memory_order_release);
    auto moved = db.transaction([&]() -> Status {
        TRY(db.run("DELETE FROM entries WHERE thread = ?", thread));
        TRY(db.run("UPDATE threads SET archived_at = ? WHERE id = ?", now_ms(), thread));
        return {};
    });
    if (!moved) ::unlink(path.c_str());
    return moved;
}

Status Store::Inner::restore_thread(std::int64_t thread) {
    auto entries = TRY(archived_entries(thread));
    TRY(db.transaction([&]() -> Status {
        for (const auto& e : *entries) TRY(insert_entry(db, e));
        TRY(db.run("UPDATE threads SET archived_at = NULL WHERE id = ?", thread));
        return {};
    }));
    drop_cached(thread);
    mark_unneeded(thread_archive_path(thread));
    return {};
}

}  // namespace orvane::store
