#pragma once
// The host's facts that members watch: name and system, CPU load and busy share, uptime, memory
// and swap, the data directory's disk and the station's own memory, gathered into one record that
// is kept for 10 s. On Linux the figures come from /proc, /etc/os-release, uname and statvfs; the
// readers of the macOS tools' texts sit beside them for the macOS form.
//
// Invariants:
// 1. A `Facts` keeps the last record and the last CPU tick sample; both are only ever replaced.
//    They live on the loop and take no lock: the process's one `Facts` is asked only by the admin
//    API (the host route and the events' host ticker), whose requests and tasks run there; the
//    gathering handed to the blocking pool reads only the source, which is constant, and its
//    record is kept once it is back on the loop.
// 2. Two callers that find a stale record both gather; the later one's record stays.
// 3. Nothing here fails: a figure that cannot be read takes its default (empty, 0 or null).
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
}

namespace orvane::host {

struct HostMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::optional<std::uint64_t> swap_used_bytes;
};

struct HostDisk {
    std::string path;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

struct HostInfo {
    std::string hostname;
    std::string os;
    std::string arch;
    std::uint64_t cpus = 1;
    std::string cpu_model;
    double load = 0;
    std::optional<double> cpu_busy;
    std::uint64_t uptime_sec = 0;
    HostMemory memory;
    HostDisk disk;
    std::uint64_t tovik_rss_bytes = 0;
    std::int64_t checked_at = 0;
};

// The record as clients read it (camelCase keys in their fixed order).
boost::json::object to_json(const HostInfo& info);

// The host's facts for the directory `path` (whose disk is measured), from the process's cache
// when it is under 10 s old. With a pool the files are read there, off the caller's thread.
boost::asio::awaitable<HostInfo> info(std::filesystem::path path, boost::asio::thread_pool* pool = nullptr);

// ---- Readers, each of one text

// The unsigned number of the first line "name: value" (value trimmed, trailing dots dropped, its
// first word, an optional "+"); 0 without such a line or number.
std::uint64_t field(std::string_view text, std::string_view name);
// vm_stat: the page size after "page size of " (16,384 without one), and the used bytes:
// anonymous + wired + compressor − purgeable pages (0 when negative), capped at `total`.
std::uint64_t vm_page_size(std::string_view vm_stat);
std::uint64_t vm_used_bytes(std::string_view vm_stat, std::uint64_t total);
// vm.swapusage: the "used = X" megabytes in bytes; none without "used = " or a number.
std::optional<std::uint64_t> swap_used(std::string_view swapusage);
// kern.boottime ("{ sec = S, usec = U } …"): whole seconds from boot to `now_ms`; 0 when unknown.
std::uint64_t boot_uptime(std::string_view boottime, std::int64_t now_ms);

// /etc/os-release's PRETTY_NAME, else "Linux {release}".
std::string os_name(std::string_view os_release, std::string_view release);
// The first "model name" of /proc/cpuinfo; empty without one.
std::string cpu_model(std::string_view cpuinfo);
// Whole seconds of /proc/uptime; 0 when unknown.
std::uint64_t uptime_of(std::string_view proc_uptime);
// /proc/meminfo: total, total − available (capped), swap total − free (null without them).
HostMemory memory_of(std::string_view meminfo);
// /proc/self/status: VmRSS in bytes.
std::uint64_t rss_of(std::string_view status);

struct Ticks {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
// The "cpu" line of /proc/stat: busy = user + nice + system + irq + softirq + steal, total =
// busy + idle + iowait.
std::optional<Ticks> ticks_of(std::string_view proc_stat);

// A trailing ".local" dropped.
std::string shown_hostname(std::string_view name);
// The load average per CPU, rounded to 2 decimals.
double load_per_cpu(double load, std::uint64_t cpus);
// statvfs of the path: sizes 0 when it cannot be read, the path kept.
HostDisk disk(const std::filesystem::path& path);

// Where the figures come from; tests give canned texts, a clock and waits of their own.
struct Source {
    // A file's text (/proc/meminfo, /etc/os-release, …); none when it cannot be read.
    std::function<std::optional<std::string>(std::string_view path)> read;
    std::function<std::int64_t()> now_ms;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    std::function<std::string()> hostname;
    std::function<std::string()> release;  // uname's release
    std::function<std::string()> arch;     // uname's machine
    std::function<double()> load_average;
    std::function<std::uint64_t()> cpus;
    std::function<HostDisk(const std::filesystem::path&)> disk;
};
// The machine's own.
Source system_source();

class Facts {
public:
    explicit Facts(Source source);
    boost::asio::awaitable<HostInfo> info(std::filesystem::path path, boost::asio::thread_pool* pool);
    // The busy share since the last sample (at most 60 s old), else over a second sample taken
    // 500 ms later (then every 100 ms, up to 2 s); null when the ticks cannot be read.
    boost::asio::awaitable<std::optional<double>> cpu_busy();

private:
    // Constant after construction.
    const Source source_;
    // Loop only.
    std::optional<HostInfo> cached_;
    struct Sample {
        std::int64_t at = 0;
        Ticks ticks;
    };
    std::optional<Sample> ticks_;
};

}  // namespace orvane::host
