// The session routes of the admin API: each checks its inputs and calls the hub, the store or
// the transcript readers; transcript and machine-conversation reads run on the blocking pool.
#include "admin/session_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <utility>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "admin/views/routes.hpp"
#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/pool_shares.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "jobs/jobs.hpp"
#include "live.hpp"
#include "machine_logins.hpp"
#include "machine_sessions.hpp"
#include "store.hpp"
#include "transcript.hpp"

namespace orvane::admin::session_routes {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kBadRuntime = "runtime 必须是 claude 或 codex";

const std::string& key_of(const routes::Call& call) { return call.segments.at(1); }

Answer ok_answer() { return json_response(200, std::string(R"({"ok":true})")); }

// {"key": key, "thread": the thread view of the chat for the viewer}.
asio::awaitable<Result<Answer>> key_and_thread(routes::Call call, std::string key, std::int64_t thread) {
    views::Build build = [wiring = &call.wiring, viewer = call.viewer, key = std::move(key),
                          thread](const views::Sources& s) -> Result<bj::value> {
        auto view = views::thread(*wiring, s, thread, viewer);
        if (!view) return fail(std::move(view.error()));
        return bj::value(bj::object{{"key", key}, {"thread", std::move(*view)}});
    };
    co_return co_await views::answer(call.wiring, std::move(build));
}

Error no_blocking_pool() { return Error("the admin API has no blocking pool"); }

// The machine's own transcript trees, as the machine user's environment places them.
machine_sessions::MachineRoots machine_roots() {
    return machine_sessions::MachineRoots::of(machine_logins::process_env());
}

// The station session that continues each conversation, by (runtime, conversation id).
using Continuing = std::map<std::pair<std::string, std::string>, std::string>;
Result<Continuing> continuing(store::Store& store) {
    auto rows = store.list_sessions();
    if (!rows) return fail(std::move(rows.error()));
    Continuing out;
    for (const auto& r : *rows)
        if (r.runtime_session_id) out.emplace(std::pair(r.runtime, *r.runtime_session_id), r.key);
    return out;
}

void fill_session(machine_sessions::MachineSession& s, const Continuing& by) {
    if (auto found = by.find(std::pair(std::string(name(s.runtime)), s.id)); found != by.end()) s.session = found->second;
}

}  // namespace

std::uint64_t timeline_end(std::uint64_t before) {
    return before == 0 ? std::numeric_limits<std::uint64_t>::max() : before;
}

asio::awaitable<Result<Answer>> create(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto runtime = named<RuntimeKind>(input->text("runtime"));
    if (!runtime) co_return fail(http_error(400, std::string(kBadRuntime)));
    hub::NewSessionRequest request{
        .runtime = *runtime,
        .created_by = call.viewer.id(),
        .profile = input->nonempty("profile"),
        .model = input->nonempty("model"),
        .effort = input->nonempty("effort"),
        .title = std::nullopt,
        .client_key = input->nonempty("clientKey"),
    };
    if (auto title = input->str("title")) request.title = std::string(utf8::first_chars(*title, kNewTitleChars));
    auto made = call.wiring.hub->new_session(std::move(request));
    if (!made) co_return fail(bad_request_from(made.error()));
    co_return co_await key_and_thread(call, std::move(made->first), made->second.id);
}

asio::awaitable<Result<Answer>> remove(routes::Call call) {
    const auto& key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (auto s = co_await call.wiring.hub->delete_session(key); !s) co_return fail(std::move(s.error()));
    log::info("session deleted from the admin page", {{"session", key}, {"by", call.viewer.id()}});
    co_return ok_answer();
}

asio::awaitable<Result<Answer>> stop(routes::Call call) {
    const auto& key = key_of(call);
    // Checked here: the hub's own "unknown session" is no admin error and would answer 500.
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (auto s = co_await call.wiring.hub->stop_turn(key); !s) co_return fail(std::move(s.error()));
    co_return ok_answer();
}

namespace {

// Warms the session's runtime; what the actor answers is not looked at. Holds the hub, not the
// admin API.
asio::awaitable<void> warm_task(std::shared_ptr<hub::Hub> hub, std::string key) {
    auto failed = [&](const Error& e) { log::warn("warming failed", {{"session", key}, {"error", e.full()}}); };
    auto row = hub->store()->get_session(key);
    if (!row) {
        failed(row.error());
        co_return;
    }
    if (!*row) co_return;
    auto actor = hub->actor(**row);
    if (!actor) {
        failed(actor.error());
        co_return;
    }
    auto reply = (*actor)->warm();
    // Named: see base/gcc12_await.hpp.
    auto got = reply.recv();
    (void)co_await std::move(got);
}

}  // namespace

asio::awaitable<Result<Answer>> warm(TaskGroup& tasks, routes::Call call) {
    const auto& key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    tasks.spawn(warm_task(call.wiring.hub, key));
    co_return json_response(202, std::string(R"({"ok":true})"));
}

asio::awaitable<Result<Answer>> evict(routes::Call call) {
    co_await call.wiring.hub->evict(key_of(call));
    co_return ok_answer();
}

asio::awaitable<Result<Answer>> title(routes::Call call) {
    const auto& key = key_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    std::optional<std::string> title;
    if (auto given = input->str("title")) {
        auto trimmed = text::trim(*given);
        if (!trimmed.empty()) title = std::string(utf8::first_chars(trimmed, kTitleChars));
    }
    auto& store = *call.wiring.store;
    if (auto s = store.set_title(key, title); !s) co_return fail(std::move(s.error()));
    auto home = store.home_chat(key);
    if (!home) co_return fail(std::move(home.error()));
    if (*home)
        if (auto s = store.set_thread_title((*home)->id, title); !s) co_return fail(std::move(s.error()));
    co_return ok_answer();
}

asio::awaitable<Result<Answer>> settings(routes::Call call) {
    const auto& key = key_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    // The profile is set by a string and cleared by null; any other value leaves it.
    hub::Hub::Setting profile;
    if (const auto* p = input->get("profile")) {
        if (p->is_string()) profile.emplace(std::string(p->get_string()));
        else if (p->is_null()) profile.emplace(std::nullopt);
    }
    auto s = co_await call.wiring.hub->configure(key, std::move(profile), input->three_way("model"),
                                              input->three_way("effort"));
    if (!s) co_return fail(bad_request_from(s.error()));
    co_return ok_answer();
}

namespace {

asio::awaitable<Result<Answer>> archive_to(routes::Call call, bool archived) {
    const auto key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (auto s = co_await call.wiring.hub->archive(key, archived); !s) co_return fail(std::move(s.error()));
    views::Build build = [wiring = &call.wiring, key](const views::Sources& s) -> Result<bj::value> {
        auto summary = views::summary(*wiring, s, key);
        if (!summary) return fail(std::move(summary.error()));
        return bj::value(std::move(*summary));
    };
    co_return co_await views::answer(call.wiring, std::move(build));
}

asio::awaitable<Result<Answer>> pin_to(routes::Call call, bool pinned) {
    const auto& key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (auto s = call.wiring.store->set_pin(call.viewer.id(), key, pinned); !s) co_return fail(std::move(s.error()));
    co_return json_response(200, bj::value(bj::object{{"session", key}, {"pinned", pinned}}));
}

}  // namespace

asio::awaitable<Result<Answer>> archive(routes::Call call) { return archive_to(call, true); }
asio::awaitable<Result<Answer>> restore(routes::Call call) { return archive_to(call, false); }
asio::awaitable<Result<Answer>> pin(routes::Call call) { return pin_to(call, true); }
asio::awaitable<Result<Answer>> unpin(routes::Call call) { return pin_to(call, false); }

asio::awaitable<Result<Answer>> widget_state(routes::Call call) {
    const auto& key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    auto stored = call.wiring.store->widget_state(key, call.asked.param("path").value_or(""));
    if (!stored) co_return fail(std::move(stored.error()));
    bj::value state = nullptr;
    if (*stored)
        if (auto parsed = json::parse(**stored)) state = std::move(*parsed);
    co_return json_response(200, bj::value(bj::object{{"state", std::move(state)}}));
}

asio::awaitable<Result<Answer>> put_widget_state(routes::Call call) {
    const auto& key = key_of(call);
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    const auto path = input->text("path");
    if (path.empty()) co_return fail(http_error(400, "path is required"));
    const auto* given = input->get("state");
    const bj::value state = given ? *given : bj::value(nullptr);
    const auto text = json::write(state);
    if (text.size() > kWidgetStateBytes)
        co_return fail(http_error(400, fmt::format("widget state is over {} bytes", kWidgetStateBytes)));
    if (auto s = call.wiring.store->put_widget_state(key, path, text, widget_model(state)); !s)
        co_return fail(std::move(s.error()));
    co_return ok_answer();
}

asio::awaitable<Result<Answer>> clear_jobs(routes::Call call) {
    const auto& key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    if (!call.wiring.jobs) co_return fail(http_error(404, "no jobs here"));
    auto removed = call.wiring.jobs->clear_ended(key);
    if (!removed) co_return fail(std::move(removed.error()));
    log::info("ended jobs cleared from the admin page",
              {{"session", key}, {"by", call.viewer.id()}, {"count", std::to_string(removed->size())}});
    bj::array ids;
    for (auto& id : *removed) ids.emplace_back(std::move(id));
    co_return json_response(200, bj::value(bj::object{{"removed", std::move(ids)}}));
}

asio::awaitable<Result<Answer>> timeline(routes::Call call) {
    const auto key = key_of(call);
    if (auto row = call.wiring.session_row(key); !row) co_return fail(std::move(row.error()));
    // 0 would ask for the entries before the first one: the page of the latest entries is meant.
    const auto before = timeline_end(position_param(call.asked, "before"));
    const auto limit = count_param(call.asked, "limit");
    auto page = co_await call.wiring.hub->live()->before(key, before, limit);
    // A page of long entries (tool output) is megabytes of JSON to write and of memory to free:
    // on the blocking pool, not on the loop.
    auto write = [page = std::move(page)]() mutable {
        const auto held = std::move(page);
        bj::array entries;
        std::uint64_t start = 0;
        if (held) {
            start = held->first;
            entries.reserve(held->second.size());
            for (const auto& e : held->second) entries.push_back(transcript::to_json(e));
        }
        return json::write(bj::object{{"start", start}, {"entries", std::move(entries)}});
    };
    // Named: see base/gcc12_await.hpp.
    auto writing = offload_or_here(call.wiring.pool, std::move(write));
    co_return json_response(200, co_await std::move(writing));
}

asio::awaitable<Result<Answer>> machine_list(routes::Call call) {
    if (!call.wiring.pool) co_return fail(no_blocking_pool());
    auto work = [store = call.wiring.store]() -> Result<std::string> {
        auto found = machine_sessions::list(machine_roots(), kMachineListed);
        auto by = continuing(*store);
        if (!by) return fail(std::move(by.error()));
        bj::array sessions;
        sessions.reserve(found.size());
        for (auto& s : found) {
            fill_session(s, *by);
            sessions.push_back(machine_sessions::to_json(s));
        }
        return json::write(bj::object{{"sessions", std::move(sessions)}});
    };
    auto op = offload_share(call.wiring.pool_shares.get(), PoolShares::Kind::session_files,
                            *call.wiring.pool, std::move(work));
    auto text = co_await std::move(op);
    if (!text) co_return fail(std::move(text.error()));
    co_return json_response(200, std::move(*text));
}

asio::awaitable<Result<Answer>> machine_continue(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto runtime = named<RuntimeKind>(input->text("runtime"));
    if (!runtime) co_return fail(http_error(400, std::string(kBadRuntime)));
    if (!call.wiring.pool) co_return fail(no_blocking_pool());
    const auto id = input->text("id");
    const auto roots = machine_roots();
    auto find = [roots, runtime = *runtime, id] { return machine_sessions::find(roots, runtime, id); };
    auto op = offload_share(call.wiring.pool_shares.get(), PoolShares::Kind::session_files,
                            *call.wiring.pool, std::move(find));
    auto from = co_await std::move(op);
    if (!from) co_return fail(http_error(404, "本机没有这个会话：" + id));
    // The hub copies the transcript on the blocking pool itself: its tables (its picks, actors
    // and restores) are the loop's alone.
    auto continuing = call.wiring.hub->continue_machine_session(roots, std::move(*from), call.viewer.id());
    auto made = co_await std::move(continuing);
    if (!made) co_return fail(bad_request_from(made.error()));
    log::info("machine session continued from the admin page",
              {{"session", made->first}, {"from", id}, {"by", call.viewer.id()}});
    co_return co_await key_and_thread(call, std::move(made->first), made->second.id);
}

asio::awaitable<Result<Answer>> machine_read(routes::Call call) {
    const auto& named = call.segments.at(1);
    auto runtime = config::runtime_named(named);
    if (!runtime) co_return fail(http_error(404, "no runtime " + named));
    if (!call.wiring.pool) co_return fail(no_blocking_pool());
    const auto id = call.segments.at(2);
    const auto limit = count_param(call.asked, "limit");
    auto work = [store = call.wiring.store, runtime = *runtime, id, limit]() -> Result<std::optional<std::string>> {
        auto found = machine_sessions::find(machine_roots(), runtime, id);
        if (!found) return std::nullopt;
        auto by = continuing(*store);
        if (!by) return fail(std::move(by.error()));
        fill_session(*found, *by);
        const auto read = machine_sessions::conversation(runtime, found->path, limit);
        bj::array last;
        last.reserve(read.said.size());
        for (const auto& said : read.said) last.push_back(machine_sessions::to_json(said));
        return json::write(bj::object{{"session", machine_sessions::to_json(*found)},
                                      {"total", read.total},
                                      {"said", std::move(last)}});
    };
    auto op = offload_share(call.wiring.pool_shares.get(), PoolShares::Kind::session_files,
                            *call.wiring.pool, std::move(work));
    auto text = co_await std::move(op);
    if (!text) co_return fail(std::move(text.error()));
    if (!*text) co_return fail(http_error(404, "本机没有这个会话：" + id));
    co_return json_response(200, std::move(**text));
}

}  // namespace orvane::admin::session_routes
