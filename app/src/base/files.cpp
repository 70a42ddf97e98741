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

// A nameless file is named through its descriptor's entry in /proc, which may be missing in a
// container or a chroot; the named way is taken there.
bool nameless_files_possible() {
    static const bool possible = ::access("/proc/self/fd", X_OK) == 0;
    return possible;
}

// The errors by which a file system or an older kernel refuses O_TMPFILE.
bool refuses_nameless(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

fs::path dir_of(const fs::path& target) {
    auto dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// A new file beside its target, removed again unless it was renamed into place: without a name
// until it is complete where the file system allows it, else under a unique temporary name.
class Temporary {
public:
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    Status create(const fs::path& target, const AtomicWrite& how) {
        if (nameless_files_possible()) {
            const fs::path dir = dir_of(target);
            auto opened = posix::open(dir, O_TMPFILE | O_WRONLY, how.mode);
            if (opened) {
                fd_ = std::move(*opened);
                shown_ = "a new file in " + dir.string();
                return {};
            }
            if (!refuses_nameless(opened.error().errnum())) return fail(std::move(opened.error()));
        }
        // Created exclusively: a name left by a crashed process with a reused pid is skipped,
        // never reused.
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto temp = temp_path_for(target, how.temp_extension);
            auto opened = posix::open(temp, O_WRONLY | O_CREAT | O_EXCL, how.mode);
            if (opened) {
                fd_ = std::move(*opened);
                path_ = std::move(temp);
                shown_ = path_.string();
                return {};
            }
            if (opened.error().errnum() != EEXIST) return fail(std::move(opened.error()));
        }
        return fail("no free temporary name for " + target.string());
    }

    int fd() const { return fd_.get(); }
    // What error messages call the file.
    const std::string& shown() const { return shown_; }

    // Syncs the bytes, renames them over the target and syncs the directory.
    Status install(const fs::path& target, const AtomicWrite& how) {
        if (how.sync && ::fsync(fd_.get()) < 0) return fail_os(errno, "syncing " + shown_);
        if (path_.empty()) {
            // A nameless file cannot be renamed over the target (link(2) never replaces): it gets
            // a unique name first, for as short a time as two system calls take.
            bool named = false;
            for (int attempt = 0; attempt < 100 && !named; ++attempt) {
                auto temp = temp_path_for(target, how.temp_extension);
                auto linked = link_to(temp);
                if (!linked) return fail(std::move(linked.error()));
                if (*linked) {
                    path_ = std::move(temp);
                    named = true;
                }
            }
            if (!named) return fail("no free temporary name for " + target.string());
        }
        fd_.reset();
        if (::rename(path_.c_str(), target.c_str()) < 0)
            return fail_os(errno, "renaming " + path_.string() + " to " + target.string());
        path_.clear();
        return how.sync ? posix::sync_dir(target.parent_path()) : Status{};
    }

    // Gives the file the name `path`, never replacing what is there: false when something is.
    Result<bool> link_to(const fs::path& path) {
        int done;
        if (path_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
            done = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            done = ::link(path_.c_str(), path.c_str());
        }
        if (done == 0) return true;
        if (errno == EEXIST) return false;
        return fail_os(errno, "linking " + shown_ + " to " + path.string());
    }

private:
    // Empty while the file has no name.
    fs::path path_;
    std::string shown_;
    posix::UniqueFd fd_;
};

Status write_into(Temporary& temp, std::string_view bytes) {
    if (auto w = posix::write_all(temp.fd(), bytes.data(), bytes.size()); !w)
        return fail(std::move(w.error()).context("writing " + temp.shown()));
    return {};
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    Temporary temp;
    TRY(temp.create(target, how));
    TRY(write_into(temp, bytes));
    return temp.install(target, how);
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
        TRY(write_into(temp, std::string_view(buffer.data(), *n)));
        copied += *n;
    }
    return temp.install(target, how);
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
    return write_atomic(path, bytes, AtomicWrite{.mode = 0600, .temp_extension = "tmp"});
}

Result<bool> create_private_file(const fs::path& path, std::string_view bytes) {
    // Written whole, then linked to the path: link(2) never replaces, so the path holds one whole
    // file, the first writer's.
    const AtomicWrite how{.mode = 0600, .temp_extension = "tmp"};
    Temporary temp;
    TRY(temp.create(path, how));
    TRY(write_into(temp, bytes));
    if (::fsync(temp.fd()) < 0) return fail_os(errno, "syncing " + temp.shown());
    const bool linked = TRY(temp.link_to(path));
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

std::size_t sweep(const fs::path& dir, const std::function<bool(std::string_view name)>& stale) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return 0;
    }
    std::size_t removed = 0;
    std::size_t seen = 0;
    while (const dirent* e = ::readdir(listing)) {
        if (++seen > kMostListed) break;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        if (!stale(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(listing), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

std::optional<pid_t> temporary_writer(std::string_view name) {
    // "<name>.<extension>-<pid>-<counter>", as temp_path_for makes it.
    auto digits_before = [&](std::size_t end) {
        std::size_t from = end;
        while (from > 0 && name[from - 1] >= '0' && name[from - 1] <= '9') --from;
        return from;
    };
    const std::size_t counter = digits_before(name.size());
    if (counter == name.size() || counter < 2 || name[counter - 1] != '-') return std::nullopt;
    const std::size_t pid_end = counter - 1;
    const std::size_t pid_from = digits_before(pid_end);
    if (pid_from == pid_end || pid_end - pid_from > 10 || pid_from < 1 || name[pid_from - 1] != '-')
        return std::nullopt;
    const std::string_view stem = name.substr(0, pid_from - 1);
    bool known = false;
    for (std::string_view ext : {".tmp", ".part", ".json"})
        if (stem.size() > ext.size() && stem.ends_with(ext)) known = true;
    if (!known) return std::nullopt;
    long long pid = 0;
    for (char c : name.substr(pid_from, pid_end - pid_from)) pid = pid * 10 + (c - '0');
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::size_t sweep_temporaries(const fs::path& dir, bool own_are_former) {
    const pid_t self = ::getpid();
    return sweep(dir, [&](std::string_view name) {
        auto writer = temporary_writer(name);
        if (!writer) return false;
        if (*writer == self) return own_are_former;
        return !posix::process_alive(*writer);
    });
}

}  // namespace orvane::files
