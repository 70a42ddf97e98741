#include "base/spawn.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

extern char** environ;

namespace orvane::spawn {

namespace asio = boost::asio;
using posix::UniqueFd;
using boost::system::error_code;

namespace {

// A child that closes its end of a pipe must not end the station: writes then fail with
// EPIPE instead of raising SIGPIPE. Children get the default back (POSIX_SPAWN_SETSIGDEF).
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return fail_os(errno, "making a pipe");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
    while (true) {
        auto colon = path.find(':');
        auto dir = path.substr(0, colon);
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

namespace {

// What the child does between fork and exec, all prepared before the fork: from then on it may
// only make system calls (the parent's other threads may hold any lock, the allocator's too).
struct ChildPlan {
    // Streams 0 to 2: a descriptor to duplicate there, or /dev/null opened with `null_flags`.
    struct Stream {
        int from = -1;
        bool null = false;
        int null_flags = 0;
    };
    Stream streams[3];
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* env = nullptr;
    const char* cwd = nullptr;
    bool new_group = true;
    // The write end of the pipe the child reports its failure on (its errno); close-on-exec.
    int report = -1;
};

[[noreturn]] void fail_child(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Closes every descriptor from `from` on but `keep`.
void close_from(int from, int keep) {
    auto close_range = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        // Kernels before 5.9: one by one, up to the limit.
        rlimit limit{};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                               : 1u << 20;
        for (rlim_t fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
    };
    if (keep >= from) {
        close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep) - 1);
        close_range(static_cast<unsigned>(keep) + 1, ~0u);
    } else {
        close_range(static_cast<unsigned>(from), ~0u);
    }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // The station's handlers and ignored signals are not the child's; the mask comes back last.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    if (plan.new_group && ::setpgid(0, 0) != 0) fail_child(plan.report, errno);
    for (int target = 0; target < 3; ++target) {
        const auto& s = plan.streams[target];
        int from = s.from;
        if (s.null) {
            from = ::open("/dev/null", s.null_flags);
            if (from < 0) fail_child(plan.report, errno);
        }
        if (from < 0) continue;
        if (from == target) {
            // Already in place: only its close-on-exec mark goes.
            if (::fcntl(target, F_SETFD, 0) != 0) fail_child(plan.report, errno);
            continue;
        }
        if (::dup2(from, target) < 0) fail_child(plan.report, errno);
        if (s.null) ::close(from);
    }
    // Nothing of the station's leaks into the child, not even descriptors made for a hand-over.
    close_from(3, plan.report);
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(plan.report, errno);
    // The station raised its own descriptor limit; a child gets the one the station found.
    if (int e = posix::restore_open_files_limit(); e != 0) fail_child(plan.report, e);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.env);
    fail_child(plan.report, errno);
}

}  // namespace

Result<Child> spawn(const SpawnRequest& request) {
    ignore_sigpipe();
    const std::string what = "failed to spawn " + request.program;

    std::string_view path_var;
    if (request.env) {
        if (auto it = request.env->find("PATH"); it != request.env->end()) path_var = it->second;
    }
    if (path_var.empty()) {
        const char* own = std::getenv("PATH");
        path_var = own ? own : "/usr/bin:/bin";
    }
    auto program = find_program(request.program, path_var);
    if (!program) return fail_os(ENOENT, what);

    ChildPlan plan;
    Child child;
    Pipe pipes[3];
    const Stdio modes[3] = {request.in, request.out, request.err};
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
            case Stdio::pipe: {
                auto p = make_pipe();
                if (!p) return fail(std::move(p.error()).context(what));
                pipes[target] = std::move(*p);
                plan.streams[target].from = target == 0 ? pipes[target].read.get() : pipes[target].write.get();
                break;
            }
            case Stdio::null:
                plan.streams[target].null = true;
                plan.streams[target].null_flags = target == 0 ? O_RDONLY : O_WRONLY;
                break;
            case Stdio::descriptor:
                if (request.descriptor < 0) return fail_os(EBADF, what);
                plan.streams[target].from = request.descriptor;
                break;
            case Stdio::inherit: break;
        }
    }
    if (request.cwd) plan.cwd = request.cwd->c_str();
    plan.new_group = request.new_group;

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    plan.argv = argv.data();
    plan.program = program->c_str();

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    plan.env = environ;
    if (request.env) {
        env_text.reserve(request.env->size());
        for (const auto& [k, v] : *request.env) env_text.push_back(k + "=" + v);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        plan.env = envp.data();
    }

    // The child says why it failed before its exec on this pipe; the exec closes it.
    auto report = make_pipe();
    if (!report) return fail(std::move(report.error()).context(what));
    if (report->write.get() < 3) {
        // A station started with a standard stream closed: the child's streams would land on it.
        report->write = UniqueFd(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, 3));
        if (!report->write) return fail_os(errno, what);
    }
    plan.report = report->write.get();

    // posix_spawn cannot set a resource limit in the child: fork and exec. No signal handler of
    // ours may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail_os(fork_error, what);
    report->write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report->read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        // It never ran the program: reaped here, as nobody else knows of it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail_os(child_error, what);
    }
    child.pid = pid;
    child.in = std::move(pipes[0].write);
    child.out = std::move(pipes[1].read);
    child.err = std::move(pipes[2].read);
    return child;
}

asio::awaitable<Result<std::optional<int>>> wait_pid(asio::any_io_executor ex, pid_t pid) {
    // A pidfd turns readable when the process ends; without one (old kernels) we poll.
    std::optional<asio::posix::stream_descriptor> exit_fd;
    // (The C library's pidfd_open wrapper lacks C linkage in its header; the system call is direct.)
    if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) exit_fd.emplace(ex, fd);
    bool ended = false;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return status;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != ECHILD) co_return fail_os(errno, "waiting for process " + std::to_string(pid));
            // Not our child: it has ended once its pidfd said so, or once it is gone.
            if (ended || !posix::process_alive(pid)) co_return std::nullopt;
        }
        error_code ec;
        if (exit_fd && !ended) {
            co_await exit_fd->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return fail(Error::from(ec, "waiting for process"));
            if (ec) exit_fd.reset();
            else ended = true;
        } else {
            asio::steady_timer timer(ex, ended ? std::chrono::milliseconds(10) : std::chrono::milliseconds(500));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return fail(Error::from(ec, "waiting for process"));
        }
    }
}

bool Ran::exited() const { return WIFEXITED(status); }
int Ran::code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

// A child being run to its end, shared with its limit's timer.
struct RunState {
    RunState(const asio::any_io_executor& ex, pid_t pid, bool group) : pid(pid), group(group), in(ex), out(ex), err(ex) {}
    pid_t pid;
    bool group;
    bool timed_out = false;
    bool ended = false;
    asio::posix::stream_descriptor in, out, err;

    void kill() const { ::kill(group ? -pid : pid, SIGKILL); }
    // Also stops the reads: a process that left the group may still hold the pipes.
    void give_up() {
        kill();
        error_code ignored;
        out.close(ignored);
        err.close(ignored);
        in.close(ignored);
    }
};

// These run beside each other; a stop told to them ends their wait, never throws.
// What is kept beyond the limit is read and dropped, so that the child is never held on a full
// pipe and a flood cannot fill the station's memory.
asio::awaitable<void> collect_stream(asio::posix::stream_descriptor& from, std::string& into) {
    co_await asio::this_coro::throw_if_cancelled(false);
    char buf[4096];
    while (from.is_open()) {
        error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        into.append(buf, std::min(n, kRunOutputLimit - std::min(into.size(), kRunOutputLimit)));
        if (ec) break;
    }
}

asio::awaitable<void> feed_stream(asio::posix::stream_descriptor& to, const std::string& bytes, std::error_code& failed) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!to.is_open()) co_return;
    error_code ec;
    if (!bytes.empty()) co_await asio::async_write(to, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failed = ec;
    to.close(ec);
}

asio::awaitable<Result<Ran>> supervise(asio::any_io_executor ex, std::shared_ptr<RunState> st,
                                       std::chrono::milliseconds limit, std::string input) {
    using namespace asio::experimental::awaitable_operators;
    // A run dropped unfinished (its loop ended) leaves no child behind.
    struct KillUnlessEnded {
        std::shared_ptr<RunState> st;
        ~KillUnlessEnded() {
            if (!st->ended) st->kill();
        }
    } guard{st};
    asio::steady_timer timer(ex, limit);
    // Held weakly: the state owns descriptors, which must not end inside a handler that a
    // finished loop destroys.
    timer.async_wait([weak = std::weak_ptr<RunState>(st)](error_code ec) {
        auto state = weak.lock();
        if (ec || !state || state->ended) return;
        state->timed_out = true;
        state->give_up();
    });
    Ran ran;
    co_await (collect_stream(st->out, ran.out) && collect_stream(st->err, ran.err) &&
              feed_stream(st->in, input, ran.input_error));
    const bool abandoned = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (abandoned) st->give_up();
    auto status = co_await wait_pid(ex, st->pid);
    st->ended = true;
    timer.cancel();
    if (abandoned) co_return fail(Error("cancelled").tag("cancelled"));
    if (st->timed_out) co_return fail(Error("timed out").tag("timeout"));
    if (!status) co_return fail(std::move(status.error()));
    if (!*status) co_return fail("the child was reaped elsewhere");
    ran.status = **status;
    co_return ran;
}

}  // namespace

asio::awaitable<Result<Ran>> run(asio::any_io_executor ex, SpawnRequest request, std::chrono::milliseconds limit,
                                 std::string input) {
    auto child = spawn(request);
    if (!child) co_return fail(std::move(child.error()));
    auto st = std::make_shared<RunState>(ex, child->pid, request.new_group);
    if (child->in) st->in.assign(child->in.release());
    if (child->out) st->out.assign(child->out.release());
    if (child->err) st->err.assign(child->err.release());
    // A stop told to the caller kills the child, and the child is still reaped here: the waits
    // below must not throw on it. The caller's own setting comes back before it resumes.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ran = co_await supervise(ex, st, limit, std::move(input));
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return ran;
}

namespace {

// Milliseconds left until `deadline`, for poll(2): 0 once it passed.
int left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

enum class Reaped { yes, running, failed };

// Waits for the child until the deadline; its status is in `status` once reaped. `failed` keeps
// waitpid's errno.
Reaped reap_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return Reaped::yes;
        if (r < 0 && errno != EINTR) return Reaped::failed;
        const int left = left_until(deadline);
        if (left == 0) return Reaped::running;
        // Without a pidfd (old kernels) the wait is polled.
        if (exit_fd) {
            pollfd p{exit_fd.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::poll(nullptr, 0, std::min(left, 10));
        }
    }
}

}  // namespace

Result<Ran> run_blocking(const SpawnRequest& request, std::chrono::milliseconds limit) {
    auto child = spawn(request);
    if (!child) return fail(std::move(child.error()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    child->in.reset();
    Ran ran;
    UniqueFd* streams[2] = {&child->out, &child->err};
    std::string* into[2] = {&ran.out, &ran.err};
    bool timed_out = false;
    while (*streams[0] || *streams[1]) {
        pollfd fds[2];
        int which[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (*streams[i]) {
                fds[n] = pollfd{streams[i]->get(), POLLIN, 0};
                which[n++] = i;
            }
        const int left = left_until(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        if (::poll(fds, n, left) < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                streams[which[k]]->reset();
                continue;
            }
            // What is kept beyond the limit is read and dropped, as `run` does.
            std::string& kept = *into[which[k]];
            kept.append(buf, std::min(static_cast<std::size_t>(got), kRunOutputLimit - std::min(kept.size(), kRunOutputLimit)));
        }
    }
    int status = 0;
    const Reaped reaped = timed_out ? Reaped::running : reap_until(child->pid, status, deadline);
    if (reaped == Reaped::failed) return fail_os(errno, "waiting for process " + std::to_string(child->pid));
    if (reaped == Reaped::running) {
        timed_out = true;
        ::kill(request.new_group ? -child->pid : child->pid, SIGKILL);
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timed_out) return fail(Error("timed out").tag("timeout"));
    ran.status = status;
    return ran;
}

asio::awaitable<std::optional<std::string>> capture_output(asio::any_io_executor ex, std::string program,
                                                           std::vector<std::string> args) {
    SpawnRequest request;
    request.program = std::move(program);
    request.args = std::move(args);
    request.new_group = false;
    request.in = Stdio::null;
    request.err = Stdio::null;
    auto child = spawn(request);
    if (!child) co_return std::nullopt;
    std::string output;
    {
        asio::posix::stream_descriptor out(ex, child->out.release());
        std::string buf(4096, '\0');
        while (true) {
            error_code ec;
            std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            output.append(buf.data(), n);
            if (ec) break;
        }
    }
    co_await wait_pid(ex, child->pid);
    co_return output;
}

}  // namespace orvane::spawn
