#include "stop_signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace orvane::station {

namespace asio = boost::asio;

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void release_stop_signals() {
    const sigset_t set = stop_set();
    const timespec now{0, 0};
    // Each is pending at most once, but stops may go on coming, and another signal's handler may
    // interrupt the take: a few rounds, until none is left.
    for (int round = 0; round < 16; ++round)
        if (::sigtimedwait(&set, nullptr, &now) < 0 && errno != EINTR) break;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

struct StopSignals::Reader {
    asio::posix::stream_descriptor descriptor;
};

StopSignals::StopSignals(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

Result<StopSignals> StopSignals::open(asio::any_io_executor ex) {
    const sigset_t set = stop_set();
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return fail_os(errno, "reading the stop signals");
    return StopSignals(std::make_unique<Reader>(Reader{asio::posix::stream_descriptor(ex, fd)}));
}

asio::awaitable<void> StopSignals::ready() {
    co_await reader_->descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

std::optional<int> StopSignals::take() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(reader_->descriptor.native_handle(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace orvane::station
