// The calling side of remote tasks as agents see it: station_list, station_task and station_file
// turn a tool call into requests to another station of the workspace and hand back its answers,
// listed here in the order agents see them. To add one: write remote/<name>.cpp with its
// description, input schema and operation together, defining the operation (declared in
// remote/tools.hpp) and `mcp::Tool tools::<name>(std::weak_ptr<Remote>)`, which binds it with
// `mcp::bind` (remote/station_list.cpp is a short example), and add its row to the table below.
#include "remote/tools.hpp"

#include "base/json.hpp"
#include "base/try.hpp"
#include "mcp.hpp"
#include "remote/remote.hpp"
#include "store.hpp"

namespace orvane::remote {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNeedStationAndKey = "station and key are required (list needs only station)";

}  // namespace

namespace tools {

mcp::Tool station_list(std::weak_ptr<Remote> remote);
mcp::Tool station_task(std::weak_ptr<Remote> remote);
mcp::Tool station_file(std::weak_ptr<Remote> remote);

}  // namespace tools

std::vector<mcp::Tool> Remote::tools(const std::shared_ptr<Remote>& service) {
    const std::weak_ptr<Remote> weak = service;
    return {
        remote::tools::station_list(weak),
        remote::tools::station_task(weak),
        remote::tools::station_file(weak),
    };
}

Result<store::SessionRow> calling_session(Remote& remote, const std::string& session) {
    auto row = TRY(remote.store().get_session(session));
    if (!row) return fail("unknown session");
    return std::move(*row);
}

Result<ToolCall> tool_call(Remote& remote, std::string session, bj::value arguments, bool listing) {
    auto row = TRY(calling_session(remote, session));
    std::string station = text(arguments, "station");
    std::string key = text(arguments, "key");
    if (station.empty() || (key.empty() && !listing)) return fail(std::string(kNeedStationAndKey));
    auto workspace = TRY(remote.workspace());

    ToolCall c;
    c.request["workspace"] = workspace;
    c.request["session"] = session;
    c.request["key"] = key;
    c.session = std::move(session);
    c.station = std::move(station);
    c.key = std::move(key);
    c.arguments = std::move(arguments);
    c.workspace = std::move(workspace);
    c.created_by = row.created_by;
    c.session_workspace = row.workspace;
    return c;
}

Result<std::string> for_agent(Result<bj::value> answer) {
    if (!answer) return fail(std::move(answer.error()));
    return json::write_pretty(*answer);
}

bool is_true(const bj::value& value, std::string_view key) {
    const bj::value m = member_or_null(value, key);
    return m.is_bool() && m.as_bool();
}

bj::object string_property() { return bj::object{{"type", "string"}}; }
bj::object enum_property(std::initializer_list<std::string_view> values) {
    return bj::object{{"enum", mcp::names(values)}};
}

}  // namespace orvane::remote
