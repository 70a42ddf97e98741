#pragma once
// The admin routes of Slack administration: configuration tokens, made apps and their
// installation, Slack connects, a connect's app, the people list and token checks.
#include <boost/asio/awaitable.hpp>

#include "admin/routes.hpp"

namespace orvane::admin::slack_routes {

// GET /slack/people, GET /slack/create-app-url ("name" in the query).
boost::asio::awaitable<Result<Answer>> people(routes::Call call);
boost::asio::awaitable<Result<Answer>> create_app_url(routes::Call call);
// POST /connects, /slack/apps, /slack/installs, /slack/verify, /slack/config-tokens.
boost::asio::awaitable<Result<Answer>> connect(routes::Call call);
boost::asio::awaitable<Result<Answer>> create_app(routes::Call call);
boost::asio::awaitable<Result<Answer>> install(routes::Call call);
boost::asio::awaitable<Result<Answer>> verify(routes::Call call);
boost::asio::awaitable<Result<Answer>> add_config_token(routes::Call call);
// GET, POST and PUT /connects/{id}/slack-app.
boost::asio::awaitable<Result<Answer>> app_state(routes::Call call);
boost::asio::awaitable<Result<Answer>> make_app(routes::Call call);
boost::asio::awaitable<Result<Answer>> put_app(routes::Call call);
// DELETE /slack/config-tokens/{team id}: the viewer's tokens of that team; the overview.
boost::asio::awaitable<Result<Answer>> remove_config_token(routes::Call call);
// DELETE /slack/apps/{id}: the viewer's made app; the overview.
boost::asio::awaitable<Result<Answer>> drop_app(routes::Call call);

}  // namespace orvane::admin::slack_routes
