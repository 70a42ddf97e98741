#pragma once
// The admin routes of profile checks and quotas and of the profile and connect edits.
#include <boost/asio/awaitable.hpp>

#include "admin/routes.hpp"

namespace orvane::admin {
class ProfileChecks;
class SignIns;
}

namespace orvane::admin::profile_routes {

// POST /profiles/{id}/check: the check's JSON. POST /profiles/{id}/quota: the quota's JSON, or
// null when there is none.
boost::asio::awaitable<Result<Answer>> check(ProfileChecks& checks, routes::Call call);
boost::asio::awaitable<Result<Answer>> quota(ProfileChecks& checks, routes::Call call);
// PUT and DELETE /profiles/{id} and /connects/{id}: the viewer's overview. A saved profile is
// then checked in the background.
boost::asio::awaitable<Result<Answer>> put_profile(ProfileChecks& checks, routes::Call call);
boost::asio::awaitable<Result<Answer>> delete_profile(routes::Call call);
boost::asio::awaitable<Result<Answer>> put_connect(routes::Call call);
boost::asio::awaitable<Result<Answer>> delete_connect(routes::Call call);

// POST /logins: a new profile's sign-in started. POST /profiles: a new profile on an access key
// or the environment. POST /profiles/machine: a new profile on the machine's login.
boost::asio::awaitable<Result<Answer>> new_login(SignIns& sign_ins, routes::Call call);
boost::asio::awaitable<Result<Answer>> new_key_profile(ProfileChecks& checks, routes::Call call);
boost::asio::awaitable<Result<Answer>> new_machine_profile(ProfileChecks& checks, routes::Call call);
// GET, POST and DELETE /profiles/{id}/login: a configured profile's login job read, started (a
// subscription of its own only) and cancelled; {"job"}.
boost::asio::awaitable<Result<Answer>> get_login(routes::Call call);
boost::asio::awaitable<Result<Answer>> start_login(routes::Call call);
boost::asio::awaitable<Result<Answer>> cancel_login(routes::Call call);
// POST /profiles/{id}/login-code and /logins/{id}/code: a code typed for the login; {"job"}.
boost::asio::awaitable<Result<Answer>> profile_login_code(routes::Call call);
boost::asio::awaitable<Result<Answer>> new_login_code(routes::Call call);
// DELETE /logins/{id}: the sign-in forgotten; {"ok": true}.
boost::asio::awaitable<Result<Answer>> drop_new_login(SignIns& sign_ins, routes::Call call);
// POST /connects/{id}/session: a single-session connect bound to a session, or a new one.
boost::asio::awaitable<Result<Answer>> bind_session(routes::Call call);
// POST /connects/{id}/reconnect: the connects applied again and the connect's identity read
// again; {"ok": true} whatever the refresh gives.
boost::asio::awaitable<Result<Answer>> reconnect(routes::Call call);

}  // namespace orvane::admin::profile_routes
