#pragma once
// The admin routes of background jobs, the shared agent memory and skills, and the developer's
// injected chat message.
#include <boost/asio/awaitable.hpp>

#include "admin/routes.hpp"

namespace orvane::admin::station_routes {

// GET /jobs/{id}: the job as the pages show it. GET /jobs/{id}/log: {"text", "outputAt",
// "follows": true, "state"}. POST /jobs/{id}/stop: the stopped job as shown.
boost::asio::awaitable<Result<Answer>> job(routes::Call call);
boost::asio::awaitable<Result<Answer>> job_log(routes::Call call);
boost::asio::awaitable<Result<Answer>> stop_job(routes::Call call);
// GET /memory: {"global": {"path", "text"}, "skills"}.
boost::asio::awaitable<Result<Answer>> memory(routes::Call call);
// POST /dev/inject: a message as if a connect had received it; {"ok": true}.
boost::asio::awaitable<Result<Answer>> inject(routes::Call call);

}  // namespace orvane::admin::station_routes
