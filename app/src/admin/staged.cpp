#include "admin/staged.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "admin/request.hpp"

namespace orvane::admin {

namespace fs = std::filesystem;

namespace {

// a + b, the largest value past the range.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The room a file of `bytes` takes: whole blocks of the disk, at least one, so that empty files
// count too and what one member stages is bounded in files as well as in bytes.
std::uint64_t room_of(std::uint64_t bytes) {
    constexpr std::uint64_t kBlock = 4096;
    if (bytes == 0) return kBlock;
    return bytes > std::numeric_limits<std::uint64_t>::max() - kBlock ? bytes : (bytes + kBlock - 1) / kBlock * kBlock;
}

}  // namespace

StagedBook::StagedBook(StagedLimits limits) : limits_(std::move(limits)) {}

Status StagedBook::take(const fs::path& dir, std::string_view member, const std::string& name, std::uint64_t bytes) {
    const std::uint64_t size = room_of(bytes);
    std::lock_guard lock(mutex_);
    // The regular files of the folder (links not followed) by name, with their sizes.
    std::map<std::string, std::uint64_t, std::less<>> present;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto bytes = it->file_size(ec);
        if (!ec) present.emplace(it->path().filename().string(), room_of(bytes));
    }
    if (ec) return fail(Error::from(ec, "listing " + dir.string()));

    std::uint64_t total = 0;
    std::uint64_t mine = 0;
    // Bytes that uploads under way have still to write.
    std::uint64_t coming = 0;
    for (auto e = entries_.begin(); e != entries_.end();) {
        const auto found = present.find(e->first);
        if (!e->second.writing && found == present.end()) {
            e = entries_.erase(e);
            continue;
        }
        const std::uint64_t on_disk = found == present.end() ? 0 : found->second;
        const std::uint64_t counted = e->second.writing ? std::max(e->second.size, on_disk) : on_disk;
        if (e->second.writing) coming = plus(coming, counted - on_disk);
        if (e->second.member == member) mine = plus(mine, counted);
        total = plus(total, counted);
        ++e;
    }
    for (const auto& [file, bytes] : present)
        if (!entries_.contains(file)) total = plus(total, bytes);

    if (plus(mine, size) > limits_.member) return fail(http_error(413, std::string(kMemberStagedFull)));
    if (plus(total, size) > limits_.total) return fail(http_error(507, std::string(kStagedFull)));
    if (limits_.space) {
        const jobs::Space space = limits_.space(dir);
        if (space.total > 0 && space.free < plus(plus(coming, size), jobs::space_floor(space.total)))
            return fail(http_error(507, std::string(kDiskFull)));
    }
    entries_[name] = Entry{std::string(member), size, true};
    return {};
}

void StagedBook::end(const std::string& name, bool kept) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(name);
    if (found == entries_.end()) return;
    if (kept) found->second.writing = false;
    else entries_.erase(found);
}

}  // namespace orvane::admin
