#include "base/posix.hpp"

#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace orvane::posix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno, "opening " + path.string());
    return UniqueFd(fd);
}

Status set_cloexec(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return fail_os(errno, "reading descriptor flags");
    int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (want != flags && ::fcntl(fd, F_SETFD, want) < 0) return fail_os(errno, "setting descriptor flags");
    return {};
}

Result<bool> cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return fail_os(errno, "reading descriptor flags");
    return (flags & FD_CLOEXEC) != 0;
}

Status write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "writing");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> read_at(int fd, void* data, std::size_t size, off_t offset) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno, "reading");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status sync_dir(const std::filesystem::path& dir) {
    auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    if (::fsync(fd->get()) < 0) return fail_os(errno, "syncing " + dir.string());
    return {};
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The descriptors duplicated for the coming exec.
std::mutex handed_mutex;
std::set<int> handed;

// The soft limit of descriptors that raise_open_files_limit found; kNotFound until it ran.
// Atomic and lock-free: a forked child reads it before its exec.
constexpr rlim_t kNotFound = ~rlim_t{0} - 1;
std::atomic<rlim_t> found_soft_limit{kNotFound};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

// A limit beyond any count a process reaches, for "unlimited".
constexpr std::size_t kUnlimitedFiles = std::size_t{1} << 20;

std::size_t files_of(rlim_t value) {
    if (value == RLIM_INFINITY || value > kUnlimitedFiles) return kUnlimitedFiles;
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1'024;
    return files_of(limit.rlim_cur);
}

Result<std::size_t> raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::os(errno, "reading the open files limit"));
    found_soft_limit.store(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::os(errno, "raising the open files limit"));
    }
    return files_of(limit.rlim_cur);
}

std::optional<rlim_t> found_open_files_limit() {
    const rlim_t found = found_soft_limit.load();
    if (found == kNotFound) return std::nullopt;
    return found;
}

int restore_open_files_limit() {
    const auto found = found_open_files_limit();
    if (!found) return 0;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? *found : std::min(*found, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

Result<int> dup_for_exec(int fd) {
    int d = ::fcntl(fd, F_DUPFD, 0);
    if (d < 0) return fail(Error::os(errno, "dup failed"));
    std::lock_guard lock(handed_mutex);
    handed.insert(d);
    return d;
}

void begin_handing() {
    std::lock_guard lock(handed_mutex);
    handed.clear();
}

std::size_t close_unhanded_at_exec(std::initializer_list<int> also) {
    std::set<int> keep;
    {
        std::lock_guard lock(handed_mutex);
        keep = handed;
    }
    keep.insert(also.begin(), also.end());
    std::vector<int> open_now;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            int fd = -1;
            const std::string_view name = e->d_name;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec == std::errc() && end == name.data() + name.size() && fd > 2 && fd != own) open_now.push_back(fd);
        }
        ::closedir(dir);
    }
    std::size_t marked = 0;
    for (int fd : open_now) {
        if (keep.contains(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) ++marked;
    }
    return marked;
}

Result<int> claim_handed(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return fail("descriptor " + std::to_string(fd) + " was not handed over");
    if (auto s = set_cloexec(fd, true); !s) return fail(std::move(s.error()));
    return fd;
}

namespace {

// openat2 below `dir` with no link followed and nothing left above it.
Result<UniqueFd> open_below(int dir, const std::filesystem::path& path, int flags, const std::filesystem::path& shown) {
    open_how how{};
    // A path-only descriptor takes no other flags (openat2 refuses them); it never reads or waits.
    const int extra = (flags & O_PATH) ? O_CLOEXEC : O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.flags = static_cast<std::uint64_t>(flags | extra);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail_os(errno, "opening " + shown.string());
    }
}

}  // namespace

Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags) {
    // The folder is taken as a name in its parent, so that a link in its place is not followed
    // either; "/" and a folder named by ".." are opened as they are.
    std::filesystem::path folder = root.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    const bool named = folder.has_filename() && folder.filename() != "..";
    std::filesystem::path parent = named ? folder.parent_path() : folder;
    if (parent.empty()) parent = ".";
    auto above = open(parent, O_PATH | O_DIRECTORY);
    if (!above) return fail(std::move(above.error()));
    auto dir = named ? open_below(above->get(), folder.filename(), O_PATH | O_DIRECTORY, root) : std::move(above);
    if (!dir) return fail(std::move(dir.error()));
    return open_below(dir->get(), relative, flags, root / relative);
}

}  // namespace orvane::posix
