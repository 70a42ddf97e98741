#pragma once
// The admin routes of profile checks and quotas and of the profile and connect edits.
#include <boost/asio/awaitable.hpp>

#include "admin/routes.hpp"

namespace orvane::admin::profile_routes {

// POST /profiles/{id}/check: the check's JSON. POST /profiles/{id}/quota: the quota's JSON, or
// null when there is none.
boost::asio::awaitable<Result<Answer>> check(routes::Call call);
boost::asio::awaitable<Result<Answer>> quota(routes::Call call);
// PUT and DELETE /profiles/{id} and /connects/{id}: the viewer's overview. A saved profile is
// then checked in the background.
boost::asio::awaitable<Result<Answer>> put_profile(routes::Call call);
boost::asio::awaitable<Result<Answer>> delete_profile(routes::Call call);
boost::asio::awaitable<Result<Answer>> put_connect(routes::Call call);
boost::asio::awaitable<Result<Answer>> delete_connect(routes::Call call);

}  // namespace orvane::admin::profile_routes
