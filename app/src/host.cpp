#include "host.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace orvane::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t kKeptMs = 10'000;
constexpr std::int64_t kTicksFreshMs = 60'000;
constexpr std::chrono::milliseconds kFirstWait{500};
constexpr std::chrono::milliseconds kNextWait{100};
// 500 ms, then 100 ms at a time up to 2 s after the first sample.
constexpr int kMoreWaits = 15;

// An unsigned decimal with one optional leading "+"; the whole text must be the number.
std::optional<std::uint64_t> unsigned_of(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::string_view first_word(std::string_view s) {
    s = text::trim(s);
    auto end = s.find_first_of(" \t\r\n");
    return end == std::string_view::npos ? s : s.substr(0, end);
}

// The value after "name:" on the first line that starts so, trimmed; none without such a line.
std::optional<std::string_view> line_value(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with(name) && line.substr(name.size()).starts_with(':'))
            return text::trim(line.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// /proc/meminfo's "Name:   123 kB" in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name) {
    auto value = line_value(text, name);
    if (!value) return std::nullopt;
    auto n = unsigned_of(first_word(*value));
    if (!n || *n > UINT64_MAX / 1024) return std::nullopt;
    return *n * 1024;
}

double round2(double x) { return std::round(x * 100) / 100; }

}  // namespace

bj::object to_json(const HostInfo& info) {
    bj::object memory;
    memory["totalBytes"] = info.memory.total_bytes;
    memory["usedBytes"] = info.memory.used_bytes;
    memory["swapUsedBytes"] = info.memory.swap_used_bytes ? bj::value(*info.memory.swap_used_bytes) : bj::value(nullptr);
    bj::object disk;
    disk["path"] = info.disk.path;
    disk["totalBytes"] = info.disk.total_bytes;
    disk["freeBytes"] = info.disk.free_bytes;
    bj::object out;
    out["hostname"] = info.hostname;
    out["os"] = info.os;
    out["arch"] = info.arch;
    out["cpus"] = info.cpus;
    out["cpuModel"] = info.cpu_model;
    out["load"] = info.load;
    out["cpuBusy"] = info.cpu_busy ? bj::value(*info.cpu_busy) : bj::value(nullptr);
    out["uptimeSec"] = info.uptime_sec;
    out["memory"] = std::move(memory);
    out["disk"] = std::move(disk);
    // The clients read the station's memory under this name.
    out["tovikRssBytes"] = info.tovik_rss_bytes;
    out["checkedAt"] = info.checked_at;
    return out;
}

std::uint64_t field(std::string_view text, std::string_view name) {
    auto value = line_value(text, name);
    if (!value) return 0;
    std::string_view v = *value;
    while (v.ends_with('.')) v.remove_suffix(1);
    return unsigned_of(first_word(v)).value_or(0);
}

std::uint64_t vm_page_size(std::string_view vm_stat) {
    constexpr std::string_view kMark = "page size of ";
    auto at = vm_stat.find(kMark);
    if (at == std::string_view::npos) return 16'384;
    return unsigned_of(first_word(vm_stat.substr(at + kMark.size()))).value_or(16'384);
}

std::uint64_t vm_used_bytes(std::string_view vm_stat, std::uint64_t total) {
    // Counts are clamped before the arithmetic: a text may carry any number.
    auto count = [&](std::string_view name) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(field(vm_stat, name), 1ULL << 40));
    };
    const std::int64_t pages = count("Anonymous pages") + count("Pages wired down") +
                               count("Pages occupied by compressor") - count("Pages purgeable");
    if (pages <= 0) return 0;
    const std::uint64_t size = std::min<std::uint64_t>(vm_page_size(vm_stat), 1ULL << 20);
    return std::min(static_cast<std::uint64_t>(pages) * size, total);
}

std::optional<std::uint64_t> swap_used(std::string_view swapusage) {
    constexpr std::string_view kMark = "used = ";
    auto at = swapusage.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = swapusage.substr(at + kMark.size());
    auto m = rest.find('M');
    std::string_view number = rest.substr(0, m);
    double x = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), x);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !(x >= 0) || x > 1e12)
        return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(x * 1024 * 1024));
}

std::uint64_t boot_uptime(std::string_view boottime, std::int64_t now_ms) {
    constexpr std::string_view kMark = "sec = ";
    auto at = boottime.find(kMark);
    if (at == std::string_view::npos) return 0;
    std::string_view rest = boottime.substr(at + kMark.size());
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return 0;
    std::string_view number = text::trim(rest.substr(0, comma));
    std::int64_t boot = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), boot);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0;
    const std::int64_t now = now_ms / 1000;
    if (boot > now) return 0;
    return static_cast<std::uint64_t>(now - boot);
}

std::string os_name(std::string_view os_release, std::string_view release) {
    for (std::size_t at = 0; at < os_release.size();) {
        auto end = os_release.find('\n', at);
        if (end == std::string_view::npos) end = os_release.size();
        std::string_view line = os_release.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view value = text::trim(line.substr(12));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return utf8::lossy(value);
    }
    return "Linux " + std::string(release);
}

std::string cpu_model(std::string_view cpuinfo) {
    for (std::size_t at = 0; at < cpuinfo.size();) {
        auto end = cpuinfo.find('\n', at);
        if (end == std::string_view::npos) end = cpuinfo.size();
        std::string_view line = cpuinfo.substr(at, end - at);
        at = end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || text::trim(line.substr(0, colon)) != "model name") continue;
        return utf8::lossy(text::trim(line.substr(colon + 1)));
    }
    return {};
}

std::uint64_t uptime_of(std::string_view proc_uptime) {
    std::string_view seconds = first_word(proc_uptime);
    seconds = seconds.substr(0, seconds.find('.'));
    return unsigned_of(seconds).value_or(0);
}

HostMemory memory_of(std::string_view meminfo) {
    HostMemory out;
    out.total_bytes = kib_field(meminfo, "MemTotal").value_or(0);
    if (auto available = kib_field(meminfo, "MemAvailable"))
        out.used_bytes = out.total_bytes > *available ? out.total_bytes - *available : 0;
    auto swap_total = kib_field(meminfo, "SwapTotal");
    auto swap_free = kib_field(meminfo, "SwapFree");
    if (swap_total && swap_free) out.swap_used_bytes = *swap_total > *swap_free ? *swap_total - *swap_free : 0;
    return out;
}

std::uint64_t rss_of(std::string_view status) { return kib_field(status, "VmRSS").value_or(0); }

std::optional<Ticks> ticks_of(std::string_view proc_stat) {
    std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
    if (!line.starts_with("cpu ")) return std::nullopt;
    line.remove_prefix(4);
    // user nice system idle iowait irq softirq steal (guest time is inside user already).
    std::uint64_t v[8] = {};
    std::size_t n = 0;
    while (n < 8) {
        line = text::trim(line);
        if (line.empty()) break;
        auto word = first_word(line);
        auto value = unsigned_of(word);
        if (!value) return std::nullopt;
        // Clamped so that the sums cannot wrap.
        v[n++] = std::min<std::uint64_t>(*value, 1ULL << 58);
        line.remove_prefix(word.size());
    }
    if (n < 4) return std::nullopt;
    Ticks t;
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    return t;
}

std::string shown_hostname(std::string_view name) {
    if (name.ends_with(".local")) name.remove_suffix(6);
    return utf8::lossy(name);
}

double load_per_cpu(double load, std::uint64_t cpus) {
    if (!std::isfinite(load) || load < 0) return 0;
    return round2(load / static_cast<double>(std::max<std::uint64_t>(cpus, 1)));
}

HostDisk disk(const fs::path& path) {
    HostDisk out;
    out.path = utf8::lossy(path.string());
    struct statvfs st {};
    if (path.string().find('\0') != std::string::npos || ::statvfs(path.c_str(), &st) != 0) return out;
    out.total_bytes = static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks;
    out.free_bytes = static_cast<std::uint64_t>(st.f_frsize) * st.f_bavail;
    return out;
}

Source system_source() {
    Source s;
    s.read = [](std::string_view path) -> std::optional<std::string> {
        auto text = files::read_file(fs::path(path), 1 << 20);
        if (!text) return std::nullopt;
        return std::move(*text);
    };
    s.now_ms = [] { return clock::now_ms(); };
    s.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    s.hostname = [] {
        char name[257] = {};
        if (::gethostname(name, 256) != 0) return std::string();
        return shown_hostname(std::string_view(name, ::strnlen(name, 256)));
    };
    static const auto uname_of = [] {
        struct utsname u {};
        if (::uname(&u) != 0) return std::pair<std::string, std::string>();
        return std::pair(utf8::lossy(u.release), utf8::lossy(u.machine));
    };
    s.release = [] { return uname_of().first; };
    s.arch = [] { return uname_of().second; };
    s.load_average = [] {
        double loads[3] = {};
        return ::getloadavg(loads, 3) >= 1 ? loads[0] : 0.0;
    };
    s.cpus = []() -> std::uint64_t {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
        return std::max(std::thread::hardware_concurrency(), 1U);
    };
    s.disk = [](const fs::path& path) { return disk(path); };
    return s;
}

Facts::Facts(Source source) : source_(std::move(source)) {}

asio::awaitable<std::optional<double>> Facts::cpu_busy() {
    const std::optional<Sample> stored = ticks_;
    auto sample = [this] {
        auto text = source_.read("/proc/stat");
        return text ? ticks_of(*text) : std::nullopt;
    };
    const auto first = sample();
    if (!first) co_return std::nullopt;
    Ticks older = *first;
    Ticks newer = *first;
    if (stored && source_.now_ms() - stored->at < kTicksFreshMs && stored->ticks.total < first->total) {
        older = stored->ticks;
    } else {
        co_await source_.sleep(kFirstWait);
        auto next = sample();
        for (int more = 0; next && next->total <= first->total && more < kMoreWaits; ++more) {
            co_await source_.sleep(kNextWait);
            next = sample();
        }
        if (!next || next->total <= first->total) co_return std::nullopt;
        newer = *next;
    }
    const double busy = newer.busy > older.busy ? static_cast<double>(newer.busy - older.busy) : 0.0;
    const double share = std::min(busy / static_cast<double>(newer.total - older.total), 1.0);
    ticks_ = Sample{source_.now_ms(), newer};
    co_return round2(share);
}

asio::awaitable<HostInfo> Facts::info(fs::path path, asio::thread_pool* pool) {
    if (cached_ && source_.now_ms() - cached_->checked_at < kKeptMs) co_return *cached_;
    // The files and the disk, read at once; the busy share meanwhile, since it may wait.
    auto gather = [this, path] {
        HostInfo out;
        auto read = [&](std::string_view file) { return source_.read(file).value_or(""); };
        out.memory = memory_of(read("/proc/meminfo"));
        out.os = os_name(read("/etc/os-release"), source_.release());
        out.cpu_model = cpu_model(read("/proc/cpuinfo"));
        out.uptime_sec = uptime_of(read("/proc/uptime"));
        out.tovik_rss_bytes = rss_of(read("/proc/self/status"));
        out.cpus = std::max<std::uint64_t>(source_.cpus(), 1);
        out.hostname = source_.hostname();
        out.arch = source_.arch();
        out.load = load_per_cpu(source_.load_average(), out.cpus);
        out.disk = source_.disk(path);
        return out;
    };
    HostInfo made;
    std::optional<double> busy;
    if (pool) {
        // Named: see base/gcc12_await.hpp.
        auto both = offload(*pool, gather) && cpu_busy();
        std::tie(made, busy) = co_await std::move(both);
    } else {
        auto busy_op = cpu_busy();
        busy = co_await std::move(busy_op);
        made = gather();
    }
    made.cpu_busy = busy;
    made.checked_at = source_.now_ms();
    cached_ = made;
    co_return made;
}

asio::awaitable<HostInfo> info(fs::path path, asio::thread_pool* pool) {
    // The process's one record and tick sample; never destroyed (a caller may ask while the process ends).
    static auto* facts = new Facts(system_source());
    // Named: see base/gcc12_await.hpp.
    auto asking = facts->info(std::move(path), pool);
    co_return co_await std::move(asking);
}

}  // namespace orvane::host
