#include "jobs/remains.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>

#include "base/proc.hpp"

namespace orvane::jobs {

namespace {

// The processes /proc lists at most, in one look.
constexpr std::size_t kMostProcesses = 1 << 20;

bool same(const Remain& r, const std::optional<proc::Stat>& s) {
    return s && s->start_ticks == r.start_ticks && s->state != 'Z' && s->state != 'X';
}

}  // namespace

std::string job_mark(std::string_view token) {
    return token.empty() ? std::string() : "ORVANE_JOB_TOKEN=" + std::string(token);
}

std::vector<Remain> find_remains(std::string_view mark, std::optional<pid_t> group) {
    const pid_t self = ::getpid();
    std::map<pid_t, proc::Stat> running;
    for (pid_t pid : proc::pids(kMostProcesses)) {
        if (pid == self || pid <= 1) continue;
        auto s = proc::read_stat(pid);
        if (s && s->state != 'Z' && s->state != 'X') running.emplace(pid, *s);
    }
    std::set<pid_t> taken;
    std::set<pid_t> groups;
    if (group && *group > 1) groups.insert(*group);
    for (const auto& [pid, s] : running) {
        if (mark.empty()) break;
        auto env = proc::environ_of(pid, kEnvironRead);
        if (!env || !proc::holds_entry(*env, mark)) continue;
        taken.insert(pid);
        if (s.pgrp > 1) groups.insert(s.pgrp);
    }
    // The station's own group is never a job's, whatever a process in it carries.
    groups.erase(::getpgrp());
    for (const auto& [pid, s] : running)
        if (groups.contains(s.pgrp)) taken.insert(pid);
    // Descendants: the children of each taken process, breadth first.
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, s] : running) children.emplace(s.ppid, pid);
    std::vector<pid_t> todo(taken.begin(), taken.end());
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it)
            if (taken.insert(it->second).second) todo.push_back(it->second);
    }
    std::vector<Remain> out;
    for (pid_t pid : taken) {
        if (out.size() == kMostRemains) break;
        out.push_back(Remain{pid, running.at(pid).start_ticks});
    }
    return out;
}

void signal_remains(std::span<const Remain> remains, int signal) {
    for (const auto& r : remains) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0));
        // Checked once the pidfd holds the process: a later reuse of the id cannot slip in between.
        if (!same(r, proc::read_stat(r.pid))) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        if (fd >= 0) {
            ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
            ::close(fd);
        } else {
            ::kill(r.pid, signal);
        }
    }
}

std::vector<Remain> still_running(std::span<const Remain> remains) {
    std::vector<Remain> out;
    for (const auto& r : remains)
        if (same(r, proc::read_stat(r.pid))) out.push_back(r);
    return out;
}

}  // namespace orvane::jobs
