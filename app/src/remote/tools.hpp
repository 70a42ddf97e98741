#pragma once
// What the station tools' files share: the checks every call passes first, what a task's or a
// file's call works with, the pieces of their schemas, and the tools' operations, each in the file
// of its tool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::store {
struct SessionRow;
}

namespace orvane::remote {

class Remote;

// The tools' operations: (the service, the calling session's key, the call's arguments) → the
// answer for the agent, written two spaces a level.
boost::asio::awaitable<Result<std::string>> station_list(Remote& remote, std::string session,
                                                         boost::json::object args);
boost::asio::awaitable<Result<std::string>> station_task(Remote& remote, std::string session,
                                                         boost::json::object args);
boost::asio::awaitable<Result<std::string>> station_file(Remote& remote, std::string session,
                                                         boost::json::object args);

// What one station_task or station_file call works with.
struct ToolCall {
    std::string session;
    std::string station;
    std::string key;
    boost::json::value arguments;
    // {workspace, session, key}: the start of every request the call sends.
    boost::json::object request;
    // This station's workspace, as the requests name it.
    std::string workspace;
    std::optional<std::string> created_by;
    std::filesystem::path session_workspace;
    // The local file's path below the session's workspace, as the transfer opens it.
    std::string local;
};

// The row of the session a call comes from; "unknown session" when no session has the key.
Result<store::SessionRow> calling_session(Remote& remote, const std::string& session);
// A station_task or station_file call by a known session, once station and key are given (a task
// `listing` needs only station) and this station's workspace is known.
Result<ToolCall> tool_call(Remote& remote, std::string session, boost::json::value arguments, bool listing);
// The answer as the agent gets it: written two spaces a level.
Result<std::string> for_agent(Result<boost::json::value> answer);

// Whether the member `key` of `value` is true.
bool is_true(const boost::json::value& value, std::string_view key);

// Schema pieces: a string, and one of `values`.
boost::json::object string_property();
boost::json::object enum_property(std::initializer_list<std::string_view> values);

}  // namespace orvane::remote
