#pragma once
// Thin owners of POSIX descriptors. Every descriptor we open is close-on-exec; only
// the copies made for a hand-over clear the mark, on purpose.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace orvane::posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error names the path.
Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
// Opens `relative` beneath the folder `root` without following a link at `root` itself or
// anywhere below it, and without waiting (O_NONBLOCK is added to `flags`): a link or a ".."
// leaving the folder fails. Only the folders above `root` may be links. Blocking.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags);
Status set_cloexec(int fd, bool on);
Result<bool> cloexec(int fd);
// Writes all bytes, retrying short writes and EINTR.
Status write_all(int fd, const void* data, std::size_t size);
// Reads up to `size` bytes at `offset`, retrying short reads and EINTR; fewer only at the end
// of the file.
Result<std::size_t> read_at(int fd, void* data, std::size_t size, off_t offset);
// Syncs a directory so that a rename inside it survives a crash.
Status sync_dir(const std::filesystem::path& dir);
// Whether a process with this id exists (signal 0; EPERM counts as alive).
bool process_alive(pid_t pid);

// The soft limit of descriptors the process may hold (2^20 when unlimited).
std::size_t open_files_limit();
// Raises that soft limit to the hard one, which only the system's administrator can raise; the
// limit then in force. The soft limit it found is kept for the children (found_open_files_limit).
Result<std::size_t> raise_open_files_limit();
// The soft limit the last raise_open_files_limit found (nothing before one ran): what children
// get back, since programs that wait with select() break on descriptors past 1,024, and what a
// next binary must find at its start. Async-signal-safe.
std::optional<rlim_t> found_open_files_limit();
// Sets the soft limit back to found_open_files_limit() (no more than the hard limit); nothing
// when no raise ran. 0, or the errno of the failure. Async-signal-safe: a child calls it between
// fork and exec.
int restore_open_files_limit();

// A duplicate that stays open across exec (no close-on-exec mark), for handing a descriptor to
// the next station binary. "dup failed: {error}". The duplicate is remembered as handed until
// the next `begin_handing`.
Result<int> dup_for_exec(int fd);
// Starts a hand-over: what earlier, abandoned ones duplicated is no longer taken for handed.
void begin_handing();
// Marks close-on-exec every descriptor above 2 but those duplicated for the exec since
// `begin_handing` and `also`, so that the next image gets only what it is handed, whatever this
// process or its libraries opened without the mark. Just before the exec; the number of
// descriptors marked.
std::size_t close_unhanded_at_exec(std::initializer_list<int> also);
// Takes up a descriptor the previous binary handed over: it must be open; it is marked
// close-on-exec again. "descriptor {fd} was not handed over".
Result<int> claim_handed(int fd);

}  // namespace orvane::posix
