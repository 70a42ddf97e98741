// A job's output on its way to its log: the job's FIFO, the pump that moves what arrives into the
// log within its bound and the disk's floor, and the reading of the disk's room.
#include "jobs/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What one read of the pipe takes, and the room asked for the pipe itself: output a job writes
// while no station reads waits there.
constexpr std::size_t kOutputPiece = 65'536;
constexpr int kPipeRoom = 1 << 20;
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

std::string sized(std::uint64_t bytes) {
    if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

// Whether a read of the descriptor would not wait now: bytes are there, or every writer has gone.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Space disk_space(const fs::path& dir) {
    struct statvfs st {};
    if (dir.native().find('\0') != std::string::npos || ::statvfs(dir.c_str(), &st) != 0) return {};
    return Space{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::uint64_t space_floor(std::uint64_t total) {
    return std::min(std::max<std::uint64_t>(256 * kMiB, total / 50), total / 4);
}

bool under_floor(const Space& space) { return space.total > 0 && space.free < space_floor(space.total); }

Result<posix::UniqueFd> open_pipe(const fs::path& fifo) {
    auto fd = TRY(posix::open(fifo, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return fail_os(errno, "reading " + fifo.string());
    if (!S_ISFIFO(st.st_mode)) return fail(fifo.string() + " is not a pipe");
    return fd;
}

Result<JobPipe> make_pipe(const fs::path& fifo) {
    if (::unlink(fifo.c_str()) != 0 && errno != ENOENT) return fail_os(errno, "removing " + fifo.string());
    if (::mkfifo(fifo.c_str(), 0600) != 0) return fail_os(errno, "making " + fifo.string());
    JobPipe pipe;
    pipe.read = TRY(open_pipe(fifo));
    // A reader is there, so opening the writing end does not wait.
    pipe.write = TRY(posix::open(fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW));
    // The job's writes wait while the pipe is full, as writes to a file do.
    if (int flags = ::fcntl(pipe.write.get(), F_GETFL); flags >= 0)
        ::fcntl(pipe.write.get(), F_SETFL, flags & ~O_NONBLOCK);
#ifdef F_SETPIPE_SZ
    // Where the system refuses (a user past the pipes' memory), the pipe keeps its usual room.
    (void)::fcntl(pipe.read.get(), F_SETPIPE_SZ, kPipeRoom);
#endif
    return pipe;
}

Result<std::shared_ptr<LogPump>> LogPump::open(posix::UniqueFd pipe, fs::path log, OutputRules rules) {
    // Never waits on the open (a job may have put a FIFO there); only a regular file is taken.
    auto fd = TRY(posix::open(log, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0666));
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return fail_os(errno, "reading " + log.string());
    if (!S_ISREG(st.st_mode)) return fail(log.string() + " is not a regular file");
    posix::UniqueFd wait(::fcntl(pipe.get(), F_DUPFD_CLOEXEC, 0));
    if (!wait) return fail_os(errno, "duplicating the pipe of " + log.string());
    return std::shared_ptr<LogPump>(new LogPump(std::move(pipe), std::move(wait), std::move(fd), std::move(log),
                                                static_cast<std::uint64_t>(st.st_size), std::move(rules)));
}

LogPump::LogPump(posix::UniqueFd pipe, posix::UniqueFd wait, posix::UniqueFd log, fs::path path, std::uint64_t size,
                 OutputRules rules)
    : path_(std::move(path)),
      rules_(std::move(rules)),
      wait_(std::move(wait)),
      pipe_(std::move(pipe)),
      log_(std::move(log)),
      size_(size),
      buffer_(kOutputPiece) {
    char last = '\n';
    if (size_ > 0) (void)posix::read_at(log_.get(), &last, 1, static_cast<off_t>(size_ - 1));
    at_line_start_ = last == '\n';
}

LogPump::Round LogPump::round() {
    std::lock_guard lock(mutex_);
    Round out;
    if (!pipe_) {
        out.ended = true;
        return out;
    }
    const bool room = !rules_.space || !under_floor(rules_.space(path_.parent_path()));
    for (std::size_t taken = 0; taken < kRound;) {
        const ssize_t n = ::read(pipe_.get(), buffer_.data(), buffer_.size());
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            put(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), room);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            out.drained = true;
            return out;
        }
        // The end of the output (or a pipe that cannot be read, which is the same to the log).
        if (n < 0) log::warn("a job's output cannot be read", {{"log", path_.string()}, {"error", std::strerror(errno)}});
        pipe_.reset();
        out.ended = true;
        break;
    }
    // The log says what was dropped at its end too, when there is room for it again.
    if (out.ended && dropped_ > 0 && room) put({}, true);
    return out;
}

void LogPump::put(std::string_view piece, bool room) {
    if (!room) {
        dropped_ += piece.size();
        return;
    }
    const std::size_t output = piece.size();
    std::string joined;
    if (dropped_ > 0) {
        joined = fmt::format("{}[orvane] {} bytes of output were dropped here: the data disk was nearly full\n",
                             at_line_start_ ? "" : "\n", dropped_);
        joined += piece;
        piece = joined;
    }
    if (piece.empty()) return;
    const bool written = size_ + piece.size() > rules_.bound ? cut(piece) : append(piece);
    if (written) dropped_ = 0;
    else dropped_ += output;
}

bool LogPump::append(std::string_view bytes) {
    if (auto w = posix::write_all(log_.get(), bytes.data(), bytes.size()); !w) {
        // Part of it may be there: the size is read again.
        struct stat st {};
        if (::fstat(log_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
        return false;
    }
    size_ += bytes.size();
    at_line_start_ = bytes.back() == '\n';
    return true;
}

bool LogPump::cut(std::string_view piece) {
    const std::uint64_t keep = rules_.bound / 2;
    struct stat st {};
    if (::fstat(log_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);

    fs::path temp = path_;
    temp += ".cut";
    ::unlink(temp.c_str());
    auto made = posix::open(temp, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!made) {
        log::warn("a job's log cannot be cut", {{"log", path_.string()}, {"error", made.error().full()}});
        return false;
    }
    posix::UniqueFd fresh = std::move(*made);
    const std::string marker =
        fmt::format("[orvane] earlier output was dropped here: a job's log keeps at most {}\n", sized(rules_.bound));
    std::uint64_t written = marker.size();
    auto put_bytes = [&](std::string_view bytes) {
        written += bytes.size();
        return static_cast<bool>(posix::write_all(fresh.get(), bytes.data(), bytes.size()));
    };
    // From the start of a line within the first piece read, where there is one.
    auto from_line = [](std::string_view bytes) {
        const auto nl = bytes.find('\n');
        return nl == std::string_view::npos || nl + 1 == bytes.size() ? bytes : bytes.substr(nl + 1);
    };
    bool ok = put_bytes(marker);
    if (piece.size() >= keep) {
        ok = ok && put_bytes(from_line(piece.substr(piece.size() - keep)));
    } else {
        const std::uint64_t wanted = keep - piece.size();
        std::uint64_t at = size_ > wanted ? size_ - wanted : 0;
        std::vector<char> copy(kOutputPiece);
        for (bool first = at > 0; ok && at < size_; first = false) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(copy.size(), size_ - at));
            auto got = posix::read_at(log_.get(), copy.data(), want, static_cast<off_t>(at));
            if (!got || *got == 0) break;
            at += *got;
            std::string_view bytes(copy.data(), *got);
            ok = put_bytes(first ? from_line(bytes) : bytes);
        }
        ok = ok && put_bytes(piece);
    }
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
        log::warn("a job's log cannot be cut", {{"log", path_.string()}, {"error", std::strerror(errno)}});
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    log_ = std::move(fresh);
    size_ = written;
    at_line_start_ = piece.back() == '\n';
    return true;
}

asio::awaitable<void> pump(std::shared_ptr<LogPump> p, asio::thread_pool& pool) {
    auto executor = co_await asio::this_coro::executor;
    const int fd = ::fcntl(p->wait_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        log::warn("a job's output is not followed", {{"error", std::strerror(errno)}});
        co_return;
    }
    asio::posix::stream_descriptor ready(executor, fd);
    for (;;) {
        // Named: see base/gcc12_await.hpp.
        auto moving = offload(pool, [p] { return p->round(); });
        auto round = co_await std::move(moving);
        if (round.ended) co_return;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        // The loop's wait hears only of output that comes after it began (the reactor takes
        // readiness by its edges): what came between the round's last read and now is looked
        // for first, on this thread, which runs no reactor in between.
        if (!round.drained || readable_now(fd)) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        auto [waited] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (waited) co_return;
    }
}

asio::awaitable<void> drain(std::shared_ptr<LogPump> p, asio::thread_pool& pool) {
    // A group that still writes is not followed to its end here: its output stays the pump's.
    constexpr int kDrainRounds = 16;
    auto draining = offload(pool, [p] {
        for (int i = 0; i < kDrainRounds; ++i) {
            const auto round = p->round();
            if (round.ended || round.drained) return;
        }
    });
    co_await std::move(draining);
}

}  // namespace orvane::jobs
