#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <string>
#include <optional>
#include <unordered_map>

#include "base/posix.hpp"
#include "base/try.hpp"

namespace orvane::files {

namespace fs = std::filesystem;

namespace {

std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t(1) << 20) && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Reads up to `most` bytes; a device or a growing file ends the read there. With `regular_only`
// the file is opened without blocking and anything but a regular file is refused.
Result<std::string> read_up_to(const fs::path& path, std::size_t most, bool regular_only = false) {
    auto fd = posix::open(path, regular_only ? O_RDONLY | O_NONBLOCK : O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    std::string out;
    struct stat st{};
    const bool known = ::fstat(fd->get(), &st) == 0;
    if (regular_only && (!known || !S_ISREG(st.st_mode)))
        return fail(Error("not a regular file").context("reading " + path.string()));
    if (known && st.st_size > 0)
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
    char buf[65536];
    while (out.size() < most) {
        ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, most - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "reading " + path.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The whole file, refused when it holds more than `limit` bytes.
Result<std::string> read_whole(const fs::path& path, std::size_t limit, bool regular_only) {
    const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    auto out = read_up_to(path, most, regular_only);
    if (out && out->size() > limit)
        return fail(Error("the file is larger than " + size_text(limit)).context("reading " + path.string()));
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t limit) { return read_whole(path, limit, false); }

Result<std::string> read_file_head(const fs::path& path, std::size_t count) { return read_up_to(path, count); }

Result<std::string> read_file_tail(const fs::path& path, std::size_t count) {
    auto fd = posix::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail_os(errno, "reading " + path.string());
    if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context("reading " + path.string()));
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    const std::size_t from = size > count ? size - count : 0;
    std::string out(size - from, '\0');
    auto n = posix::read_at(fd->get(), out.data(), out.size(), static_cast<off_t>(from));
    if (!n) return fail(std::move(n.error()));
    out.resize(*n);
    return out;
}

Result<std::string> read_outside_file(const fs::path& path, std::size_t limit) {
    return read_whole(path, limit, true);
}

fs::path temp_path_for(const fs::path& target, std::string_view extension) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = target;
    temp.replace_extension(std::string(extension));
    temp += "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
    return temp;
}

namespace {

// A new file under a unique temporary name beside its target, removed again unless it was
// renamed into place.
class Temporary {
public:
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Created exclusively: a name left by a crashed process with a reused pid is skipped, never
    // reused.
    Status create(const fs::path& target, const AtomicWrite& how) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto temp = temp_path_for(target, how.temp_extension);
            auto opened = posix::open(temp, O_WRONLY | O_CREAT | O_EXCL, how.mode);
            if (opened) {
                fd_ = std::move(*opened);
                path_ = std::move(temp);
                return {};
            }
            if (opened.error().errnum() != EEXIST) return fail(std::move(opened.error()));
        }
        return fail("no free temporary name for " + target.string());
    }

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    // Syncs the bytes, renames them over the target and syncs the directory.
    Status install(const fs::path& target) {
        if (::fsync(fd_.get()) < 0) return fail_os(errno, "syncing " + path_.string());
        fd_.reset();
        if (::rename(path_.c_str(), target.c_str()) < 0)
            return fail_os(errno, "renaming " + path_.string() + " to " + target.string());
        path_.clear();
        return posix::sync_dir(target.parent_path());
    }

private:
    fs::path path_;
    posix::UniqueFd fd_;
};

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    Temporary temp;
    TRY(temp.create(target, how));
    if (auto w = posix::write_all(temp.fd(), bytes.data(), bytes.size()); !w)
        return fail(std::move(w.error()).context("writing " + temp.path().string()));
    return temp.install(target);
}

Status copy_outside_file(const fs::path& from, const fs::path& target, std::size_t limit, const AtomicWrite& how) {
    const auto copying = "copying " + from.string();
    auto refused = [&](std::string why) { return fail(Error(std::move(why)).context(copying)); };
    auto source = posix::open(from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!source) {
        // A link at the path (not followed) or a socket.
        const int e = source.error().errnum();
        if (e == ELOOP || e == ENXIO) return refused("not a regular file");
        return fail(std::move(source.error()));
    }
    struct stat st{};
    if (::fstat(source->get(), &st) != 0) return fail_os(errno, copying);
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    const auto too_large = [&] { return refused("the file is larger than " + size_text(limit)); };
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();

    Temporary temp;
    TRY(temp.create(target, how));
    std::string buffer(std::size_t(1) << 20, '\0');
    std::size_t copied = 0;
    for (;;) {
        // One byte past the limit is asked for, so that a file grown since it was opened is seen.
        const auto room = limit - copied;
        const auto want = room < buffer.size() ? room + 1 : buffer.size();
        auto n = posix::read_at(source->get(), buffer.data(), want, static_cast<off_t>(copied));
        if (!n) return fail(std::move(n.error()).context(copying));
        if (*n == 0) break;
        if (*n > limit - copied) return too_large();
        if (auto w = posix::write_all(temp.fd(), buffer.data(), *n); !w)
            return fail(std::move(w.error()).context("writing " + temp.path().string()));
        copied += *n;
    }
    return temp.install(target);
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
    return write_atomic(path, bytes, AtomicWrite{.mode = 0600, .temp_extension = "tmp"});
}

Result<bool> create_private_file(const fs::path& path, std::string_view bytes) {
    // Written whole under a name of its own, then linked to the path: link(2) never replaces,
    // so the path holds one whole file, the first writer's.
    auto temp = temp_path_for(path, "tmp");
    auto fd = posix::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(std::move(fd.error()));
    auto written = posix::write_all(fd->get(), bytes.data(), bytes.size());
    if (!written) written = fail(std::move(written.error()).context("writing " + temp.string()));
    else if (::fsync(fd->get()) < 0) written = fail_os(errno, "syncing " + temp.string());
    fd->reset();
    bool linked = false;
    if (written) {
        if (::link(temp.c_str(), path.c_str()) == 0) linked = true;
        else if (errno != EEXIST) written = fail_os(errno, "linking " + temp.string() + " to " + path.string());
    }
    ::unlink(temp.c_str());
    if (!written) return fail(std::move(written.error()));
    if (linked) TRY(posix::sync_dir(path.parent_path()));
    return linked;
}

Status write_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto fd = posix::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return fail(std::move(fd.error()));
    if (auto w = posix::write_all(fd->get(), bytes.data(), bytes.size()); !w)
        return fail(std::move(w.error()).context("writing " + path.string()));
    return {};
}

Status create_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail_os(ENOTDIR, "creating " + dir.string());
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto s = create_dirs(parent, mode); !s) return s;
    }
    if (::mkdir(dir.c_str(), mode) < 0 && errno != EEXIST) return fail_os(errno, "creating " + dir.string());
    return {};
}

bool strictly_below(const fs::path& path, const fs::path& dir) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto d = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    auto [d_end, p_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
    while (d_end != d.end() && d_end->empty()) ++d_end;  // a trailing separator
    return d_end == d.end() && p_at != p.end() && !p_at->empty();
}

namespace {

// From this many paths in one directory on, the directory is listed rather than each path looked up.
constexpr std::size_t kListFrom = 8;
// A directory with more entries than this is not listed to the end: its paths are looked up.
constexpr std::size_t kMostListed = 100'000;

bool stat_ok(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

}  // namespace

std::vector<bool> exist(std::span<const std::filesystem::path> paths) {
    std::vector<bool> out(paths.size(), false);
    // Each directory's paths, by the directory as written.
    std::map<std::string, std::vector<std::size_t>> by_dir;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto name = paths[i].filename();
        if (name.empty() || name == "." || name == "..") out[i] = stat_ok(paths[i].c_str());
        else by_dir[paths[i].parent_path().native()].push_back(i);
    }
    for (const auto& [dir, at] : by_dir) {
        const auto each = [&] {
            for (auto i : at) out[i] = stat_ok(paths[i].c_str());
        };
        if (at.size() < kListFrom) {
            each();
            continue;
        }
        const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            // No such directory: none of its paths is there. Otherwise (it cannot be read, say)
            // each is looked up.
            if (errno != ENOENT && errno != ENOTDIR) each();
            continue;
        }
        // A path is looked up through its directory only when the directory may be searched.
        if (::faccessat(fd, ".", X_OK, AT_EACCESS) != 0) {
            ::close(fd);
            each();
            continue;
        }
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            each();
            continue;
        }
        std::unordered_map<std::string, unsigned char> entries;
        bool whole = true;
        errno = 0;
        while (const dirent* e = ::readdir(listing)) {
            if (entries.size() >= kMostListed) {
                whole = false;
                break;
            }
            entries.emplace(e->d_name, e->d_type);
            errno = 0;
        }
        if (!whole || errno != 0) {
            ::closedir(listing);
            each();
            continue;
        }
        for (auto i : at) {
            const auto found = entries.find(paths[i].filename().native());
            if (found == entries.end()) continue;
            // A link is followed, and a type the listing does not give is asked for.
            if (found->second == DT_LNK || found->second == DT_UNKNOWN) {
                struct stat st {};
                out[i] = ::fstatat(::dirfd(listing), found->first.c_str(), &st, 0) == 0;
            } else {
                out[i] = true;
            }
        }
        ::closedir(listing);
    }
    return out;
}

}  // namespace orvane::files
