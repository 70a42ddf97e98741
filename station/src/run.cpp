#include "run.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/heap.hpp"
#include "base/lazy_pool.hpp"
#include "base/log.hpp"
#include "base/log_output.hpp"
#include "base/posix.hpp"
#include "base/task_group.hpp"
#include "base/try.hpp"
#include "base/watch.hpp"
#include "data_dir.hpp"
#include "drain.hpp"
#include "former.hpp"
#include "handoff.hpp"
#include "handoff_file.hpp"
#include "handover.hpp"
#include "handshake_threads.hpp"
#include "leftovers.hpp"
#include "local.hpp"
#include "mesh.hpp"
#include "run_dir.hpp"
#include "server.hpp"
#include "status.hpp"
#include "stop_signals.hpp"
#include "telemetry.hpp"
#include "thumbs.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> start_app_task(server::StartArgs args, AppSlot slot, std::shared_ptr<watch::Sender<bool>> up) {
    args.serving = [slot, up](const std::shared_ptr<server::App>& app) {
        *slot = app;
        up->send(std::make_shared<const bool>(true));
    };
    auto app = co_await server::App::start(std::move(args));
    if (!app) log::end_process("the station did not start", app.error().full());
    *slot = std::move(*app);
    up->send(std::make_shared<const bool>(true));
}

// Ends when the parent process is no longer the one noted at start.
asio::awaitable<void> parent_gone(pid_t noted) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(2));
        co_await timer.async_wait(asio::use_awaitable);
        if (::getppid() != noted) co_return;
    }
}

// A hand-over that failed before its point of no return: the station goes on, and says why in
// the log and in run/handoff-failed for whoever asked for it.
void handover_failed(const fs::path& run_dir, const Error& error) {
    const std::string text = error.full();
    log::warn("not handed over; going on as before", {{"error", text}});
    (void)files::write_in_place(data_dir::Run{run_dir}.handoff_failed(), text + "\n");
}

// How often the allocator's free memory is looked at: what large work freed goes back to the
// system within this long after it.
constexpr std::chrono::seconds kGiveBackEvery{30};

// Returns to the system what large work left free in the allocator's heaps (see heap::GiveBack),
// on the pool: the walk through the heaps may take a while on a large one.
asio::awaitable<void> give_back_heap(asio::thread_pool& pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto give_back = std::make_shared<heap::GiveBack>();
    for (;;) {
        timer.expires_after(kGiveBackEvery);
        co_await timer.async_wait(asio::use_awaitable);
        // Named: see base/gcc12_await.hpp (a closure that copies a shared_ptr, made in the
        // statement of a co_await, was destroyed twice there and freed what it pointed to).
        auto step = [give_back] { (*give_back)(); };
        co_await offload(pool, std::move(step));
    }
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace

asio::awaitable<Status> run_station(asio::io_context& io, asio::thread_pool& pool, RunArgs args) {
    // Many systems start a service with a soft limit of 1,024 descriptors (macOS: 256) and a hard
    // one far above: the station takes what it is allowed, and the mesh keeps within a share of it
    // (mesh::connection_cap) so that members, the store and the agents always have some.
    if (auto raised = posix::raise_open_files_limit(); !raised)
        log::warn("the open files limit stays as it was", {{"error", raised.error().full()}});
    const data_dir::Layout layout{args.data};
    auto run_dir = layout.run().dir;
    // The data directory holds secrets and tokens: owner only.
    CO_TRY(files::create_dirs(run_dir, 0700));
    // A station handed over by the previous image of this process holds the lock already.
    std::optional<posix::UniqueFd> inherited;
    if (args.handoff) inherited = inherited_lock(layout.run().lock());
    auto lock = CO_TRY(inherited ? Result<posix::UniqueFd>(std::move(*inherited)) : lock_data_dir(layout.run().lock()));
    std::optional<handoff_file::Handoff> handed;
    if (args.handoff) handed = handoff_file::read_handoff(*args.handoff);

    std::error_code ignored;
    // A start that was handed nothing finds at most the file of a hand-over to a binary that did
    // not take it: its descriptors are not this process's, and what it names is recovered below.
    if (!args.handoff) fs::remove(layout.run().handoff_json(), ignored);
    fs::remove(layout.run().drained(), ignored);

    fs::path config_path = layout.config_json();
    if (auto c = former::var("CONFIG")) config_path = *c;
    // Temporary files of writes cut off by a crash or a kill (a copy of config.json holds every
    // token): removed now that the data directory is this process's, before it writes any itself.
    auto sweep = [data = args.data, config_path] { return leftovers::sweep(data, config_path); };
    if (auto removed = co_await offload(pool, std::move(sweep)); removed != 0)
        log::info("removed temporary files that interrupted writes left", {{"count", std::to_string(removed)}});

    auto up_flag = std::make_shared<watch::Sender<bool>>(std::make_shared<const bool>(false));
    auto app_slot = std::make_shared<std::shared_ptr<server::App>>();
    auto traces = std::make_shared<TraceExport>(traces_enabled(args.data));
    // The start and a drain: both stop before the application is taken down, so that neither
    // touches it afterwards.
    TaskGroup tasks(io.get_executor(), "station");
    tasks.spawn(give_back_heap(pool));

    // The cloud's signed POSTs and the error reports wait here, each up to 20 s, apart from the
    // store's callers. Like the pools below, its threads start with its first job: a station at
    // rest keeps none of them.
    LazyPool cloud_threads(2);

    // Posted images are decoded here, apart from the store's callers: a large one takes a second
    // or more.
    LazyPool image_threads(thumbs::kAtOnce);

    // Blocking work of the application runs here, off the event loop.
    server::StartArgs start{args.data, args.app / "dist" / "admin", config_path, &pool};
    start.images = &image_threads;

    // Error reports: the release's key, the switch and the station id read afresh at each ERROR.
    {
        telemetry::ReportSetup reports;
        reports.key = telemetry::built_key(start.admin);
        reports.enabled = [config = start.config] { return telemetry::errors_on(config); };
        reports.station = [data = args.data]() -> std::optional<std::string> {
            auto state = read_cloud_json(data);
            if (!state) return std::nullopt;
            return state->station;
        };
        reports.pool = &cloud_threads;
        telemetry::install(telemetry::ErrorReports::create(io.get_executor(), std::move(reports)));
    }
    if (handed) start.handed = std::move(handed->app);
    tasks.spawn(start_app_task(std::move(start), app_slot, up_flag));
    if (args.seam) args.seam(app_slot, args.data, tasks);

    // The loopback port's socket handed over is used as it is: no run/ports.json, no listening line.
    std::optional<asio::ip::tcp::acceptor> claimed;
    if (handed && handed->admin) {
        auto taken = handoff::claim_listener(io.get_executor(), *handed->admin);
        if (taken) claimed.emplace(std::move(*taken));
        else log::warn("the loopback port's socket handed over could not be taken up", {{"error", taken.error().full()}});
    }
    auto listener = CO_TRY(claimed ? Result<asio::ip::tcp::acceptor>(std::move(*claimed))
                                   : local::bind_loopback(io.get_executor(), args.data, args.port, args.port_given));
    auto loopback = local::start_loopback(std::move(listener), args.data, up_flag->subscribe());

    // The mesh: its tasks all run in one group, stopped after the application's shutdown. Relay
    // probes (which may wait 10 s each) get a thread of their own, so that they never hold the
    // threads the store's callers share. Its sockets are close-on-exec: a hand-over's new image
    // binds anew.
    LazyPool probe_thread(1);
    std::atomic<bool> probes_stopping{false};
    // Strangers' TLS handshakes work on threads of their own, below the loop's priority: a flood
    // of them must not hold the loop that members' requests and the agents run on, nor the
    // store's threads.
    mesh::HandshakeThreads handshake_threads(2);
    TaskGroup mesh_tasks(io.get_executor(), "mesh");
    {
        MeshArgs mesh;
        mesh.data_dir = args.data;
        // Other stations are answered by the application's remote-task service, and told that
        // this station is starting until the application is up.
        mesh.links = StationLinks{app_slot, up_flag->subscribe(), traces, std::make_shared<PeerAnswer>(answer_by_app(app_slot))};
        mesh.group = &mesh_tasks;
        mesh.pool = &pool;
        mesh.handshakes = &handshake_threads.pool();
        mesh.watch.probe_thread = &probe_thread;
        mesh.watch.stopping = &probes_stopping;
        mesh.cloud_client = CloudClient{.pool = &cloud_threads, .stopping = &probes_stopping};
        mesh_tasks.spawn(mesh_task(std::move(mesh)));
    }

    // Every signal stream is installed before run/station.json says that drain and hand-over
    // signals are understood: a signal that came before its stream would kill the process. The
    // stop signals have been blocked since the start (see stop_signals.hpp): one that came since
    // is pending, and read now.
    auto stops = CO_TRY(StopSignals::open(io.get_executor()));
    asio::signal_set signals(io);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
        boost::system::error_code ec;
        signals.add(sig, ec);
        if (ec) co_return fail(Error::from(ec, std::string("installing the ") + signal_name(sig) + " handler"));
    }
    write_station_json(run_dir, clock::now_ms());

    auto drain_flag = std::make_shared<std::atomic<bool>>(false);
    // Noted once, when the process began: a parent that died during the start or between two
    // passes must still be seen as gone.
    const pid_t parent = args.parent != 0 ? args.parent : ::getppid();

    for (;;) {
        // A stop is taken only here, between the waits: a wait that lost the race to another
        // signal leaves it pending for the next round.
        if (auto stop = stops.take()) {
            log::info("asked to stop", {{"signal", signal_name(*stop)}});
            break;
        }
        int sig = 0;
        if (args.with_parent) {
            auto r = co_await (signals.async_wait(asio::use_awaitable) || stops.ready() || parent_gone(parent));
            if (r.index() == 2) {
                log::info("parent ended");
                break;
            }
            if (r.index() == 0) sig = std::get<0>(r);
        } else {
            auto r = co_await (signals.async_wait(asio::use_awaitable) || stops.ready());
            if (r.index() == 0) sig = std::get<0>(r);
        }
        const auto& app = *app_slot;
        if (sig == SIGUSR1) {
            if (app && !drain_flag->exchange(true))
                tasks.spawn(drain_task(run_dir, app, drain_flag));
        } else if (sig == SIGHUP) {
            if (!app) log::warn("asked for an update channel before the station is up; not now");
            else answer_channel_ask(run_dir, *app);
        } else if (sig == SIGUSR2) {
            if (!app) log::warn("asked to hand over before the station is up; not now");
            else {
                HandOver h{.data = args.data,
                           .next = args.self,
                           .args = args.args,
                           .loopback = loopback,
                           .app = app,
                           .up_flag = up_flag,
                           .lock_fd = lock.get()};
                // Returns only when abandoned; other signals wait in their streams meanwhile.
                auto error = co_await hand_over(std::move(h));
                handover_failed(run_dir, error);
            }
        }
    }

    log::info("stopping");
    up_flag->send(std::make_shared<const bool>(false));
    tasks.stop();
    if (auto app = *app_slot) co_await app->shutdown();
    // What the application's stop logged is still sent, within the flush's limit.
    co_await telemetry::shutdown();
    // A probe on its way gives up within about a second, so the watch that waits for it ends too.
    probes_stopping = true;
    co_await mesh_tasks.shutdown(TaskGroup::kStopLimit);
    co_await tasks.shutdown(TaskGroup::kStopLimit);
    probe_thread.stop();
    cloud_threads.stop();
    image_threads.stop();
    (void)loopback;
    co_return Status{};
}

}  // namespace orvane::station
