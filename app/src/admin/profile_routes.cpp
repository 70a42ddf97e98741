#include "admin/profile_routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "admin/admin.hpp"
#include "profiles/check.hpp"
#include "quota.hpp"

namespace orvane::admin::profile_routes {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

Result<Answer> overview_answer(Result<bj::object> overview) {
    if (!overview) return fail(std::move(overview.error()));
    return Answer(json_response(200, bj::value(std::move(*overview))));
}

}  // namespace

asio::awaitable<Result<Answer>> check(routes::Call call) {
    auto checked = co_await call.api.check(call.segments[1]);
    if (!checked) co_return fail(std::move(checked.error()));
    co_return Answer(json_response(200, checked->serialize()));
}

asio::awaitable<Result<Answer>> quota(routes::Call call) {
    auto refreshed = co_await call.api.refresh_quota(call.segments[1]);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    bj::value body;
    if (*refreshed) body = (*refreshed)->serialize();
    co_return Answer(json_response(200, body));
}

asio::awaitable<Result<Answer>> put_profile(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const std::string id = call.segments[1];
    auto saving = call.api.put_profile(id, input->object(), call.viewer);
    auto saved = co_await std::move(saving);
    if (saved) call.api.start_check(id);
    co_return overview_answer(std::move(saved));
}

asio::awaitable<Result<Answer>> delete_profile(routes::Call call) {
    auto saved = co_await call.api.delete_profile(call.segments[1], call.viewer);
    co_return overview_answer(std::move(saved));
}

asio::awaitable<Result<Answer>> put_connect(routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto saving = call.api.put_connect(call.segments[1], input->object(), call.viewer);
    co_return overview_answer(co_await std::move(saving));
}

asio::awaitable<Result<Answer>> delete_connect(routes::Call call) {
    auto saved = co_await call.api.delete_connect(call.segments[1], call.viewer);
    co_return overview_answer(std::move(saved));
}

}  // namespace orvane::admin::profile_routes
