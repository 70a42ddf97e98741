#include "base/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace orvane::proc {

namespace {

// The first `limit` bytes of a /proc file (they report no size: read until the end).
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    bool failed = false;
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return out;
}

template <typename T>
bool number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The next blank-separated field of `rest`, taken from it.
std::string_view field(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    std::string_view f = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return f;
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Stat s;
    if (!number(line.substr(0, open), s.pid) || s.pid <= 0) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // Fields 3 to 22: state, ppid, pgrp, then 16 more up to starttime.
    const std::string_view state = field(rest);
    if (state.size() != 1) return std::nullopt;
    s.state = state.front();
    if (!number(field(rest), s.ppid) || !number(field(rest), s.pgrp)) return std::nullopt;
    for (int i = 6; i < 22; ++i)
        if (field(rest).empty()) return std::nullopt;
    if (!number(field(rest), s.start_ticks)) return std::nullopt;
    return s;
}

std::optional<Stat> read_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // A stat line is well under 1 KiB; a longer answer is no stat line.
    auto text = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    auto s = parse_stat(*text);
    if (!s || s->pid != pid) return std::nullopt;
    return s;
}

std::optional<std::string> boot_id() {
    auto text = read_small("/proc/sys/kernel/random/boot_id", 128);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

bool runs(pid_t pid) {
    auto s = read_stat(pid);
    return s && s->state != 'Z' && s->state != 'X';
}

std::vector<pid_t> pids(std::size_t limit) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (out.size() < limit) {
        const dirent* e = ::readdir(dir);
        if (!e) break;
        pid_t pid = 0;
        if (number(std::string_view(e->d_name), pid) && pid > 0) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

std::optional<std::string> environ_of(pid_t pid, std::size_t limit) {
    if (pid <= 0) return std::nullopt;
    return read_small("/proc/" + std::to_string(pid) + "/environ", limit);
}

bool holds_entry(std::string_view environ, std::string_view entry) {
    for (std::size_t at = 0; at < environ.size();) {
        const auto end = environ.find('\0', at);
        const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - at;
        const std::string_view e = environ.substr(at, length);
        if (e == entry) return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace orvane::proc
