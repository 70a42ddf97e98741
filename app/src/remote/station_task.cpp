// The station_task tool: a shell task on another station of the workspace, prepared, started,
// read and stopped by a key the caller chooses.
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>

#include "base/blocking.hpp"
#include "base/try.hpp"
#include "mcp.hpp"
#include "remote/remote.hpp"
#include "remote/tools.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool task_action(std::string_view action) {
    for (std::string_view known : {"prepare", "start", "get", "log", "stop", "list"})
        if (action == known) return true;
    return false;
}

// The start's outgoing record, written unless a record that was not refused stands there.
Status write_outgoing(const fs::path& path, const bj::value& record) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        auto existing = read(path);
        if (!existing || !is_true(*existing, "refused")) return {};
    } else if (errno != ENOENT) {
        return fail(os_error(errno, "reading the task's outgoing record"));
    }
    return write(path, record);
}

// A refused start: its record is marked delivered, so that nothing is followed for it.
Status mark_refused(const fs::path& path) {
    auto record = read(path);
    if (!record || !record->is_object()) return {};
    record->as_object()["delivered"] = true;
    record->as_object()["refused"] = true;
    return write(path, *record);
}

// Whether the roster, current, lists `station` in `workspace`; the error tagged kOutside when not.
asio::awaitable<Status> in_roster(Remote& remote, const std::string& station, const std::string& workspace) {
    bj::object request;
    request["method"] = "peers";
    auto asking = remote.call("", bj::value(std::move(request)));
    auto roster = co_await std::move(asking);
    if (!roster) co_return fail(std::move(roster.error()));
    if (!is_true(*roster, "current")) co_return fail("workspace peer roster is not current; waiting for the control plane");
    bool listed = false;
    const bj::value stations_value = member_or_null(*roster, "stations");
    if (const auto* stations = stations_value.if_array())
        listed = std::any_of(stations->begin(), stations->end(), [&](const bj::value& s) { return text(s, "id") == station; });
    if (listed && text(*roster, "workspace") == workspace) co_return Status{};
    Error outside("peer is not another station in this workspace");
    outside.tag(kOutside);
    co_return fail(std::move(outside));
}

// The task's request, sent once a start's record is written and followed.
asio::awaitable<Result<bj::value>> task_tool(Remote& remote, ToolCall c) {
    const std::string& workspace = c.workspace;
    const std::string action = text(c.arguments, "action");
    if (!task_action(action)) co_return fail("unknown task action");
    bj::object request = std::move(c.request);
    request["method"] = "task." + action;
    request["lines"] = member_or_null(c.arguments, "lines");
    bj::object spec;
    spec["name"] = member_or_null(c.arguments, "name");
    spec["command"] = member_or_null(c.arguments, "command");
    spec["requestedBy"] = c.created_by ? bj::value(*c.created_by) : bj::value();
    request["spec"] = std::move(spec);

    const bool start = action == "start";
    fs::path record_path;
    if (start) {
        // A target outside the workspace would be followed for ever: it is refused before any
        // record is written.
        auto checking = in_roster(remote, c.station, workspace);
        if (auto checked = co_await std::move(checking); !checked) co_return fail(std::move(checked.error()));
        // Written, and followed, before the start is sent: a start that reaches the target is
        // never left unfollowed, whatever happens to its answer.
        record_path = remote.outgoing(workspace, c.session, c.station, c.key);
        bj::object record;
        record["workspace"] = workspace;
        record["session"] = c.session;
        record["station"] = c.station;
        record["key"] = c.key;
        record["delivered"] = false;
        auto writing = [record_path, record = bj::value(std::move(record))] {
            return write_outgoing(record_path, record);
        };
        auto written = co_await offload(remote.pool(), std::move(writing));
        if (!written) co_return fail(std::move(written.error()));
        remote.watch(record_path);
    }

    auto calling = remote.call(c.station, bj::value(std::move(request)));
    auto answer = co_await std::move(calling);
    if (start && !answer && answer.error().is(kRefused)) {
        auto marking = [record_path] { return mark_refused(record_path); };
        auto marked = co_await offload(remote.pool(), std::move(marking));
        if (!marked) co_return fail(std::move(marked.error()));
    }
    co_return answer;
}

}  // namespace

asio::awaitable<Result<std::string>> station_task(Remote& remote, std::string session, bj::object args) {
    bj::value arguments(std::move(args));
    const bool listing = text(arguments, "action") == "list";
    auto call = CO_TRY(tool_call(remote, std::move(session), std::move(arguments), listing));
    auto running = task_tool(remote, std::move(call));
    co_return for_agent(co_await std::move(running));
}

namespace tools {

namespace {

constexpr std::string_view kStationTaskDescription =
    "Run a shell task on a trusted workspace station, in its own persistent directory. action prepare records "
    "command/name with a caller-chosen stable key; upload inputs with station_file; action start executes it once. "
    "Reuse the same key after uncertain replies; use a new key for new work. get/log/stop address the same task. "
    "Completion and job notices return here, including after reconnect/restart. Commands run as the remote station OS "
    "user, not in a sandbox. A lost process is marked failed with unknown exit, never automatically re-executed.";

bj::object station_task_schema() {
    bj::object p;
    p.emplace("station", string_property());
    p.emplace("key", string_property());
    p.emplace("action", enum_property({"prepare", "start", "get", "log", "stop", "list"}));
    p.emplace("command", string_property());
    p.emplace("name", string_property());
    p.emplace("lines", bj::object{{"type", "integer"}});
    return mcp::object_schema(std::move(p), mcp::names({"station", "action"}));
}

}  // namespace

mcp::Tool station_task(std::weak_ptr<Remote> remote) {
    mcp::About about{.name = "station_task",
                     .description = kStationTaskDescription,
                     .schema = station_task_schema(),
                     .outward = true};
    return mcp::bind(std::move(remote), std::move(about), &orvane::remote::station_task);
}

}  // namespace tools

}  // namespace orvane::remote
