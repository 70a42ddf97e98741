#include "cli.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/log_output.hpp"
#include "enroll.hpp"
#include "former.hpp"
#include "handover.hpp"
#include "identity.hpp"
#include "run.hpp"
#include "run_dir.hpp"
#include "status.hpp"
#include "stop_signals.hpp"
#include "version.hpp"

namespace orvane::station {

namespace fs = std::filesystem;

std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return std::nullopt;
    it = args.erase(it);
    if (it == args.end()) return std::nullopt;
    std::string value = std::move(*it);
    args.erase(it);
    return value;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    auto cause = [](const char* why) { return fail(Error(why).context("--port")); };
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return cause("cannot parse integer from empty string");
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return cause("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return cause("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

[[noreturn]] void usage() {
    std::fputs(
        "usage:\n"
        "  orvane-station run --app DIR [--port N] [--data DIR] [--with-parent]\n"
        "  orvane-station enroll <cloud-origin> <token> [--data DIR]\n"
        "  orvane-station status [--data DIR]\n"
        "  orvane-station id [--data DIR]\n"
        "  orvane-station channel [stable|beta] [--app DIR] [--data DIR]\n"
        "\n"
        "--data: default ~/.orvane ($ORVANE_DATA, else $TOVIK_DATA); ~/.tovik is moved there on the first start.\n"
        "run: --app is the release (bin/, dist/admin/); --port the loopback port's, which sends old page links to "
        "orvane cloud (default 4760, a free one when it is taken); --with-parent: end when the parent does.\n",
        stderr);
    spdlog::shutdown();
    std::exit(2);
}

int report(const Error& e) {
    std::cerr << "Error: " << e.full() << '\n';
    return 1;
}

Status print_id(const fs::path& data) {
    auto key = load_or_create_secret_key(data);
    if (!key) return fail(std::move(key.error()));
    std::cout << station_id(*key) << '\n';
    return {};
}

int run_command(RunArgs args) {
    // Before any thread starts, so that every thread inherits the mask (see stop_signals.hpp).
    block_stop_signals();
    // Before any thread starts: a thread's first allocation picks its heap.
    heap::limit_arenas();
    // The station runs for days: its lines must never hold the loop when nobody reads them.
    log::write_in_background();
    boost::asio::io_context io(1);
    // Blocking work runs here. It is joined before the event loop is destroyed, so that no
    // finishing task posts its completion into a loop that is gone.
    boost::asio::thread_pool pool(2);
    std::optional<Status> result;
    boost::asio::co_spawn(io, run_station(io, pool, std::move(args)), [&](std::exception_ptr ep, Status s) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                s = fail(std::string("the station failed: ") + e.what());
            }
        }
        result = std::move(s);
        // Tasks that live as long as the process (the loopback door, a drain, polls) end with it.
        io.stop();
    });
    io.run();
    pool.stop();
    pool.join();
    if (!result) result = fail("the station stopped without an outcome");
    const bool failed = !*result && !result->error().is(kDataDirLocked);
    if (failed) {
        // An error that ends the process is reported like any other, before the process goes.
        log::error("the station ended on an error", {{"error", result->error().full()}});
        log::run_exit_hook();
    }
    // The last lines still go out, unless the output stays stuck.
    log::drain(std::chrono::seconds(2));
    if (!*result) {
        if (!failed) {
            std::cerr << result->error().message() << '\n';
            return 3;
        }
        return report(result->error());
    }
    return 0;
}

}  // namespace

int main_entry(std::vector<std::string> args, AppSeam seam) {
    // First of all: a parent that ends while the station starts must still be seen as gone.
    const pid_t parent = ::getppid();
    // Before anything else too: once an update renames a new binary over this one, the link
    // names a deleted file.
    std::error_code no_self;
    const fs::path self = fs::read_symlink("/proc/self/exe", no_self);
    const std::vector<std::string> given = args;
    log::setup();

    fs::path home = former::home();
    std::optional<fs::path> requested;
    if (auto d = take_option(args, "--data")) requested = fs::path(*d);
    else if (auto v = former::var("DATA")) requested = fs::path(*v);
    fs::path data = former::data_dir(home, requested);
    former::link_claude_projects(data, home / ".tovik");

    auto app = take_option(args, "--app");
    take_option(args, "--node");
    auto port = take_option(args, "--port");
    auto handoff = take_option(args, "--handoff");

    bool with_parent = false;
    if (auto it = std::find(args.begin(), args.end(), "--with-parent"); it != args.end()) {
        args.erase(it);
        with_parent = true;
        if (args.empty()) usage();
    }
    if (args.empty()) usage();

    const std::string& command = args.front();
    if (command == "id") {
        auto s = print_id(data);
        return s ? 0 : report(s.error());
    }
    if (command == "run") {
        if (!app) usage();
        RunArgs run{.data = data, .app = *app, .handoff = std::nullopt, .port = 4760, .port_given = false, .with_parent = with_parent,
                    .parent = parent, .self = self, .args = given, .seam = std::move(seam)};
        if (handoff) run.handoff = fs::path(*handoff);
        if (port) {
            auto p = parse_port(*port);
            if (!p) return report(p.error());
            run.port = *p;
            run.port_given = true;
        }
        return run_command(std::move(run));
    }
    if (command == "enroll") {
        if (args.size() != 3) usage();
        std::string origin = args[1];
        while (origin.ends_with('/')) origin.pop_back();
        auto joined = enroll(origin, args[2], data);
        if (!joined) return report(joined.error());
        std::cout << "已加入 workspace「" << joined->workspace_name << "」，这台 station 叫「" << joined->name << "」（"
                  << joined->station.substr(0, 12) << "）。\n";
        return 0;
    }
    if (command == "status") {
        std::cout << status_report(data) << '\n';
        return 0;
    }
    if (command == "channel") {
        if (args.size() > 2) usage();
        std::optional<std::string> wanted;
        if (args.size() == 2) wanted = args[1];
        auto s = channel_command(data, wanted, app ? fs::path(*app) : fs::path());
        return s ? 0 : report(s.error());
    }
    if (command == "handoff-version") {
        std::cout << kHandoffVersion << '\n';
        return 0;
    }
    if (command == "handoff-lock") {
        std::cout << kKeepsLock << '\n';
        return 0;
    }
    if (command == "handoff-stops") {
        std::cout << kReadsPendingStops << '\n';
        return 0;
    }
    usage();
}

}  // namespace orvane::station
