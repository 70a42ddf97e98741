#include "admin/profile_routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "admin/admin.hpp"
#include "admin/checks.hpp"
#include "admin/sign_in.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "hub/hub.hpp"
#include "login.hpp"
#include "profile_check.hpp"
#include "quota.hpp"

namespace orvane::admin::profile_routes {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// An answer already written as JSON: the overview, or an object carrying it.
Result<Answer> text_answer(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    return Answer(json_response(200, std::move(*text)));
}

// The configured profile a login route names.
Result<config::Profile> login_profile(const routes::Call& call) {
    auto profile = configured_profile(*call.wiring.config(), call.segments[1]);
    if (!profile) return fail(unknown_profile(call.segments[1]));
    return std::move(*profile);
}

Result<std::shared_ptr<login::LoginManager>> login_manager(const AdminWiring& wiring) {
    if (!wiring.logins) return fail(http_error(404, "这台 station 不能在这里登录"));
    return wiring.logins;
}

Answer job_answer(const std::optional<login::LoginJob>& job) {
    bj::value value;
    if (job) value = job->serialize();
    return json_response(200, bj::value(bj::object{{"job", std::move(value)}}));
}

// A code passed to the login job `id`: the manager's refusal is a 400 with its text.
asio::awaitable<Result<Answer>> code_for(routes::Call call, std::string id) {
    auto manager = login_manager(call.wiring);
    if (!manager) co_return fail(std::move(manager.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto sending = (*manager)->send_code(std::move(id), input->text("code"));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(bad_request_from(sent.error()));
    co_return job_answer(*sent);
}

asio::awaitable<Result<Answer>> object_answer(asio::awaitable<Result<bj::object>> op) {
    auto made = co_await std::move(op);
    if (!made) co_return fail(std::move(made.error()));
    co_return Answer(json_response(200, bj::value(std::move(*made))));
}

}  // namespace

asio::awaitable<Result<Answer>> check(ProfileChecks& checks, routes::Call call) {
    auto checked = co_await checks.check(call.segments[1]);
    if (!checked) co_return fail(std::move(checked.error()));
    co_return Answer(json_response(200, checked->serialize()));
}

asio::awaitable<Result<Answer>> quota(ProfileChecks& checks, routes::Call call) {
    auto refreshed = co_await checks.refresh_quota(call.segments[1]);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    bj::value body;
    if (*refreshed) body = (*refreshed)->serialize();
    co_return Answer(json_response(200, body));
}

asio::awaitable<Result<Answer>> put_profile(ProfileChecks& checks, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const std::string id = call.segments[1];
    auto saving = admin::put_profile(call.shown, id, input->object(), call.viewer);
    auto saved = co_await std::move(saving);
    if (saved) checks.start_check(id);
    co_return text_answer(std::move(saved));
}

asio::awaitable<Result<Answer>> delete_profile(routes::Call call) {
    auto saved = co_await admin::delete_profile(call.shown, call.segments[1], call.viewer);
    co_return text_answer(std::move(saved));
}

asio::awaitable<Result<Answer>> put_connect(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto saving = admin::put_connect(call.shown, call.segments[1], input->object(), call.viewer);
    co_return text_answer(co_await std::move(saving));
}

asio::awaitable<Result<Answer>> delete_connect(routes::Call call) {
    auto saved = co_await admin::delete_connect(call.shown, call.segments[1], call.viewer);
    co_return text_answer(std::move(saved));
}

asio::awaitable<Result<Answer>> new_login(SignIns& sign_ins, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    // Named: see base/gcc12_await.hpp.
    auto op = object_answer(sign_ins.new_login(std::move(*input), call.viewer));
    co_return co_await std::move(op);
}

asio::awaitable<Result<Answer>> new_key_profile(ProfileChecks& checks, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    // Named: see base/gcc12_await.hpp.
    auto op = admin::new_key_profile(call.shown, checks, call.viewer, std::move(*input));
    co_return text_answer(co_await std::move(op));
}

asio::awaitable<Result<Answer>> new_machine_profile(ProfileChecks& checks, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    // Named: see base/gcc12_await.hpp.
    auto op = admin::new_machine_profile(call.shown, checks, call.viewer, std::move(*input));
    co_return text_answer(co_await std::move(op));
}

asio::awaitable<Result<Answer>> get_login(routes::Call call) {
    auto profile = login_profile(call);
    if (!profile) co_return fail(std::move(profile.error()));
    auto manager = login_manager(call.wiring);
    if (!manager) co_return fail(std::move(manager.error()));
    co_return job_answer((*manager)->get(profile->id));
}

asio::awaitable<Result<Answer>> start_login(routes::Call call) {
    auto profile = login_profile(call);
    if (!profile) co_return fail(std::move(profile.error()));
    if (profile->access != AccessKind::subscription) co_return fail(http_error(400, "只有订阅账号需要登录"));
    if (profile->machine)
        co_return fail(http_error(400, "这个 Profile 用的是这台机器自己的登录，要在机器上登录"));
    auto manager = login_manager(call.wiring);
    if (!manager) co_return fail(std::move(manager.error()));
    log::info("login started from the admin page", {{"profile", profile->id}, {"by", call.viewer.id()}});
    auto starting = (*manager)->start(std::move(*profile));
    auto job = co_await std::move(starting);
    if (!job) co_return fail(std::move(job.error()));
    co_return job_answer(*job);
}

asio::awaitable<Result<Answer>> cancel_login(routes::Call call) {
    auto profile = login_profile(call);
    if (!profile) co_return fail(std::move(profile.error()));
    auto manager = login_manager(call.wiring);
    if (!manager) co_return fail(std::move(manager.error()));
    (*manager)->cancel(profile->id);
    co_return job_answer((*manager)->get(profile->id));
}

asio::awaitable<Result<Answer>> profile_login_code(routes::Call call) {
    auto profile = login_profile(call);
    if (!profile) co_return fail(std::move(profile.error()));
    // Named: see base/gcc12_await.hpp.
    auto op = code_for(call, profile->id);
    co_return co_await std::move(op);
}

asio::awaitable<Result<Answer>> new_login_code(routes::Call call) { return code_for(call, call.segments[1]); }

asio::awaitable<Result<Answer>> drop_new_login(SignIns& sign_ins, routes::Call call) {
    co_await sign_ins.drop_login(call.segments[1]);
    co_return json_response(200, bj::value(bj::object{{"ok", true}}));
}

asio::awaitable<Result<Answer>> bind_session(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    if (!call.wiring.hub) co_return fail(http_error(404, "这台 station 没有会话"));
    const std::string& connect = call.segments[1];
    auto bound = call.wiring.hub->bind_single(connect, input->nonempty("session"), input->str("title"), call.viewer.id());
    if (!bound) co_return fail(bad_request_from(bound.error()));
    log::info("single-session binding changed from the admin page",
              {{"connect", connect}, {"session", *bound}, {"by", call.viewer.id()}});
    co_return json_response(200, bj::value(bj::object{{"session", *bound}}));
}

asio::awaitable<Result<Answer>> reconnect(routes::Call call) {
    if (auto connections = call.wiring.connections) {
        const std::string& connect = call.segments[1];
        co_await connections->apply(call.wiring.config());
        auto refreshed = co_await connections->refresh(connect);
        if (!refreshed)
            log::warn("slack identity refresh failed", {{"connect", connect}, {"error", refreshed.error().full()}});
    }
    co_return json_response(200, bj::value(bj::object{{"ok", true}}));
}

}  // namespace orvane::admin::profile_routes
