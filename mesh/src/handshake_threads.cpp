#include "handshake_threads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/log.hpp"

namespace orvane::mesh {


namespace {

// Lowers the calling thread alone: on Linux a nice value set on a thread's id is that thread's.
// A thread already lower stays as it is (raising it back needs a privilege).
void lower_this_thread() {
#if defined(__linux__)
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || ::setpriority(PRIO_PROCESS, tid, std::max(now, kHandshakeNice)) != 0)
        log::warn("a handshake thread keeps the loop's priority", {{"error", std::strerror(errno)}});
#endif
}

}  // namespace

HandshakeThreads::HandshakeThreads(std::size_t threads)
    : pool_(std::max<std::size_t>(threads, 1), lower_this_thread) {}

}  // namespace orvane::mesh
