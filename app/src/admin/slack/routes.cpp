#include "admin/slack/routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "admin/admin.hpp"
#include "admin/slack/admin.hpp"
#include "admin/edits.hpp"
#include "base/text.hpp"
#include "chat/slack_apps.hpp"

namespace orvane::admin::slack_routes {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

Result<Answer> slack_object_answer(Result<bj::object> object) {
    if (!object) return fail(std::move(object.error()));
    return Answer(json_response(200, bj::value(std::move(*object))));
}

// An answer already written as JSON: the overview, or an object carrying it.
Result<Answer> slack_text_answer(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    return Answer(json_response(200, std::move(*text)));
}

}  // namespace

asio::awaitable<Result<Answer>> people(SlackAdmin& slack, routes::Call) {
    auto listing = slack.slack_people();
    co_return Answer(json_response(200, co_await std::move(listing)));
}

asio::awaitable<Result<Answer>> create_app_url(routes::Call call) {
    const std::string name(text::trim(call.asked.param("name").value_or("")));
    if (name.empty()) co_return fail(http_error(400, "name is required"));
    bj::object out{{"url", chat::slack_apps::create_app_url(name)}};
    co_return Answer(json_response(200, bj::value(std::move(out))));
}

asio::awaitable<Result<Answer>> connect(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto connecting = slack.connect_slack_app(std::move(*input), call.viewer);
    co_return slack_text_answer(co_await std::move(connecting));
}

asio::awaitable<Result<Answer>> create_app(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto creating = slack.create_slack_app(std::move(*input), call.viewer);
    co_return slack_object_answer(co_await std::move(creating));
}

asio::awaitable<Result<Answer>> install(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto installing = slack.installed(std::move(*input));
    co_return slack_object_answer(co_await std::move(installing));
}

asio::awaitable<Result<Answer>> verify(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto checking = slack.check_slack_tokens(std::move(*input), call.viewer);
    co_return slack_object_answer(co_await std::move(checking));
}

asio::awaitable<Result<Answer>> add_config_token(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto adding = slack.add_config_token(std::move(*input), call.viewer);
    co_return slack_text_answer(co_await std::move(adding));
}

asio::awaitable<Result<Answer>> app_state(SlackAdmin& slack, routes::Call call) {
    auto reading = slack.slack_app_state(call.segments[1], call.viewer);
    co_return slack_object_answer(co_await std::move(reading));
}

asio::awaitable<Result<Answer>> make_app(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto making = slack.make_connect_app(call.segments[1], std::move(*input), call.viewer);
    co_return slack_object_answer(co_await std::move(making));
}

asio::awaitable<Result<Answer>> put_app(SlackAdmin& slack, routes::Call call) {
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto putting = slack.put_slack_app(call.segments[1], std::move(*input), call.viewer);
    co_return slack_object_answer(co_await std::move(putting));
}

asio::awaitable<Result<Answer>> remove_config_token(routes::Call call) {
    const std::string team = call.segments[2];
    const std::string by = call.viewer.id();
    auto change = [&](config::RawConfig& raw) -> Status {
        edits::remove_config_token(raw, by, team);
        return {};
    };
    auto saving = save(call.shown, call.viewer, "slack configuration token removed", change);
    co_return slack_text_answer(co_await std::move(saving));
}

asio::awaitable<Result<Answer>> drop_app(SlackAdmin& slack, routes::Call call) {
    auto dropping = slack.drop_made_app(call.segments[2], call.viewer);
    co_return slack_text_answer(co_await std::move(dropping));
}

}  // namespace orvane::admin::slack_routes
