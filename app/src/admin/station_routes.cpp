// Job, memory and developer routes of the admin API. Log and memory files are read on the
// blocking pool.
#include "admin/station_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "admin/admin.hpp"
#include "agent_home.hpp"
#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "jobs/jobs.hpp"
#include "jobs/views.hpp"
#include "store.hpp"

namespace orvane::admin::station_routes {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

Result<store::JobRow> job_named(store::Store& store, const std::string& id) {
    auto row = store.get_job(id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(http_error(404, "no job " + id));
    return std::move(**row);
}

// Runs `work` on the admin API's blocking pool, or here when it has none (a bare test's API).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_the_loop(const AdminWiring& wiring, F work) {
    return offload_or_here(wiring.pool, std::move(work));
}

}  // namespace

asio::awaitable<Result<Answer>> job(routes::Call call) {
    auto row = job_named(*call.wiring.store, call.segments.at(1));
    if (!row) co_return fail(std::move(row.error()));
    auto shown = off_the_loop(call.wiring, [store = call.wiring.store, row = std::move(*row)] {
        return json::write(jobs::shown(*store, row));
    });
    co_return json_response(200, co_await std::move(shown));
}

asio::awaitable<Result<Answer>> job_log(routes::Call call) {
    auto row = job_named(*call.wiring.store, call.segments.at(1));
    if (!row) co_return fail(std::move(row.error()));
    const auto lines = count_param(call.asked, "lines");
    auto read = off_the_loop(call.wiring, [log = fs::path(row->log), state = row->state, lines] {
        const auto at = jobs::output_at(log);
        return json::write(bj::object{{"text", jobs::tail(log, lines)},
                                      {"outputAt", at ? bj::value(*at) : bj::value(nullptr)},
                                      {"follows", true},
                                      {"state", state}});
    });
    co_return json_response(200, co_await std::move(read));
}

asio::awaitable<Result<Answer>> stop_job(routes::Call call) {
    if (!call.wiring.jobs) co_return fail(http_error(404, "no jobs here"));
    const auto& id = call.segments.at(1);
    if (auto row = job_named(*call.wiring.store, id); !row) co_return fail(std::move(row.error()));
    const auto by = call.viewer.id();
    auto stopped = co_await call.wiring.jobs->stop_by(id, by);
    if (!stopped) co_return fail(std::move(stopped.error()));
    log::info("job stopped from the admin page", {{"job", id}, {"by", by}});
    co_return json_response(200, bj::value(jobs::shown(*call.wiring.store, *stopped)));
}

asio::awaitable<Result<Answer>> memory(routes::Call call) {
    auto page = off_the_loop(call.wiring, [home = call.wiring.config()->agent_home] {
        const auto path = agent_home::agent_home_paths(home).first;
        // The agents write this file: it is opened without waiting and must be a regular file.
        auto text = orvane::files::read_outside_file(path);
        bj::array skills;
        for (const auto& s : agent_home::list_skills(home)) skills.push_back(s.serialize());
        return json::write(bj::object{
            {"global", bj::object{{"path", utf8::lossy(path.native())}, {"text", text ? utf8::lossy(*text) : ""}}},
            {"skills", std::move(skills)}});
    });
    co_return json_response(200, co_await std::move(page));
}

asio::awaitable<Result<Answer>> inject(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    chat::InboundMessage message{
        .channel = input->text("channel"),
        .thread_ts = {},
        .ts = input->text("ts"),
        .user = input->text("user"),
        .text = input->text("text"),
        .addressed = true,
    };
    message.thread_ts = input->str("threadTs").value_or(message.ts);
    if (const auto* addressed = input->get("addressed"); addressed && addressed->is_bool() && !addressed->get_bool())
        message.addressed = false;
    if (auto s = co_await call.wiring.hub->accept(input->text("connect"), std::move(message)); !s)
        co_return fail(std::move(s.error()));
    co_return json_response(200, std::string(R"({"ok":true})"));
}

}  // namespace orvane::admin::station_routes
