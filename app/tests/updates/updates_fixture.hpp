#pragma once
// The updates service on a temporary data directory for tests: its release directory <data>/app
// unless a test moves it, the loopback cloud and npm registry, a PATH of the test's own
// directories, a steady clock the test moves by hand, and limits a test may shorten.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "base/task_group.hpp"
#include "fake_cloud.hpp"
#include "fake_npm.hpp"
#include "manual_time.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"
#include "updates/updates.hpp"

namespace updates_fixture {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using orvane::updates::Updates;

inline void write(const fs::path& p, std::string_view body,
                  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::permissions(p, mode);
}

// A file's text, or "(none)" when it cannot be read.
inline std::string read(const fs::path& p) { return orvane::files::read_file(p).value_or("(none)"); }

constexpr auto kExec = fs::perms::owner_all;

// A text member of an entry, or nothing.
inline std::optional<std::string> text_of(const boost::json::object& e, std::string_view key) {
    const auto* v = e.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The service's PATH holds only the test's own directory; the scripts it runs find the
// system's tools after it.
constexpr std::string_view kSystemPath = "PATH=\"$PATH:/usr/bin:/bin\"\n";

// A shell script at `p` (made executable).
inline fs::path script(const fs::path& p, std::string_view body) {
    write(p, std::string("#!/bin/sh\n") + std::string(kSystemPath) + std::string(body) + "\n", kExec);
    return p;
}

struct Service {
    orvane::testing::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path app = data / "app";
    fs::path bin = dir.path() / "bin";
    // Before the loop: the service outlives it. A request or a command of a check left running
    // waits on the loop, and its frame, which reaches the service, goes with the loop.
    std::shared_ptr<Updates> outlives_loop;
    // Before the pool: a pool thread lets go of the loop's executor after handing a result over.
    asio::io_context io;
    asio::thread_pool pool{2};
    orvane::fakes::FakeCloud cloud;
    orvane::fakes::FakeNpm npm;
    std::optional<std::string> origin = cloud.origin();
    std::chrono::milliseconds version_limit{20'000};
    orvane::testing::ManualTime time;
    // The wall clock, when a test sets it (milliseconds since the epoch).
    std::shared_ptr<std::atomic<std::int64_t>> wall;
    orvane::updates::Reach limits;
    // Added to the environment of the commands the service runs (PATH is `bin`).
    orvane::updates::Env env;
    // Appended to PATH (":/usr/bin:/bin" where a test runs the install script's `sh`).
    std::string path_tail;
    orvane::TaskGroup tasks{io.get_executor(), "updates test"};
    std::shared_ptr<Updates> u;

    Service() {
        fs::create_directories(app);
        fs::create_directories(bin);
    }
    // The pool's threads end before the members their tasks read go (`origin`, read by a check
    // that a test may leave running).
    ~Service() {
        pool.stop();
        pool.join();
        outlives_loop = u;
    }

    std::shared_ptr<Updates> make(std::string config = "{}") {
        write(data / "config.json", config);
        auto settings = orvane::settings::Settings::open(data / "config.json", data);
        if (!settings) throw std::runtime_error(settings.error().full());
        orvane::updates::Reach reach = limits;
        reach.pool = &pool;
        reach.origins = orvane::origins::Origins::at(npm.origin());
        reach.version_limit = version_limit;
        reach.time = time.time();
        if (wall) reach.now_ms = [w = wall] { return w->load(); };
        orvane::updates::Env all = env;
        all["PATH"] = bin.string() + path_tail;
        u = Updates::create(app, data, std::move(all), *settings, [this] { return origin; }, std::move(reach));
        return u;
    }
    void check() {
        orvane::testing::run_async(io, [this](auto&) { return u->check(); });
    }
    orvane::Status update(std::string_view id) {
        orvane::Status out;
        orvane::testing::run_async(io, [&](auto&) -> asio::awaitable<void> { out = co_await u->update(id); });
        return out;
    }
    boost::json::object entry(std::size_t i) { return u->get_json_list().at(i).as_object(); }
    // Runs the loop's ready work and moves the hand-moved clock past every wait that began, until
    // `ready` holds.
    template <class F>
    bool step_until(F&& ready, std::chrono::milliseconds by = std::chrono::seconds(1)) {
        return orvane::testing::eventually([&] {
            io.restart();
            io.poll();
            if (ready()) return true;
            if (!time.waits().empty()) time.advance(by);
            return false;
        });
    }
};

}  // namespace updates_fixture
