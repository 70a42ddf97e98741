#include "host.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace std::chrono_literals;

// vm_stat's text as macOS prints it: a header naming the page size, then "<name>: <pages>." lines.
constexpr std::string_view kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               12345.\n"
    "Anonymous pages:                            100.\n"
    "Pages wired down:                            50.\n"
    "Pages purgeable:                             20.\n"
    "Pages occupied by compressor:                10.\n";

TEST(HostReaders, MacTexts) {
    EXPECT_EQ(host::field(kVmStat, "Pages wired down"), 50u);
    EXPECT_EQ(host::field(kVmStat, "Pages wired"), 0u);
    EXPECT_EQ(host::field("a: +7 pages.\n", "a"), 7u);
    EXPECT_EQ(host::field("a: x\n", "a"), 0u);
    EXPECT_EQ(host::vm_page_size(kVmStat), 16384u);
    EXPECT_EQ(host::vm_page_size("no size here"), 16384u);
    EXPECT_EQ(host::vm_used_bytes(kVmStat, 1ULL << 40), 2'293'760u);
    EXPECT_EQ(host::vm_used_bytes(kVmStat, 1'000'000), 1'000'000u);
    EXPECT_EQ(host::vm_used_bytes("Pages purgeable: 99.\n", 1ULL << 40), 0u);
    EXPECT_EQ(host::swap_used("total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)"), 1'074'266'112u);
    EXPECT_EQ(host::swap_used("total = 2048.00M  used = 0.00M  free = 2048.00M"), 0u);
    EXPECT_EQ(host::swap_used("total = 2048.00M"), std::nullopt);
    EXPECT_EQ(host::swap_used("used = lots"), std::nullopt);
    EXPECT_EQ(host::boot_uptime("{ sec = 1700000000, usec = 5 } Tue Nov 14", 1'700'000'100'999), 100u);
    EXPECT_EQ(host::boot_uptime("{ sec = 1800000000, usec = 5 }", 1'700'000'100'999), 0u);
    EXPECT_EQ(host::boot_uptime("{ usec = 5 }", 1'700'000'100'999), 0u);
}

TEST(HostReaders, LinuxTexts) {
    EXPECT_EQ(host::os_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(host::os_name("NAME=x\n", "6.1.0"), "Linux 6.1.0");
    EXPECT_EQ(host::cpu_model("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nmodel name\t: other\n"), "AMD EPYC 7B13");
    EXPECT_EQ(host::cpu_model("processor\t: 0\n"), "");
    EXPECT_EQ(host::uptime_of("35122.91 270000.10\n"), 35122u);
    EXPECT_EQ(host::uptime_of("garbage"), 0u);
    EXPECT_EQ(host::rss_of("Name:\torvane\nVmRSS:\t   2048 kB\n"), 2'097'152u);

    auto with_swap = host::memory_of("MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 400 kB\nSwapTotal: 300 kB\n"
                                     "SwapFree: 100 kB\n");
    EXPECT_EQ(with_swap.total_bytes, 1'024'000u);
    EXPECT_EQ(with_swap.used_bytes, 614'400u);
    EXPECT_EQ(with_swap.swap_used_bytes, 204'800u);
    auto without_swap = host::memory_of("MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
    EXPECT_EQ(without_swap.used_bytes, 0u);
    EXPECT_EQ(without_swap.swap_used_bytes, std::nullopt);

    // user nice system idle iowait irq softirq steal guest guest_nice
    auto ticks = host::ticks_of("cpu  10 1 5 100 4 2 3 1 7 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
    ASSERT_TRUE(ticks);
    EXPECT_EQ(ticks->busy, 22u);
    EXPECT_EQ(ticks->total, 126u);
    EXPECT_FALSE(host::ticks_of("intr 1 2 3\n"));
    EXPECT_FALSE(host::ticks_of("cpu  1 x 3 4\n"));

    EXPECT_EQ(host::shown_hostname("studio.local"), "studio");
    EXPECT_EQ(host::shown_hostname("studio.lan"), "studio.lan");
    EXPECT_EQ(host::load_per_cpu(3.456, 8), 0.43);
    EXPECT_EQ(host::load_per_cpu(1.0, 0), 1.0);
}

TEST(HostDisk, AnUnreadableDirectoryKeepsItsPathWithSizesZero) {
    orvane::testing::TempDir dir;
    auto there = host::disk(dir.path());
    EXPECT_GT(there.total_bytes, 0u);
    auto missing = host::disk(dir.path() / "gone");
    EXPECT_EQ(missing.path, (dir.path() / "gone").string());
    EXPECT_EQ(missing.total_bytes, 0u);
    EXPECT_EQ(missing.free_bytes, 0u);
}

// A machine of canned texts with a clock the test moves; /proc/stat moves on at each read and
// the waits asked for are noted, not waited.
struct Canned {
    std::int64_t now = 1'000'000;
    std::uint64_t stat_reads = 0;
    std::uint64_t meminfo_reads = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    // Busy ticks added per read of /proc/stat: a quarter of the time.
    host::Source source() {
        host::Source s;
        s.read = [this](std::string_view path) -> std::optional<std::string> {
            if (path == "/proc/stat") {
                ++stat_reads;
                const auto busy = 25 * stat_reads;
                const auto idle = 75 * stat_reads;
                return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0\n";
            }
            if (path == "/proc/meminfo") {
                ++meminfo_reads;
                return "MemTotal: 1000 kB\nMemAvailable: 400 kB\n";
            }
            return std::nullopt;
        };
        s.now_ms = [this] { return now; };
        s.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            sleeps.push_back(d);
            co_return;
        };
        s.hostname = [] { return std::string("box"); };
        s.release = [] { return std::string("6.1.0"); };
        s.arch = [] { return std::string("x86_64"); };
        s.load_average = [] { return 3.456; };
        s.cpus = [] { return std::uint64_t{8}; };
        s.disk = [](const std::filesystem::path& p) { return host::HostDisk{p.string(), 10, 5}; };
        return s;
    }
};

host::HostInfo ask(host::Facts& facts) {
    host::HostInfo out;
    orvane::testing::run_async([&](auto&) -> asio::awaitable<void> { out = co_await facts.info("/data", nullptr); });
    return out;
}

TEST(HostFacts, KeptTenSecondsThenGatheredAgain) {
    Canned c;
    host::Facts facts(c.source());
    auto first = ask(facts);
    EXPECT_EQ(first.checked_at, 1'000'000);
    c.now += 9'999;
    EXPECT_EQ(ask(facts).checked_at, 1'000'000);
    EXPECT_EQ(c.meminfo_reads, 1u);
    c.now += 1;
    EXPECT_EQ(ask(facts).checked_at, 1'010'000);
    EXPECT_EQ(c.meminfo_reads, 2u);

    // Unknown figures take their defaults and the record still stands.
    const auto record = host::to_json(first);
    std::vector<std::string> keys;
    for (const auto& kv : record) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "cpus", "cpuModel", "load", "cpuBusy",
                                              "uptimeSec", "memory", "disk", "tovikRssBytes", "checkedAt"}));
    EXPECT_EQ(json::write(record),
              R"({"hostname":"box","os":"Linux 6.1.0","arch":"x86_64","cpus":8,"cpuModel":"","load":0.43,)"
              R"("cpuBusy":0.25,"uptimeSec":0,"memory":{"totalBytes":1024000,"usedBytes":614400,"swapUsedBytes":null},)"
              R"("disk":{"path":"/data","totalBytes":10,"freeBytes":5},"tovikRssBytes":0,"checkedAt":1000000})");
}

TEST(HostFacts, TheFirstBusyShareWaitsForASecondSampleThenAnswersAtOnce) {
    Canned c;
    host::Facts facts(c.source());
    auto busy = [&] {
        std::optional<double> out;
        orvane::testing::run_async([&](auto&) -> asio::awaitable<void> { out = co_await facts.cpu_busy(); });
        return out;
    };
    EXPECT_EQ(busy(), 0.25);
    EXPECT_EQ(c.sleeps, (std::vector<std::chrono::milliseconds>{500ms}));
    c.now += 59'999;
    EXPECT_EQ(busy(), 0.25);
    EXPECT_EQ(c.sleeps.size(), 1u);
    // A minute after the last sample it is stale: another wait.
    c.now += 60'000;
    EXPECT_EQ(busy(), 0.25);
    EXPECT_EQ(c.sleeps.size(), 2u);
}

TEST(HostFacts, TicksThatDoNotMoveGiveNoShareAfterTwoSeconds) {
    Canned c;
    auto source = c.source();
    source.read = [&](std::string_view path) -> std::optional<std::string> {
        if (path == "/proc/stat") return "cpu  5 0 0 5 0 0 0 0\n";
        return std::nullopt;
    };
    host::Facts facts(source);
    std::optional<double> out = 1;
    orvane::testing::run_async([&](auto&) -> asio::awaitable<void> { out = co_await facts.cpu_busy(); });
    EXPECT_EQ(out, std::nullopt);
    std::chrono::milliseconds waited{0};
    for (auto s : c.sleeps) waited += s;
    EXPECT_EQ(waited, 2000ms);
}

}  // namespace
