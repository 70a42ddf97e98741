#include "handshake_threads.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <latch>
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/log.hpp"

namespace orvane::mesh {

namespace asio = boost::asio;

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

HandshakeThreads::HandshakeThreads(std::size_t threads) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    pool_ = std::make_unique<asio::thread_pool>(n);
    // One task on each thread: each waits until all have begun, so that no thread takes two. The
    // latch is shared: a thread may still be leaving its wait when this one returns.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        asio::post(*pool_, [started] {
            lower_this_thread();
            started->arrive_and_wait();
        });
    started->wait();
}

HandshakeThreads::~HandshakeThreads() {
    pool_->stop();
    pool_->join();
}

}  // namespace orvane::mesh
