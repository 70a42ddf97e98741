#pragma once
// The admin routes of Slack administration: configuration tokens, made apps and their
// installation, Slack connects, a connect's app, the people list and token checks.
#include <boost/asio/awaitable.hpp>

#include "admin/routes.hpp"

namespace orvane::admin {
class SlackAdmin;
}

namespace orvane::admin::slack_routes {

// GET /slack/people, GET /slack/create-app-url ("name" in the query).
boost::asio::awaitable<Result<Answer>> people(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> create_app_url(routes::Call call);
// POST /connects, /slack/apps, /slack/installs, /slack/verify, /slack/config-tokens.
boost::asio::awaitable<Result<Answer>> connect(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> create_app(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> install(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> verify(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> add_config_token(SlackAdmin& slack, routes::Call call);
// GET, POST and PUT /connects/{id}/slack-app.
boost::asio::awaitable<Result<Answer>> app_state(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> make_app(SlackAdmin& slack, routes::Call call);
boost::asio::awaitable<Result<Answer>> put_app(SlackAdmin& slack, routes::Call call);
// DELETE /slack/config-tokens/{team id}: the viewer's tokens of that team; the overview.
boost::asio::awaitable<Result<Answer>> remove_config_token(routes::Call call);
// DELETE /slack/apps/{id}: the viewer's made app; the overview.
boost::asio::awaitable<Result<Answer>> drop_app(SlackAdmin& slack, routes::Call call);

}  // namespace orvane::admin::slack_routes
