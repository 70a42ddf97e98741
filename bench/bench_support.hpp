#pragma once
// What the benchmarks share: a result that must be there (a benchmark cannot go on without it)
// and a scratch directory removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvane::bench {

template <class T>
T must(Result<T> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().full().c_str());
        std::abort();
    }
    return std::move(*r);
}
inline void must(Status s) {
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        std::abort();
    }
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string t = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// How long the calling thread has waited for a processor so far (the scheduler's run delay): on a
// machine loaded by other work, a loop's stall less this is the part its own work caused. Zero
// where the kernel does not tell.
class RunDelay {
public:
    RunDelay() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunDelay() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunDelay(const RunDelay&) = delete;
    RunDelay& operator=(const RunDelay&) = delete;
    std::chrono::nanoseconds now() const {
        char buf[128];
        const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0) return {};
        buf[n] = '\0';
        unsigned long long ran = 0, waited = 0;
        if (std::sscanf(buf, "%llu %llu", &ran, &waited) != 2) return {};
        return std::chrono::nanoseconds(waited);
    }

private:
    int fd_;
};

// The processor time the calling thread has used: between two turns of a loop, the work the loop
// did, without the time it waited (for a processor, a page from disk, a lock of the kernel's).
inline std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The processor time of the whole process (every thread) so far.
inline std::chrono::nanoseconds process_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The value below which a share `p` (0.5, 0.99) of the samples lie; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline std::int64_t status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// The process's resident memory at its highest since this was made, less what it was then: the
// kernel's high-water mark is set back to the present first.
class PeakResident {
public:
    PeakResident() {
        std::ofstream("/proc/self/clear_refs") << "5";
        before_ = status_kib("VmRSS");
    }
    std::int64_t growth_kib() const { return status_kib("VmHWM") - before_; }

private:
    std::int64_t before_ = 0;
};

// The inode of the image a process runs (/proc/<pid>/exe): it changes when the process execs a
// binary renamed over the old one. 0 when the process is gone.
inline ino_t exe_inode(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// The wall-clock time of a log line, "2026-12-15T10:16:27.071458Z …".
inline std::optional<std::chrono::system_clock::time_point> stamp_of(const std::string& line) {
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace orvane::bench
