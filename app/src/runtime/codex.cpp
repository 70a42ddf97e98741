#include "runtime/codex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "config.hpp"

namespace orvane::runtime::codex {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// How long a hand-over waits for the replies its hosts still owe: 100 looks 100 ms apart.
constexpr int kOwedLooks = 100;
constexpr std::chrono::milliseconds kOwedPause{100};

awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

using json::lenient::member;

Result<HandedHost> read_host(json::Reader& r) {
    static constexpr std::array<json::Field, 5> keys{{{"profile", true},
                                                      {"signature", true},
                                                      {"next_id", true},
                                                      {"ready", true},
                                                      {"process", true}}};
    HandedHost out;
    auto s = json::by_hand::object_or_array(r, "struct HandedHost", keys, keys.size(), [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return json::by_hand::into(r, out.profile, json::by_hand::string);
            case 1: return json::by_hand::into(r, out.signature, json::by_hand::string);
            case 2: return json::by_hand::into(r, out.next_id, json::by_hand::i64);
            case 3: return json::by_hand::into(r, out.ready, json::by_hand::boolean);
            default: {
                auto v = r.read_value();
                if (!v) return fail(std::move(v.error()));
                auto p = process::HandedProcess::from_json(*v);
                if (!p) return fail(std::move(p.error()));
                out.process = std::move(*p);
                return {};
            }
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedThread> read_thread(json::Reader& r) {
    static constexpr std::array<json::Field, 4> keys{
        {{"thread_id", true}, {"profile", true}, {"busy", true}, {"turn_id", false}}};
    HandedThread out;
    // "turn_id", the last value, may be left off an array.
    auto s = json::by_hand::object_or_array(r, "struct HandedThread", keys, 3, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return json::by_hand::into(r, out.thread_id, json::by_hand::string);
            case 1: return json::by_hand::into(r, out.profile, json::by_hand::string);
            case 2: return json::by_hand::into(r, out.busy, json::by_hand::boolean);
            default: return json::by_hand::opt(r, out.turn_id, json::by_hand::string);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

bj::object thread_only(const std::string& thread_id) {
    bj::object p;
    p["threadId"] = thread_id;
    return p;
}

awaitable<void> unsubscribe(std::shared_ptr<Host> host, std::string thread_id) {
    co_await host->request("thread/unsubscribe", thread_only(thread_id));
}

}  // namespace

// ---- hand-over records

bj::value HandedHost::to_json() const {
    bj::object o;
    o["profile"] = profile;
    o["signature"] = signature;
    o["next_id"] = next_id;
    o["ready"] = ready;
    o["process"] = process.to_json();
    return o;
}

Result<HandedHost> HandedHost::from_json(const bj::value& v) { return json::by_hand::whole(json::write(v), read_host); }

bj::value HandedThread::to_json() const {
    bj::object o;
    o["thread_id"] = thread_id;
    o["profile"] = profile;
    o["busy"] = busy;
    o["turn_id"] = turn_id ? bj::value(*turn_id) : bj::value(nullptr);
    return o;
}

Result<HandedThread> HandedThread::from_json(const bj::value& v) {
    return json::by_hand::whole(json::write(v), read_thread);
}

// ---- opening threads

bj::object thread_params(const OpenRequest& request, const bj::array& skills_off) {
    bj::object p;
    p["cwd"] = request.cwd;
    p["approvalPolicy"] = "never";
    p["sandbox"] = "danger-full-access";
    if (!request.instructions.empty()) p["developerInstructions"] = request.instructions;
    bj::object config;
    config["mcp_servers.tovik.url"] = request.mcp_url;
    config["mcp_servers.tovik.http_headers"] = bj::object{{"Authorization", "Bearer " + request.mcp_token}};
    if (request.effort) config["model_reasoning_effort"] = *request.effort;
    if (!skills_off.empty()) config["skills.config"] = skills_off;
    p["config"] = std::move(config);
    if (request.model)
        p["model"] = *request.model;
    else if (request.profile && request.profile->model)
        p["model"] = *request.profile->model;
    if (request.resume) p["threadId"] = *request.resume;
    return p;
}

fs::path default_skills_dir() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".agents" / "skills";
}

// ---- the driver

CodexDriver::CodexDriver(asio::any_io_executor ex, std::shared_ptr<store::Store> store, std::string program,
                         fs::path skills)
    : ex_(ex),
      store_(std::move(store)),
      program_(std::move(program)),
      skills_(std::move(skills)),
      tasks_(std::make_shared<TaskGroup>(ex, "codex driver")),
      table_lock_(ex) {}

std::size_t CodexDriver::running_tasks() const { return tasks_->running(); }

awaitable<Result<std::shared_ptr<Host>>> CodexDriver::host(const config::Profile& profile) {
    std::shared_ptr<Host> host;
    {
        auto table = co_await table_lock_.lock();
        auto it = hosts_.find(profile.id);
        if (it != hosts_.end() && it->second->alive() &&
            it->second->signature() != signature_digest(host_signature(profile))) {
            if (it->second->threads().size() > 0) {
                log::info("profile changed; its codex app-server restarts once idle", {{"profile", profile.id}});
            } else {
                log::info("profile changed; restarting its codex app-server", {{"profile", profile.id}});
                auto old = std::move(it->second);
                hosts_.erase(it);
                co_await old->process()->stop(kStopGrace);
            }
        }
        it = hosts_.find(profile.id);
        if (it != hosts_.end() && it->second->alive()) {
            host = it->second;
        } else {
            auto started = co_await Host::start(ex_, profile, program_, store_, tasks_);
            if (!started) co_return fail(std::move(started.error()));
            host = *started;
            host->set_request_limit(request_limit_);
            hosts_.insert_or_assign(profile.id, host);
        }
    }
    co_return co_await initialize(std::move(host));
}

awaitable<Result<std::shared_ptr<Host>>> CodexDriver::initialize(std::shared_ptr<Host> host) {
    auto init = co_await host->init_lock().lock();
    if (host->ready) co_return host;
    bj::object params{{"clientInfo", {{"name", "orvane"}, {"version", "0"}}},
                      {"capabilities", {{"experimentalApi", true}}}};
    auto reply = co_await host->request("initialize", std::move(params));
    if (!reply) {
        // An app-server that does not even answer its handshake is stopped, so that the next
        // call starts a fresh one instead of waiting on it again.
        if (reply.error().is("timeout")) {
            log::warn("codex app-server did not answer its initialize; stopping it", {{"profile", host->profile()}});
            co_await host->process()->stop(kStopGrace);
        }
        co_return fail(std::move(reply.error()));
    }
    co_await host->notify("initialized", bj::object{});
    host->ready = true;
    co_return host;
}

awaitable<std::shared_ptr<Host>> CodexDriver::current_host(const std::string& profile) {
    auto table = co_await table_lock_.lock();
    auto it = hosts_.find(profile);
    co_return it == hosts_.end() ? nullptr : it->second;
}

awaitable<Result<ModelCatalog>> CodexDriver::models(const config::Profile& profile) {
    auto host = co_await this->host(profile);
    if (!host) co_return fail(std::move(host.error()));
    ModelCatalog catalog;
    std::optional<std::string> cursor;
    std::set<std::string, std::less<>> seen;
    for (std::size_t pages = 0;; ++pages) {
        if (pages == kModelListPages) co_return fail("model/list has more than 100 pages");
        bj::object params;
        params["cursor"] = cursor ? bj::value(*cursor) : bj::value(nullptr);
        auto page = co_await (*host)->request("model/list", std::move(params));
        if (!page) co_return fail(std::move(page.error()));
        if (auto s = catalog.extend(*page); !s) co_return fail(std::move(s.error()));
        const bj::value* next = member(*page, "nextCursor");
        if (!next || !next->is_string() || next->get_string().empty()) break;
        std::string_view text = next->get_string();
        if (!seen.emplace(text).second) co_return fail("model/list repeated its cursor");
        cursor = std::string(text);
    }
    std::stable_sort(catalog.names.begin(), catalog.names.end());
    catalog.names.erase(std::unique(catalog.names.begin(), catalog.names.end()), catalog.names.end());
    co_return catalog;
}

awaitable<Result<bj::value>> CodexDriver::rate_limits(const config::Profile& profile) {
    auto host = co_await this->host(profile);
    if (!host) co_return fail(std::move(host.error()));
    co_return co_await (*host)->request("account/rateLimits/read", bj::object{});
}

awaitable<Result<std::shared_ptr<AgentSession>>> CodexDriver::open(OpenRequest request, EventSender events) {
    if (!request.profile) co_return fail("codex open without a profile");
    auto host = co_await this->host(*request.profile);
    if (!host) co_return fail(std::move(host.error()));
    bj::object params = thread_params(request, host_skills_off(skills_));
    auto reply = co_await (*host)->request(request.resume ? "thread/resume" : "thread/start", std::move(params));
    if (!reply) co_return fail(std::move(reply.error()));
    const bj::value* thread = member(*reply, "thread");
    const bj::value* id = thread ? member(*thread, "id") : nullptr;
    if (!id || !id->is_string()) co_return fail("codex gave no thread id");
    std::string thread_id(id->get_string());
    auto state = std::make_shared<ThreadState>();
    auto handler = thread_handler(state, std::move(events), thread_id);
    (*host)->threads().put(thread_id, handler);
    co_return std::make_shared<CodexSession>(std::move(thread_id), std::move(*host), std::move(state),
                                             std::move(handler));
}

awaitable<Result<std::shared_ptr<AgentSession>>> CodexDriver::adopt_session(bj::value handed, EventSender events) {
    auto record = HandedThread::from_json(handed);
    if (!record) co_return fail(std::move(record.error()));
    std::shared_ptr<Host> host;
    {
        auto table = co_await table_lock_.lock();
        auto it = hosts_.find(record->profile);
        if (it != hosts_.end() && it->second->alive()) host = it->second;
    }
    if (!host) co_return fail("codex app-server " + record->profile + " was not taken up");
    auto state = std::make_shared<ThreadState>();
    state->turn_id = record->turn_id;
    state->busy = record->busy;
    auto handler = thread_handler(state, std::move(events), record->thread_id);
    host->threads().put(record->thread_id, handler);
    co_return std::make_shared<CodexSession>(std::move(record->thread_id), std::move(host), std::move(state),
                                             std::move(handler));
}

awaitable<Status> CodexDriver::adopt(bj::value handed) {
    auto records = json::by_hand::whole(json::write(handed), json::by_hand::list_of(read_host));
    if (!records) co_return fail(std::move(records.error()));
    auto table = co_await table_lock_.lock();
    for (auto& rec : *records) {
        log::info("taking up a codex app-server handed over",
                  {{"profile", rec.profile}, {"pgid", std::to_string(rec.process.pgid)}});
        auto host =
            Host::take_up(ex_, rec.profile, rec.signature, rec.next_id, rec.ready, rec.process, store_, tasks_);
        if (!host) {
            log::warn("codex app-server handed over could not be taken up",
                      {{"profile", rec.profile}, {"error", host.error().full()}});
            continue;
        }
        (*host)->set_request_limit(request_limit_);
        hosts_.insert_or_assign(rec.profile, std::move(*host));
    }
    co_return Status{};
}

awaitable<Result<bj::value>> CodexDriver::hand_off() {
    std::vector<std::shared_ptr<Host>> live;
    {
        auto table = co_await table_lock_.lock();
        for (const auto& [id, host] : hosts_)
            if (host->alive()) live.push_back(host);
    }
    auto owing = [&]() -> std::shared_ptr<Host> {
        for (const auto& h : live)
            if (h->pending().size() > 0) return h;
        return nullptr;
    };
    for (int look = 0; look < kOwedLooks && owing(); ++look) co_await pause(kOwedPause);
    if (auto h = owing()) co_return fail("codex app-server " + h->profile() + " still owes replies");

    bj::array out;
    for (const auto& h : live) {
        bool ready = false;
        if (auto init = h->init_lock().try_lock(); init.owns_lock()) ready = h->ready;
        auto handed = co_await h->process()->hand_off();
        if (!handed) {
            log::warn("codex app-server not handed over", {{"profile", h->profile()}, {"error", handed.error().full()}});
            continue;
        }
        out.push_back(HandedHost{.profile = h->profile(),
                                 .signature = h->signature(),
                                 .next_id = h->next_id(),
                                 .ready = ready,
                                 .process = std::move(*handed)}
                          .to_json());
    }
    co_return bj::value(std::move(out));
}

awaitable<void> CodexDriver::shutdown() {
    std::map<std::string, std::shared_ptr<Host>, std::less<>> hosts;
    {
        auto table = co_await table_lock_.lock();
        hosts.swap(hosts_);
    }
    for (auto& [id, host] : hosts) co_await host->process()->stop(kStopGrace);
    // With the app-servers ended, the tasks end by themselves: each exit watch fails what still
    // waits on its host. They are told to stop only when some outlast the limit, so that no exit
    // watch is cut off before it has told its threads.
    co_await tasks_->wait(kTasksLimit);
    co_await tasks_->shutdown(TaskGroup::kStopLimit);
}

// ---- the session

CodexSession::CodexSession(std::string thread_id, std::shared_ptr<Host> host, std::shared_ptr<ThreadState> state,
                           std::shared_ptr<ThreadHandler> handler)
    : thread_id_(std::move(thread_id)), host_(std::move(host)), state_(std::move(state)), handler_(std::move(handler)) {}

CodexSession::~CodexSession() {
    if (std::exchange(state_->closed, true)) return;
    if (!host_->threads().remove(thread_id_, handler_.get())) return;
    if (host_->process()->handed() || !host_->alive()) return;
    host_->tasks().spawn(unsubscribe(host_, thread_id_));
}

bool CodexSession::busy() const { return state_->busy; }

awaitable<Status> CodexSession::prompt(std::string text) {
    if (state_->closed) co_return fail("codex session is closed");
    if (state_->busy) co_return fail("a turn is already running");
    state_->busy = true;
    bj::object params = thread_only(thread_id_);
    params["input"] = text_input(text);
    auto reply = co_await host_->request("turn/start", std::move(params));
    if (!reply) {
        state_->busy = false;
        co_return fail(std::move(reply.error()));
    }
    const bj::value* turn = member(*reply, "turn");
    const bj::value* id = turn ? member(*turn, "id") : nullptr;
    if (id && id->is_string()) state_->turn_id = std::string(id->get_string());
    co_return Status{};
}

awaitable<bool> CodexSession::steer(std::string text) {
    if (state_->closed || !state_->busy || !state_->turn_id) co_return false;
    std::string turn = *state_->turn_id;
    bj::object params = thread_only(thread_id_);
    params["input"] = text_input(text);
    params["expectedTurnId"] = turn;
    auto reply = co_await host_->request("turn/steer", std::move(params));
    if (!reply) {
        log::debug("codex steer refused", {{"thread", thread_id_}, {"error", reply.error().full()}});
        co_return false;
    }
    co_return true;
}

awaitable<void> CodexSession::abort() {
    if (state_->closed || !state_->busy || !state_->turn_id) co_return;
    std::string turn = *state_->turn_id;
    bj::object params = thread_only(thread_id_);
    params["turnId"] = turn;
    auto reply = co_await host_->request("turn/interrupt", std::move(params));
    if (!reply) log::warn("codex interrupt failed", {{"thread", thread_id_}, {"error", reply.error().full()}});
}

awaitable<void> CodexSession::dispose() {
    if (std::exchange(state_->closed, true)) co_return;
    // When another session of the same thread has taken its place, the thread stays subscribed.
    bool ours = host_->threads().remove(thread_id_, handler_.get());
    if (host_->process()->handed() || !ours) co_return;
    co_await unsubscribe(host_, thread_id_);
}

awaitable<Result<bj::value>> CodexSession::hand_off() {
    if (!host_->process()->handed()) co_return fail("codex app-server " + host_->profile() + " was not handed over");
    HandedThread record{.thread_id = thread_id_, .profile = host_->profile()};
    if (std::exchange(state_->closed, true)) co_return fail("codex session is closed");
    record.busy = state_->busy;
    record.turn_id = state_->turn_id;
    host_->threads().remove(thread_id_, handler_.get());
    co_return record.to_json();
}

}  // namespace orvane::runtime::codex
