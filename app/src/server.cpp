#include "server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <limits>

#include "answers.hpp"
#include "agent_home.hpp"
#include "app_door.hpp"
#include "admin/notify.hpp"
#include "base/blocking.hpp"
#include "base/commands.hpp"
#include "base/percent.hpp"
#include "base/pool_shares.hpp"
#include "base/queue.hpp"
#include "handoff.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "chat/internal.hpp"
#include "chat/names.hpp"
#include "chat/slack.hpp"
#include "claude_oauth.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "feedback.hpp"
#include "former.hpp"
#include "host.hpp"
#include "hub/hub.hpp"
#include "jobs/jobs.hpp"
#include "login.hpp"
#include "machine_logins.hpp"
#include "mcp.hpp"
#include "origins.hpp"
#include "ports.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "remote/remote.hpp"
#include "runtime/claude.hpp"
#include "runtime/codex.hpp"
#include "runtime/process.hpp"
#include "thumbs.hpp"

namespace orvane::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Hands an inbound chat event to the hub, held weakly: once the hub is gone the event is dropped
// and counts as handled.
asio::awaitable<Status> to_hub(std::weak_ptr<hub::Hub> weak, std::string connect, chat::ChatEvent event) {
    auto hub = weak.lock();
    if (!hub) co_return Status{};
    co_return co_await hub->inbound(std::move(connect), std::move(event));
}

// A valid token of the machine's own Claude login for the Claude driver, renewed when needed.
// The machine's directory is asked for as the machine's login, so that its keychain item counts.
asio::awaitable<Result<runtime::claude::MachineToken>> machine_claude_token(
    std::shared_ptr<claude_oauth::Renewals> renewals, std::string endpoint, std::filesystem::path config_dir,
    profiles::Env env) {
    std::optional<std::filesystem::path> dir;
    if (config_dir != std::filesystem::path(machine_logins::home_of(env)) / ".claude") dir = std::move(config_dir);
    auto access = co_await claude_oauth::access_token(*renewals, std::move(dir), std::nullopt, std::move(endpoint),
                                                      std::move(env));
    if (!access) co_return fail(std::move(access.error()));
    co_return runtime::claude::MachineToken{std::move(access->token), access->expires_at};
}

// A Codex profile's rate limits through the Codex driver, while it is there.
asio::awaitable<Result<boost::json::value>> codex_rate_limits(std::weak_ptr<runtime::codex::CodexDriver> weak,
                                                              config::Profile profile) {
    auto driver = weak.lock();
    if (!driver) co_return fail("the Codex runtime has stopped");
    co_return co_await driver->rate_limits(profile);
}

// The checker of the admin API's profile checks with the renewals it refers to, both kept as
// long as the callback that holds them.
struct OwnedChecker {
    std::shared_ptr<claude_oauth::Renewals> renewals;
    std::shared_ptr<Commands> commands;
    profile_check::Checker checker;
};

// The profile check of a configured profile in its own home.
asio::awaitable<profile_check::ProfileCheck> check_one(std::shared_ptr<const OwnedChecker> parts, config::Profile profile) {
    auto home = profile.home;
    co_return co_await profile_check::check_profile(parts->checker, profile, std::move(home));
}

// A Codex profile's model list through the Codex driver, while it is there.
asio::awaitable<Result<runtime::codex::ModelCatalog>> codex_models(std::weak_ptr<runtime::codex::CodexDriver> weak,
                                                                   config::Profile profile) {
    auto driver = weak.lock();
    if (!driver) co_return fail("the Codex runtime has stopped");
    co_return co_await driver->models(profile);
}

asio::awaitable<void> probe_once(std::shared_ptr<machine_logins::MachineLogins> logins) {
    co_await logins->probe_machine_logins();
}

asio::awaitable<void> update_check_task(std::shared_ptr<updates::Updates> updates) { co_await updates->check(); }

}  // namespace

void link_homes(const config::Config& config, bool feedback) {
    auto homes = agent_home::profile_homes(config);
    if (auto s = agent_home::link_agent_home(config.agent_home, homes); !s)
        log::warn("agent home not linked", {{"error", s.error().full()}});
    if (auto s = agent_home::write_builtin_skills(config.agent_home, feedback); !s)
        log::warn("the station's skills not written", {{"error", s.error().full()}});
    if (auto s = agent_home::link_transcripts(config.data_dir, homes); !s)
        log::warn("transcripts not linked", {{"error", s.error().full()}});
}

asio::awaitable<void> settings_watch(watch::Receiver<config::Config> changes, std::shared_ptr<std::atomic<bool>> bound,
                                     std::shared_ptr<connections::Connections> connections, bool feedback,
                                     asio::thread_pool& pool) {
    while (co_await changes.changed()) {
        auto config = changes.borrow_and_update();
        auto link = [config, feedback] {
            link_homes(*config, feedback);
            return true;
        };
        co_await offload(pool, std::move(link));
        // Out of a workspace nothing is applied: the join applies the configuration then in force.
        if (bound->load()) co_await connections->apply(config);
    }
}

std::string out_why(const membership::MeshStatus& status) {
    if (status.state == "removed") {
        if (status.workspace) return "the station was removed from its workspace (" + *status.workspace + ")";
        return "the station was removed from its workspace";
    }
    return "the station is in no workspace";
}

void unbound_warning(const membership::MeshStatus& status, std::size_t enabled_connects) {
    std::string what = status.state == "removed" ? "removed from its workspace" : "in no workspace";
    if (enabled_connects > 0) {
        log::warn("this station is " + what +
                      ": its connects stay disconnected, and no turn or job runs, until it joins one (`orvane station "
                      "enroll <cloud> <token>`; `orvane status` says more)",
                  {{"connects", std::to_string(enabled_connects)}});
    } else {
        log::warn("this station is " + what +
                  ": no turn or job runs until it joins one (`orvane station enroll <cloud> <token>`)");
    }
}

asio::awaitable<Result<std::shared_ptr<App>>> App::start(StartArgs args) {
    auto executor = co_await asio::this_coro::executor;
    auto app = std::shared_ptr<App>(new App());
    app->tasks_.emplace(executor, "app");

    auto& pool = *args.pool;
    // Blocking steps take copies of what they need. Named: see base/gcc12_await.hpp.
    auto open_settings = [config = args.config, data = args.data] { return settings::Settings::open(config, data); };
    auto settings = co_await offload(pool, std::move(open_settings));
    if (!settings) co_return fail(std::move(settings.error()));
    app->settings_ = std::move(*settings);
    // The configuration as it stands at start; every later step reads this one.
    auto config = app->settings_->config();

    // Whether the release follows the beta channel.
    auto release = updates::app_of(args.admin);
    const bool not_beta = updates::channel_of(app->settings_->raw(), release) != updates::Channel::beta;

    // The store and the agents' home are made side by side on the pool: neither needs the other,
    // and on a first start each is several synced writes. A database of another schema version
    // stops the start with the store's own message. The path keeps its bytes as they are: a data
    // directory need not have a UTF-8 name.
    auto open_store = [db = data_dir::Layout{args.data}.database().string()] { return store::Store::open(db); };
    auto link = [config, not_beta] { link_homes(*config, not_beta); };
    // Named: see base/gcc12_await.hpp.
    auto opening = offload(pool, std::move(open_store));
    auto linking = offload(pool, std::move(link));
    auto both = std::move(opening) && std::move(linking);
    auto store = co_await std::move(both);
    if (!store) co_return fail(std::move(store.error()));
    app->store_ = std::move(*store);

    // Runtime process groups an earlier station process left running are ended before any
    // runtime starts; the ones handed to this binary are taken up later instead.
    if (args.handed)
        for (auto pgid : args.handed->pgids())
            if (pgid >= 0 && pgid <= std::numeric_limits<std::int32_t>::max())
                args.handed_pgids.insert(static_cast<std::int32_t>(pgid));
    auto reaped = co_await runtime::process::reap_stale_groups(*app->store_, args.handed_pgids);
    if (!reaped) co_return fail(std::move(reaped.error()));
    if (*reaped != 0)
        log::warn("reaped runtime processes left by a previous run", {{"count", std::to_string(*reaped)}});

    // The agents' MCP listener: the one handed over, else a new one. A port the configuration
    // names must be free; the usual one gives way to a free port.
    std::optional<asio::ip::tcp::acceptor> claimed;
    if (args.handed && args.handed->mcp) {
        auto taken = handoff::claim_listener(executor, *std::exchange(args.handed->mcp, std::nullopt));
        if (taken) claimed.emplace(std::move(*taken));
        else
            log::warn("the MCP endpoint's socket handed over could not be taken up; listening anew",
                      {{"error", taken.error().full()}});
    }
    auto listener = claimed ? Result<asio::ip::tcp::acceptor>(std::move(*claimed))
                            : ports::listen_or_free(executor, config->http_host, config->http_port,
                                                    config->http_port_given,
                                                    ports::port_taken("agent 的 MCP 端点", config->http_host,
                                                                      config->http_port),
                                                    "the MCP endpoint's usual port is taken; listening on a free one");
    if (!listener) co_return fail(std::move(listener.error()));
    boost::system::error_code ec;
    const std::uint16_t mcp_port = listener->local_endpoint(ec).port();
    if (ec) co_return fail(Error::from(ec, "reading the MCP endpoint's address"));
    app->mcp_url_ = "http://" + config->http_host + ":" + std::to_string(mcp_port) + "/mcp";
    app->member_names_ = std::make_shared<access::MemberNames>();
    // The station's own chat names people from the members' table.
    auto names_of_members = std::make_shared<const chat::internal::Names>(
        [names = app->member_names_](std::string_view user) { return access::name_of(*names, user); });
    app->internal_chat_ = std::make_shared<chat::internal::InternalChat>(std::move(names_of_members));

    // The Slack names book, shared by every Slack connect; a change of names redraws the
    // store's sessions.
    auto open_names = [path = data_dir::Layout{config->data_dir}.slack_names_json(), executor, &pool] {
        return chat::names::NameBook::open(path, executor, pool);
    };
    app->names_ = co_await offload(pool, std::move(open_names));
    app->names_->attach(app->store_);

    // The connects' table; it hands events on once the hub is made.
    app->connections_ =
        connections::Connections::create(executor, chat::slack::surface_factory(executor, pool, app->names_));

    // Machine profiles of Claude run on the machine's own login, renewed at the token endpoint.
    auto renewals = std::make_shared<claude_oauth::Renewals>(pool);
    runtime::claude::ClaudeDriver::Options claude_options;
    claude_options.machine_login = [renewals, endpoint = origins::from_settings().claude_token](
                                       std::filesystem::path config_dir, profiles::Env env) {
        return machine_claude_token(renewals, endpoint, std::move(config_dir), std::move(env));
    };
    auto codex_driver = std::make_shared<runtime::codex::CodexDriver>(executor, app->store_, "codex");
    app->drivers_ = {std::make_shared<runtime::claude::ClaudeDriver>(app->store_, "claude", std::move(claude_options)),
                     codex_driver};

    // Membership source; its poll starts now.
    app->mesh_ = mesh_file::MeshFile::create(*app->tasks_, args.data);

    // The hub, and from now on the connects' events reach it. Sessions' pages are linked while
    // the station is in a workspace.
    // A session's page, for the hub's notices and the agents' bug reports.
    auto session_page = [mesh = std::weak_ptr(app->mesh_)](std::string_view key) -> std::optional<std::string> {
        auto source = mesh.lock();
        if (!source) return std::nullopt;
        return chat_link(source->status(), key);
    };
    hub::Hub::Wiring wiring;
    wiring.executor = executor;
    wiring.drivers = app->drivers_;
    wiring.mcp_url = app->mcp_url_;
    wiring.config = [settings = app->settings_] { return settings->config(); };
    wiring.store = app->store_;
    wiring.chats = [weak = std::weak_ptr(app->connections_)](std::string_view connect) {
        auto connections = weak.lock();
        return connections ? connections->chat(connect) : nullptr;
    };
    wiring.internal_chat = app->internal_chat_;
    wiring.link = session_page;
    wiring.pool = &pool;
    app->images_ = thumbs::Scanner::create(executor, args.images ? args.images : PoolRef(&pool));
    wiring.images = app->images_;
    app->hub_ = hub::Hub::create(std::move(wiring));
    app->connections_->set_inbound([weak = std::weak_ptr(app->hub_)](std::string connect, chat::ChatEvent event) {
        return to_hub(weak, std::move(connect), std::move(event));
    });
    if (args.handed) co_await adopt_handed(*app->hub_, *app->store_, std::move(args.handed->hub));

    // Background jobs. Their notices go to the sessions' agents through the hub, held weakly; a
    // service's link is its session's page naming the job.
    auto notice_to_agent = [weak_hub = std::weak_ptr(app->hub_)](std::string_view key, std::string_view text) {
        auto h = weak_hub.lock();
        if (!h) return;
        if (auto told = h->notify(key, std::string(text)); !told)
            log::warn("job notice not given", {{"session", key}, {"error", told.error().full()}});
    };
    auto service_link = [mesh = std::weak_ptr(app->mesh_)](std::string_view key,
                                                           std::string_view job) -> std::optional<std::string> {
        auto source = mesh.lock();
        if (!source) return std::nullopt;
        auto page = chat_link(source->status(), key);
        if (!page) return std::nullopt;
        return *page + "?service=" + percent::encode_component(job);
    };
    auto make_jobs = [executor, store = app->store_, &pool, data = args.data, notice_to_agent, service_link] {
        return jobs::Jobs::create(executor, store, pool, data, notice_to_agent, service_link);
    };
    auto made_jobs = co_await offload(pool, std::move(make_jobs));
    if (!made_jobs) co_return fail(std::move(made_jobs.error()));
    app->jobs_ = std::move(*made_jobs);
    // Remote tasks of other stations run here as jobs; a notice for a session goes through the
    // hub while it is there.
    auto remote_notice = [weak_hub = std::weak_ptr(app->hub_)](std::string_view key, std::string_view text) -> Status {
        auto h = weak_hub.lock();
        if (!h) return fail("station is shutting down");
        return h->notify(key, std::string(text));
    };
    auto make_remote = [executor, settings = app->settings_, store = app->store_, jobs = app->jobs_, remote_notice,
                        &pool] { return remote::Remote::create(executor, settings, store, jobs, remote_notice, pool); };
    auto made_remote = co_await offload(pool, std::move(make_remote));
    if (!made_remote) co_return fail(std::move(made_remote.error()));
    app->remote_ = std::move(*made_remote);
    app->hub_->set_jobs(app->jobs_);
    auto notify_set =
        app->jobs_->set_notify_url("http://" + config->http_host + ":" + std::to_string(mcp_port) + "/jobs/notify");
    if (auto set = co_await std::move(notify_set); !set) co_return fail(std::move(set.error()));

    // The agents' tools by family; mcp::Family orders them.
    mcp::Families tools;
    tools[mcp::Family::chat] = hub::Hub::tools(app->hub_);
    tools[mcp::Family::station] = remote::Remote::tools(app->remote_);
    auto session_workspace = [store = app->store_](std::string_view key) -> std::optional<std::filesystem::path> {
        auto row = store->get_session(key);
        if (!row || !*row) return std::nullopt;
        return std::filesystem::path((*row)->workspace);
    };
    tools[mcp::Family::job] = app->jobs_->tools(std::move(session_workspace));
    // Bug reports to the makers only off the beta channel.
    if (not_beta) tools[mcp::Family::feedback] = feedback::tools(app->store_, session_page);

    // The watch's receiver is taken before the start status is read, so that a join or a
    // removal while the application is being composed is not lost.
    auto changes = app->mesh_->changes();
    // The start status decides the workspace branch; later changes reach the application only
    // through the workspace watch.
    auto status = app->mesh_->status();
    app->bound_->store(status.state == "running");

    auto endpoint = std::make_shared<const mcp::McpEndpoint>(
        std::move(mcp::McpEndpoint(app->store_, mcp::in_order(std::move(tools))).refusing(app->bound_, app->mesh_)));

    // Profiles' login commands, and the machine's own logins with their quotas, probed once now.
    app->logins_ = login::LoginManager::create(executor, pool, config->data_dir, login::LoginCommands{});
    const auto vendors = origins::from_settings();
    quota::Probes probes{.pool = &pool,
                         .renewals = renewals,
                         .origins = vendors,
                         .rate_limits = [weak = std::weak_ptr(codex_driver)](const config::Profile& profile) {
                             return codex_rate_limits(weak, profile);
                         }};
    auto login_quota = [probes](RuntimeKind runtime, profiles::Env env) {
        return quota::read_machine(probes, runtime, std::move(env));
    };
    app->machine_logins_ =
        machine_logins::MachineLogins::create(executor, pool, machine_logins::process_env(), std::move(login_quota));
    app->tasks_->spawn(probe_once(app->machine_logins_));
    // What the admin API checks profiles and reads their quotas with.
    app->commands_ = std::make_shared<Commands>(executor);
    auto checker = std::make_shared<const OwnedChecker>(OwnedChecker{
        .renewals = renewals,
        .commands = app->commands_,
        .checker = profile_check::Checker{
            .pool = pool, .renewals = *renewals, .origins = vendors, .keychain = {}, .commands = app->commands_.get()}});
    app->check_ = [checker](config::Profile profile) { return check_one(checker, std::move(profile)); };
    app->quota_ = [probes](config::Profile profile) { return quota::read_profile(probes, std::move(profile)); };

    // The updates service: the cloud's origin from the membership record, how many turns run
    // from the hub while it lives, and a fresh probe of the machine's logins after a tool's run.
    auto cloud_origin = [mesh = app->mesh_]() -> std::optional<std::string> { return mesh->status().origin; };
    updates::Reach reach{.pool = &pool, .commands = app->commands_.get(), .origins = vendors};
    app->updates_ = updates::Updates::create(release, args.data, machine_logins::process_env(), app->settings_,
                                             std::move(cloud_origin), std::move(reach));
    app->updates_->set_running_count([weak = std::weak_ptr(app->hub_)]() -> std::uint64_t {
        auto hub = weak.lock();
        return hub ? hub->running() : 0;
    });
    app->updates_->set_login_refresh([weak = std::weak_ptr(app), logins = std::weak_ptr(app->machine_logins_)] {
        auto a = weak.lock();
        auto m = logins.lock();
        if (a && m) a->tasks_->spawn(probe_once(std::move(m)));
    });
    app->updates_->start(*app->tasks_);

    // Token usage is read from the transcripts in passes on the blocking pool.
    app->usage_ = usage::Usage::create(app->store_, app->settings_, pool);
    app->usage_->start(executor);

    // The admin API.
    admin::AdminWiring admin_parts{
        .settings = app->settings_,
        .store = app->store_,
        .hub = app->hub_,
        .connections = app->connections_,
        .logins = app->logins_,
        .names = app->member_names_,
        .mesh = app->mesh_,
        .quota = app->quota_,
        .check = app->check_,
        .models = [weak = std::weak_ptr(codex_driver)](config::Profile profile) {
            return codex_models(weak, std::move(profile));
        },
        .machine_logins = app->machine_logins_,
        .updates = app->updates_,
        .jobs = app->jobs_,
        .usage = app->usage_,
        .pool = &pool,
        // One job of each kind on the pool at a time: with its two threads, no kind takes them
        // both, and a store write waits behind at most one job of each.
        .pool_shares = std::make_shared<PoolShares>(executor, 1),
        .images = app->images_,
        .check_on_start = true,
        .dev = former::var("DEV") == "1",
        .host_facts = [pool = &pool](std::filesystem::path dir) -> asio::awaitable<boost::json::value> {
            // Named: see base/gcc12_await.hpp.
            auto op = host::info(std::move(dir), pool);
            auto facts = co_await std::move(op);
            co_return boost::json::value(host::to_json(facts));
        },
    };
    app->admin_ = admin::AdminApi::create(executor, std::move(admin_parts));
    admin::notify::Notifier::start(app->admin_->tasks(), app->admin_->weak_wiring());

    // From here agents reach their tools; an agent handed over in the middle of its turn may post
    // before the connects below are back, and its post waits for them.
    if (status.state == "running") app->hub_->connects_starting(true);
    app->mcp_ = app_door::serve_mcp(std::move(*listener), std::move(endpoint), app->jobs_);

    app->tasks_->spawn(settings_watch(app->settings_->subscribe(), app->bound_, app->connections_, not_beta, pool));
    log::info("station listening", {{"port", std::to_string(mcp_port)}});

    if (status.state == "running") {
        // Up before the connects start: a connect's handshake with Slack takes its time, and
        // nothing here needs a member to wait for it. Until the connects are back and the cut-off
        // turns are queued, no turn starts: a message that arrives meanwhile waits for the resume.
        app->hub_->hold(hub::HoldReason::Starting);
        app->set_up(true);
        if (args.serving) args.serving(app);
        co_await app->connections_->apply(config);
        app->hub_->connects_starting(false);
        if (app->connections_->ids().empty())
            log::warn("no connect is connected; add or enable one in the workspace's settings");
        if (auto s = app->hub_->recover(); !s) log::warn("sessions not recovered", {{"error", s.error().full()}});
    } else {
        std::size_t enabled = 0;
        for (const auto& c : config->connects) enabled += c.enabled ? 1 : 0;
        unbound_warning(status, enabled);
        app->hub_->hold(hub::HoldReason::Workspace);
        app->relaunch_jobs_.store(true);
        if (status.state == "removed") {
            auto stopping = app->jobs_->stop_all(out_why(status));
            co_await std::move(stopping);
        }
    }

    app->tasks_->spawn(auto_archive_loop(app->hub_));
    // Agents hear when the bugs they reported are fixed; off the beta channel only.
    if (not_beta) {
        feedback::FixedPoll poll;
        poll.notify = [weak_hub = std::weak_ptr(app->hub_)](std::string_view key, std::string text) -> Status {
            auto h = weak_hub.lock();
            if (!h) return fail("station is shutting down");
            return h->notify(key, std::move(text));
        };
        poll.web_host = [mesh = std::weak_ptr(app->mesh_)] {
            auto source = mesh.lock();
            return source ? web_host(source->status()) : std::string();
        };
        poll.first = args.fixed_first;
        poll.every = args.fixed_every;
        app->tasks_->spawn(feedback::fixed_reports_loop(std::move(poll)));
    }
    // In a workspace the jobs that went on through the restart are followed again now; out of
    // one, at the first join.
    if (status.state == "running") co_await app->jobs_->relaunch();
    app->tasks_->spawn(workspace_watch(app, std::move(changes)));
    app->set_up(true);
    app->hub_->release(hub::HoldReason::Starting);
    co_return app;
}

asio::awaitable<void> App::shutdown() {
    log::info("shutting down");
    set_up(false);
    logins_->stop_all();
    // No join, leave or auto-archive starts while the rest goes down.
    tasks_->stop();
    co_await connections_->stop_all();
    // Jobs go on without this process; the next one follows them again.
    jobs_->close();
    usage_->stop();
    // The admin API's background work holds it weakly and may reach the hub: it ends first.
    co_await admin_->shutdown();
    // The remote tasks' deliveries tell the hub: they end before it.
    co_await remote_->shutdown();
    // The hub ends its sessions, then shuts the drivers down at once.
    co_await hub_->shutdown();
    // Posts are over: the thumbnails they left end with the image under way.
    co_await images_->shutdown();
    co_await jobs_->settle(TaskGroup::kStopLimit);
    co_await logins_->shutdown(TaskGroup::kStopLimit);
    co_await machine_logins_->shutdown(TaskGroup::kStopLimit);
    co_await tasks_->shutdown(TaskGroup::kStopLimit);
}

asio::awaitable<Result<handoff_file::HandedApp>> App::hand_off(std::chrono::milliseconds door_limit,
                                                          std::chrono::milliseconds settle_limit) {
    if (auto paused = co_await mcp_->pause(door_limit); !paused) co_return fail(std::move(paused.error()));
    // New turns wait; what runs must settle before anything is taken from the sessions.
    hub_->hold(hub::HoldReason::Station);
    if (auto settled = co_await hub_->settle(settle_limit); !settled) {
        hub_->release(hub::HoldReason::Station);
        mcp_->resume();
        co_return fail(std::move(settled.error()));
    }
    // A driver that refuses releases the hold itself.
    auto hub = co_await hub_->hand_off();
    if (!hub) {
        mcp_->resume();
        co_return fail(std::move(hub.error()));
    }
    // Past the point of no return: the sessions belong to the next binary now.
    set_up(false);
    handoff_file::HandedApp out;
    if (auto kept = mcp_->keep(); kept) out.mcp = *kept;
    else log::warn("the MCP endpoint's socket is not handed over", {{"error", kept.error().full()}});
    // A login command cannot be handed over: its browser flow belongs to this process.
    logins_->stop_all();
    co_await connections_->stop_all();
    // Jobs keep running: the next binary follows them again.
    jobs_->close();
    // The thumbnails under way are finished before the image is replaced; those not started are
    // made when a member asks for them.
    co_await images_->shutdown();
    out.hub = std::move(*hub);
    co_return out;
}

asio::awaitable<answers::Answer> App::admin_request(handoff::Request request, access::Viewer viewer) {
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    if (!up()) co_return app_door::plain(503, "orvane station is starting");
    if (!path.starts_with("/admin/api/"))
        co_return answers::json_response(404,
                                       boost::json::object{{"error", "only the admin API is reachable over the mesh"}});
    co_return co_await admin_->handle(std::move(request), std::move(viewer));
}

bool App::any_running() const { return hub_->running() > 0; }

void App::hold() { hub_->hold(hub::HoldReason::Station); }

Status App::set_update_channel(updates::Channel channel) {
    if (auto kept = updates_->keep_channel(channel); !kept) return kept;
    // One check on the channel now in force, also when it was already so; the answer does not
    // wait for it.
    tasks_->spawn(update_check_task(updates_));
    return {};
}

void App::release() { hub_->release(hub::HoldReason::Station); }

asio::awaitable<void> App::bind() {
    if (bound_->exchange(true)) co_return;
    log::info("in a workspace: connects, turns and jobs go on");
    auto config = settings_->config();
    co_await connections_->apply(config);
    if (relaunch_jobs_.exchange(false)) co_await jobs_->relaunch();
    // The cut-off turns are queued to their sessions before the hold goes, and nothing waits in
    // between: a session takes its resume first (with the messages that wait for it) and any
    // kick of the release after it, and no resume is taken up, and dropped, while still held.
    if (auto s = hub_->recover(); !s) log::warn("cut-off turns not resumed", {{"error", s.error().full()}});
    hub_->release(hub::HoldReason::Workspace);
}

asio::awaitable<void> App::unbind(const membership::MeshStatus& status) {
    if (!bound_->exchange(false)) co_return;
    log::warn("out of its workspace: ending the agents' runtimes, stopping connects, jobs and services",
              {{"why", out_why(status)}});
    hub_->hold(hub::HoldReason::Workspace);
    co_await hub_->suspend_all();
    co_await connections_->stop_all();
    auto stopping = jobs_->stop_all(out_why(status));
    co_await std::move(stopping);
}

asio::awaitable<void> adopt_handed(hub::Hub& hub, store::Store& store, hub::HandedHub handed) {
    for (auto& [kind, value] : handed.drivers) {
        auto driver = hub.driver(kind);
        if (!driver) continue;
        if (auto s = co_await (*driver)->adopt(std::move(value)); !s)
            log::warn("a driver's processes could not be taken up", {{"runtime", name(kind)}, {"error", s.error().full()}});
    }
    for (auto& session : handed.sessions) {
        auto adopt_one = [&]() -> asio::awaitable<Result<bool>> {
            auto row = store.get_session(session.key);
            if (!row) co_return fail(std::move(row.error()));
            if (!*row) co_return fail(fmt::format("session {} is gone", session.key));
            std::shared_ptr<runtime::AgentSession> agent;
            std::optional<runtime::EventReceiver> events;
            if (!session.agent.is_null()) {
                auto driver = hub.driver(session.runtime);
                if (!driver) co_return fail(std::move(driver.error()));
                auto [tx, rx] = queue::channel<runtime::RuntimeEvent>(co_await asio::this_coro::executor);
                auto taken = co_await (*driver)->adopt_session(session.agent, std::move(tx));
                if (!taken) co_return fail(std::move(taken.error()));
                agent = std::move(*taken);
                events = std::move(rx);
            }
            auto actor = hub.actor(**row);
            if (!actor) co_return fail(std::move(actor.error()));
            const bool with_agent = agent != nullptr;
            (*actor)->adopt(session, std::move(agent), std::move(events));
            if (!session.notices.empty()) (void)(*actor)->release();
            co_return with_agent;
        };
        auto adopted = co_await adopt_one();
        if (!adopted) {
            log::warn("session handed over could not be taken up; it resumes the usual way",
                      {{"session", session.key}, {"error", adopted.error().full()}});
            continue;
        }
        log::info("session taken up from the previous binary",
                  {{"session", session.key}, {"with_agent", *adopted ? "true" : "false"}});
        if (*adopted) {
            hub.adopt(session.key);
            if (!session.turn) hub.idle_now(session.key);
        }
    }
}

asio::awaitable<void> auto_archive_loop(std::shared_ptr<hub::Hub> hub) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (auto s = co_await hub->auto_archive(store::now_ms()); !s)
            log::warn("auto-archiving failed", {{"error", s.error().full()}});
        timer.expires_after(std::chrono::hours(1));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> workspace_watch(std::weak_ptr<App> weak, watch::Receiver<std::uint64_t> changes) {
    for (;;) {
        if (!co_await changes.changed()) co_return;
        auto app = weak.lock();
        if (!app) co_return;
        auto status = app->mesh()->status();
        if (status.state == "running") co_await app->bind();
        else co_await app->unbind(status);
    }
}

}  // namespace orvane::server

namespace orvane::server {

std::string web_host(const membership::MeshStatus& status) {
    if (!status.origin) return {};
    auto url = boost::urls::parse_uri(*status.origin);
    if (!url) return {};
    return std::string(url->encoded_host());
}

std::optional<std::string> chat_link(const membership::MeshStatus& status, std::string_view key) {
    if (!status.origin || !status.workspaceId || !status.station) return std::nullopt;
    return *status.origin + "/o/" + *status.workspaceId + "/" + *status.station + "/" +
           percent::encode_component(key);
}

}  // namespace orvane::server
