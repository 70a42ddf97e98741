#include "runtime/codex_host.hpp"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "machine_logins.hpp"

namespace orvane::runtime::codex {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Directories are followed to six levels below the skills directory.
constexpr int kSkillDepth = 7;

template <class Map>
bj::object string_object(const Map& m) {
    bj::object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.emplace(k, v);
    return o;
}

// Every "{route}" in each value replaced by the route, left to right; the inserted text is not
// searched again.
profiles::Env route_env(const profiles::Env& env, std::string_view route) {
    profiles::Env out;
    for (const auto& [name, value] : env) out.emplace(name, with_route(value, route));
    return out;
}

void scan(const fs::path& dir, int depth, std::set<fs::path>& visited, std::vector<fs::path>& found) {
    if (depth >= kSkillDepth) return;
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    if (ec || !visited.insert(canonical).second) return;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path path = dir / it->path().filename();
        std::error_code sec;
        auto st = fs::status(path, sec);
        if (sec) continue;
        if (fs::is_directory(st))
            scan(path, depth + 1, visited, found);
        else if (path.filename() == "SKILL.md")
            found.push_back(std::move(path));
    }
}

}  // namespace

// ---- the host

Host::Host(Launched made, bool ready) : ready(ready), made_(std::move(made)), init_lock_(made_.executor) {}

bool Host::alive() const { return !made_.process->has_exited(); }

namespace {

// The line handler of a host's process and the tables it routes into.
struct Routing {
    explicit Routing(std::shared_ptr<TaskGroup> tasks) { slot->tasks = std::move(tasks); }

    std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
    std::shared_ptr<ThreadTable> threads = std::make_shared<ThreadTable>();
    std::shared_ptr<ProcessSlot> slot = std::make_shared<ProcessSlot>();

    process::LineHandler handler() const {
        return [pending = pending, threads = threads, slot = slot](std::string line) {
            route_line(line, *pending, *threads, *slot);
        };
    }

    void fill(const std::shared_ptr<process::GroupProcess>& proc) const { slot->process = proc; }
};

}  // namespace

awaitable<Result<std::shared_ptr<Host>>> Host::start(asio::any_io_executor ex, const config::Profile& profile,
                                                     std::string program, std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<TaskGroup> tasks) {
    if (auto made = files::create_dirs(profile.home, 0777); !made) co_return fail(std::move(made.error()));
    // A machine profile's home uses the machine's own Codex login, through a link to it.
    if (profile.machine)
        if (auto linked = machine_logins::link_codex_auth(profile.home, machine_logins::process_env()); !linked)
            co_return fail(std::move(linked.error()));
    co_return co_await launch(ex, host_launch(profile, program, clean_env({})), profile.id,
                              signature_digest(host_signature(profile)), std::move(store), std::move(tasks));
}

awaitable<Result<std::shared_ptr<Host>>> Host::launch(asio::any_io_executor ex, process::Launch launch,
                                                      std::string profile, std::string signature,
                                                      std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<TaskGroup> tasks) {
    Routing routing(tasks);
    launch.tasks = tasks;
    auto spawned = co_await process::spawn(ex, std::move(launch), std::move(store), routing.handler());
    if (!spawned) co_return fail(std::move(spawned.error()));
    routing.fill(*spawned);
    auto host = std::make_shared<Host>(Launched{.executor = ex,
                                                .profile = std::move(profile),
                                                .signature = std::move(signature),
                                                .process = std::move(*spawned),
                                                .pending = routing.pending,
                                                .threads = routing.threads,
                                                .tasks = std::move(tasks)},
                                       false);
    watch_exit(host);
    co_return host;
}

Result<std::shared_ptr<Host>> Host::take_up(asio::any_io_executor ex, std::string profile, std::string signature,
                                            std::int64_t next_id, bool ready, const process::HandedProcess& handed,
                                            std::shared_ptr<store::Store> store, std::shared_ptr<TaskGroup> tasks) {
    Routing routing(tasks);
    auto proc = process::take_up(ex, handed, "codex", "codex app-server " + profile, std::move(store),
                                 routing.handler(), tasks);
    if (!proc) return fail(std::move(proc.error()));
    routing.fill(*proc);
    auto host = std::make_shared<Host>(Launched{.executor = ex,
                                                .profile = std::move(profile),
                                                .signature = std::move(signature),
                                                .process = std::move(*proc),
                                                .pending = routing.pending,
                                                .threads = routing.threads,
                                                .tasks = std::move(tasks),
                                                .next_id = next_id},
                                       ready);
    watch_exit(host);
    return host;
}

awaitable<Reply> Host::request(std::string_view method, bj::value params) {
    if (!alive()) co_return fail("codex app-server is not running");
    std::int64_t id = made_.next_id++;
    auto [slot, reply] = oneshot::channel<Reply>(made_.executor);
    made_.pending->slots.insert_or_assign(id, std::move(slot));
    auto timed_out = [&] {
        auto ms = limit_.count();
        Error e("codex app-server did not answer " + std::string(method) + " within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
        e.tag("timeout");
        return e;
    };
    // The limit covers the writing too: an app-server that stops reading its input must not hold
    // this request, and every later one of the profile queued behind it, for ever.
    asio::steady_timer timer(made_.executor, limit_);
    const std::string line = request_line(id, method, params);
    auto wrote = co_await (made_.process->write_line(line) || timer.async_wait(asio::use_awaitable));
    if (wrote.index() == 1) {
        Error e = timed_out();
        co_await stop_deaf(e);
        co_return fail(std::move(e));
    }
    auto got = co_await (reply.recv() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) {
        made_.pending->slots.erase(id);
        co_return fail(timed_out());
    }
    auto& answer = std::get<0>(got);
    if (!answer) co_return fail("codex app-server went away");
    co_return std::move(*answer);
}

awaitable<void> Host::stop_deaf(const Error& error) {
    log::warn("codex app-server stopped reading its requests; stopping it",
              {{"profile", made_.profile}, {"error", error.full()}});
    // Every request waiting on it, written or queued behind the stuck one, fails with the limit's
    // text rather than with the exit that follows.
    auto slots = std::exchange(made_.pending->slots, {});
    for (auto& [id, slot] : slots) slot.send(fail(error));
    co_await made_.process->stop(kStopGrace);
}

awaitable<void> Host::notify(std::string_view method, const bj::value& params) {
    co_await made_.process->write_line(notification_line(method, params));
}

namespace {

awaitable<void> exit_watch(std::shared_ptr<Host> host) {
    std::string description = co_await host->process()->exited();
    if (host->process()->handed()) co_return;
    std::string message = "codex app-server exited (" + description + ")";
    auto slots = std::exchange(host->pending().slots, {});
    for (auto& [id, slot] : slots) slot.send(fail(message));
    auto handlers = std::exchange(host->threads().handlers, {});
    for (auto& [id, handler] : handlers) (*handler)(HostExited{message});
}

}  // namespace

void watch_exit(std::shared_ptr<Host> host) {
    auto& tasks = host->tasks();
    tasks.spawn(exit_watch(std::move(host)));
}

// ---- how a host is started

std::string host_signature(const config::Profile& profile) {
    bj::array sig;
    sig.emplace_back(profile.home.string());
    sig.emplace_back(string_object(profile.env(RuntimeKind::codex)));
    sig.emplace_back(string_object(profiles::codex_overrides(profile.access, profile.model)));
    return json::write(sig);
}

std::string signature_digest(std::string_view signature) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> h;
    ::crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    return text::hex(h.data(), h.size());
}

void with_ca_bundle(profiles::Env& env, const fs::path& bundle) {
    for (std::string_view name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CODEX_CA_CERTIFICATE"})
        if (env.contains(name)) return;
    std::error_code ec;
    auto st = fs::status(bundle, ec);
    if (ec || !fs::exists(st)) return;
    env.insert_or_assign("SSL_CERT_FILE", bundle.string());
}

process::Launch host_launch(const config::Profile& profile, const std::string& program,
                            const profiles::Env& station_env) {
    profiles::Env env = station_env;
    env.erase("OPENAI_API_KEY");
    env.erase("CODEX_HOME");
    for (auto& [k, v] : route_env(profile.env(RuntimeKind::codex), profile.id)) env.insert_or_assign(k, v);
    env.insert_or_assign("CODEX_HOME", profile.home.string());
    with_ca_bundle(env, kCaBundle);

    process::Launch launch;
    launch.program = program;
    launch.args.push_back("app-server");
    for (const auto& [k, v] : profiles::codex_overrides(profile.access, profile.model)) {
        launch.args.push_back("-c");
        launch.args.push_back(k + "=" + v);
    }
    launch.args.push_back("--listen");
    launch.args.push_back("stdio://");
    launch.cwd = profile.home;
    launch.env.insert(env.begin(), env.end());
    launch.runtime = "codex";
    launch.label = "codex app-server " + profile.id;
    return launch;
}

std::vector<fs::path> find_skills(const fs::path& dir) {
    std::set<fs::path> visited;
    std::vector<fs::path> found;
    scan(dir, 0, visited, found);
    std::sort(found.begin(), found.end());
    return found;
}

bj::array host_skills_off(const fs::path& dir) {
    bj::array out;
    for (const auto& path : find_skills(dir)) {
        bj::object o;
        o["path"] = path.string();
        o["enabled"] = false;
        out.emplace_back(std::move(o));
    }
    return out;
}

}  // namespace orvane::runtime::codex
