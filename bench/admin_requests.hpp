#pragma once
// Admin requests as a member's client sends them, run through the admin API's request frame on a
// benchmark's loop; the processor time of the station's own threads (the loop's and every thread
// of its blocking pool, not those of in-process fakes) while they run; and the figures of a run.
#include <pthread.h>
#include <time.h>

#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "base/files.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace orvane::bench {

struct Reply {
    unsigned status = 0;
    std::string body;
};

inline access::Viewer member_viewer(std::string email = "a@x.test", std::string role = "member") {
    return access::Viewer{.email = std::move(email), .role = std::move(role)};
}

inline handoff::Request admin_request(std::string_view method, std::string_view target, std::string body) {
    handoff::Request r;
    r.method_string(method);
    r.target("/admin/api" + std::string(target));
    r.version(11);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// Runs one request to its answer.
inline Reply ask(boost::asio::io_context& io, admin::AdminApi& api, std::string_view method, std::string_view target,
                 std::string body = {}, access::Viewer viewer = member_viewer()) {
    auto answer = run(io, api.handle(admin_request(method, target, std::move(body)), std::move(viewer)));
    return {answer.status(), std::move(answer.head.body())};
}

// The same with the loop's stalls watched meanwhile (bench_loop.hpp).
inline Reply ask_watched(boost::asio::io_context& io, admin::AdminApi& api, Stalls& stalls, std::string_view method,
                         std::string_view target, std::string body = {}, access::Viewer viewer = member_viewer()) {
    auto answer =
        run_watched(io, api.handle(admin_request(method, target, std::move(body)), std::move(viewer)), stalls);
    return {answer.status(), std::move(answer.head.body())};
}

// The processor time of the calling thread (the loop's) and of every thread of a blocking pool.
class StationCpu {
public:
    // Each of `threads` tasks waits until all have started, so that each holds a thread of its own.
    StationCpu(boost::asio::thread_pool& pool, int threads) {
        struct Met {
            explicit Met(int n) : all(n) {}
            std::mutex mutex;
            std::vector<pthread_t> ids;
            std::latch all;
        };
        auto met = std::make_shared<Met>(threads);
        for (int i = 0; i < threads; ++i)
            boost::asio::post(pool, [met] {
                {
                    std::lock_guard lock(met->mutex);
                    met->ids.push_back(::pthread_self());
                }
                met->all.arrive_and_wait();
            });
        met->all.wait();
        std::lock_guard lock(met->mutex);
        for (auto id : met->ids) {
            clockid_t clock{};
            if (::pthread_getcpuclockid(id, &clock) == 0) clocks_.push_back(clock);
        }
    }
    std::chrono::nanoseconds now() const {
        auto total = thread_cpu();
        for (auto clock : clocks_) {
            timespec ts{};
            ::clock_gettime(clock, &ts);
            total += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
        return total;
    }

private:
    std::vector<clockid_t> clocks_;
};

// A station's admin API on a scratch data directory: config.json as given, the settings holder
// and the store on it, and the processor time of its loop and blocking pool. The API is made by
// the benchmark (`open`), with the parts it needs besides these.
struct AdminStation {
    Scratch scratch;
    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{2};
    StationCpu cpu{pool, 2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<admin::AdminApi> api;

    explicit AdminStation(const std::string& config) {
        std::ofstream(scratch.dir / "config.json") << config;
        settings = must(settings::Settings::open(scratch.dir / "config.json", scratch.dir));
        store = must(store::Store::open((scratch.dir / "tovik.db").string()));
    }
    void open(admin::AdminWiring parts) {
        parts.settings = settings;
        parts.store = store;
        parts.pool = &pool;
        api = admin::AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~AdminStation() {
        if (api) run(io, api->shutdown());
        pool.join();
    }
    AdminStation(const AdminStation&) = delete;
    AdminStation& operator=(const AdminStation&) = delete;
    // Runs what is ready on the loop until nothing is (background work the last request started).
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
    // Writes of config.json alone, 50 of them: its bytes as they are now, written as the settings
    // holder writes them; and their size.
    std::pair<std::vector<double>, std::size_t> config_writes() const {
        const auto text = must(files::read_file(scratch.dir / "config.json"));
        std::vector<double> us;
        for (int i = 0; i < 50; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            must(files::write_atomic(scratch.dir / "written.json", text,
                                     files::AtomicWrite{.mode = 0600, .temp_extension = "json.tmp"}));
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        return {std::move(us), text.size()};
    }
};

// Samples in microseconds: their median, 99th percentile and largest.
struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};
inline Spread spread(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))]; };
    return {at(0.5), at(0.99), us.back()};
}

inline double us_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One figure against its goal: "met" or "NOT met" with the numbers.
inline void figure(const char* what, double value, const char* unit, double goal, const char* detail = "") {
    std::printf("%-72s %10.3f %s (goal < %g %s: %s) %s\n", what, value, unit, goal, unit, value < goal ? "met" : "NOT met",
                detail);
    std::fflush(stdout);
}

// Quiets the station's log (its lines are not what is measured) and prints the machine's load,
// which every figure is read against.
inline void start_report() {
    spdlog::set_level(spdlog::level::warn);
    std::printf("load: ");
    std::fflush(stdout);
    (void)std::system("cat /proc/loadavg");
}

}  // namespace orvane::bench
