#pragma once
// What the job tools' files share: the readings of their arguments, and the tools' operations,
// each in the file of its tool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "jobs/jobs.hpp"

namespace orvane::store {
class Store;
struct JobRow;
}  // namespace orvane::store

namespace orvane::jobs {

// The tools' operations: (the service, the calling session's key, the call's arguments[, the
// sessions' workspaces]) → the answer for the agent.
boost::asio::awaitable<Result<std::string>> job_start(Jobs& jobs, std::string session, boost::json::object args,
                                                      const WorkspaceFn& workspace_of);
boost::asio::awaitable<Result<std::string>> job_list(Jobs& jobs, std::string session, boost::json::object args);
boost::asio::awaitable<Result<std::string>> job_log(Jobs& jobs, std::string session, boost::json::object args);
boost::asio::awaitable<Result<std::string>> job_stop(Jobs& jobs, std::string session, boost::json::object args);

// A whole number as the call gave it: an integer, or a number without fraction (3000.0). Values
// beyond 64 bits are clamped, so the caller's bounds apply. None for anything else.
std::optional<std::int64_t> whole(const boost::json::value* v);

// The string argument `name`; empty when absent or not a string.
std::string_view string_arg(const boost::json::object& args, std::string_view name);

// The job an `id` argument names, when it is the calling session's.
Result<store::JobRow> session_job(store::Store& store, std::string_view session, const boost::json::object& args);

}  // namespace orvane::jobs
