// The job tools agents see: start a job, list the session's jobs, read a job's log, stop one.
#include <boost/json/object.hpp>

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "jobs/jobs.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using mcp::bounded;
using mcp::names;
using mcp::object_schema;
using mcp::typed;

namespace {

// Lines job_log gives when `lines` is not a usable number, and the most it gives.
constexpr std::size_t kDefaultLines = 50;
constexpr std::size_t kMostLines = 1000;

constexpr std::string_view kStartDescription =
    "Start a background job: a shell command the station runs apart from your turns, with its output kept in a log. "
    "You are told when it ends, and whatever it says on the way: inside the job, `tovik-job notify <words>` sends you "
    "a message (use it for milestones or problems in a long run). Give a port for a web service: it is kept up "
    "(started again if it ends), gets PORT in its environment, and the workspace's members can open it through the "
    "returned link (post the link where people should see it). Jobs keep running across your turns and across "
    "restarts of the station (one that did not survive, say the machine restarted, is started again). For keeping "
    "watch over something for a long while (a CI run, a deploy, a metric, a review queue), set watch: while the "
    "watch runs, its chat is a watching chat, found under the chat list's 监控中 filter and never archived for being "
    "idle; when you then end your turn waiting, you are not asked again when the wait is over, only when the watch "
    "says something (`tovik-job notify`), ends, or someone writes. Watch with a loop that checks and notifies on "
    "changes. Name the chat for it: give your next chat_post in a orvane chat a title that says what it watches (e.g. "
    "「监控 · PR #482 的 CI」); a chat with a watch running may be renamed so at once.";

// A whole number as the call gave it: an integer, or a number without fraction (3000.0). Values
// beyond 64 bits are clamped, so the caller's bounds apply. None for anything else.
std::optional<std::int64_t> whole(const bj::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return std::numeric_limits<std::int64_t>::max();
    if (v->is_double()) {
        const double d = v->get_double();
        if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string_view string_arg(const bj::object& args, std::string_view name) {
    const auto* v = args.if_contains(name);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A job as agents see it: the row, and a service's link (null out of a workspace). Written
// straight from the row: a list of a thousand jobs builds no JSON values.
void write_job(json::Writer& w, const Jobs& jobs, const store::JobRow& job) {
    w.begin_object();
    store::write_members(w, job);
    if (job.port) {
        w.key("link");
        if (auto link = jobs.link(job.session, job.id)) w.string(*link);
        else w.null();
    }
    w.end_object();
}

std::string pretty_job(const Jobs& jobs, const store::JobRow& job) {
    std::string out;
    json::Writer w(out, true);
    write_job(w, jobs, job);
    return out;
}

// The job an `id` argument names, when it is the calling session's.
Result<store::JobRow> session_job(store::Store& store, std::string_view session, const bj::object& args) {
    const std::string id(text::trim(string_arg(args, "id")));
    auto row = TRY(store.get_job(id));
    if (!row) return fail(fmt::format("no job {}: job_list names this session's", text::echo(id)));
    if (row->session != session) return fail(fmt::format("job {} is another session's", id));
    return std::move(*row);
}

using Handler = asio::awaitable<Result<std::string>> (*)(std::shared_ptr<Jobs>, const WorkspaceFn&, std::string,
                                                          bj::object);

asio::awaitable<Result<std::string>> job_start(std::shared_ptr<Jobs> jobs, const WorkspaceFn& workspace_of,
                                           std::string session, bj::object args) {
    auto workspace = workspace_of ? workspace_of(session) : std::nullopt;
    if (!workspace) co_return fail("unknown session");
    const std::string_view cwd = text::trim(string_arg(args, "cwd"));
    const fs::path dir = cwd.empty() ? *workspace : *workspace / fs::path(cwd);

    std::optional<std::uint16_t> port;
    if (const auto* p = args.if_contains("port"); p && !p->is_null()) {
        auto n = whole(p);
        if (!n || *n < 0 || *n > 65535) co_return fail("port must be a number from 1024 to 65535");
        port = static_cast<std::uint16_t>(*n);
    }
    const auto* watch = args.if_contains("watch");
    const bool watched = watch && watch->is_bool() && watch->get_bool();
    auto row = jobs->start_id(session, string_arg(args, "name"), string_arg(args, "command"), dir, port, watched,
                              std::nullopt);
    if (!row) co_return fail(std::move(row.error()));
    co_return pretty_job(*jobs, *row);
}

// Puts each (offset, text) piece into `out` at its offset in `out` as it stands, the pieces in
// ascending order of offset: the text after each moves up once, in place.
void insert_pieces(std::string& out, const std::vector<std::pair<std::size_t, std::string>>& pieces) {
    std::size_t shift = 0;
    for (const auto& p : pieces) shift += p.second.size();
    std::size_t end = out.size();
    out.resize(end + shift);
    char* const d = out.data();
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        const auto& [at, text] = *it;
        std::memmove(d + at + shift, d + at, end - at);
        shift -= text.size();
        std::memcpy(d + at + shift, text.data(), text.size());
        end = at;
    }
}

asio::awaitable<Result<std::string>> job_list(std::shared_ptr<Jobs> jobs, const WorkspaceFn&, std::string session,
                                          bj::object) {
    co_return jobs->list(session);
}

asio::awaitable<Result<std::string>> job_log(std::shared_ptr<Jobs> jobs, const WorkspaceFn&, std::string session,
                                         bj::object args) {
    auto job = session_job(jobs->store(), session, args);
    if (!job) co_return fail(std::move(job.error()));
    std::size_t n = kDefaultLines;
    if (auto given = whole(args.if_contains("lines")); given && *given >= 0)
        n = static_cast<std::size_t>(std::clamp<std::int64_t>(*given, 1, kMostLines));
    std::string lines = tail(job->log, n);
    if (lines.empty()) co_return fmt::format("{} has written nothing yet.", Jobs::named(*job));
    co_return lines;
}

asio::awaitable<Result<std::string>> job_stop(std::shared_ptr<Jobs> jobs, const WorkspaceFn&, std::string session,
                                          bj::object args) {
    auto job = session_job(jobs->store(), session, args);
    if (!job) co_return fail(std::move(job.error()));
    auto stopped = co_await jobs->stop(job->id);
    if (!stopped) co_return fail(std::move(stopped.error()));
    co_return fmt::format("{} is {}.", Jobs::named(*stopped), stopped->state);
}

// The service is held weakly: a call after it is gone (the station stopping) is answered so.
asio::awaitable<Result<std::string>> job_tool_call(std::weak_ptr<Jobs> weak, Handler handler,
                                                   std::shared_ptr<const WorkspaceFn> workspace_of,
                                                   std::string session, bj::object args) {
    auto jobs = weak.lock();
    if (!jobs) co_return fail("the station is shutting down");
    // Named: see base/gcc12_await.hpp.
    auto run = handler(std::move(jobs), *workspace_of, std::move(session), std::move(args));
    co_return co_await std::move(run);
}

mcp::Tool tool(const std::weak_ptr<Jobs>& jobs, const std::shared_ptr<const WorkspaceFn>& workspace_of,
               std::string_view name, std::string_view description, bj::object schema, Handler handler,
               bool outward = false) {
    mcp::Tool t;
    t.name = name;
    t.description = description;
    t.input_schema = std::move(schema);
    t.handler = [jobs, workspace_of, handler](std::string session, bj::object args) {
        return job_tool_call(jobs, handler, workspace_of, std::move(session), std::move(args));
    };
    t.outward = outward;
    return t;
}

bj::object start_schema() {
    bj::object p;
    p.emplace("command", typed("string", "The shell command (run by sh -c)."));
    p.emplace("name", typed("string", "A short name for it."));
    p.emplace("cwd", typed("string", "Where it runs; default this session's workspace."));
    p.emplace("port", bounded(1024, 65535, "For a web service: the port it listens on (127.0.0.1 is enough)."));
    p.emplace("watch", typed("boolean", "It keeps watch for a long while (see above). Not with a port."));
    return object_schema(std::move(p), names({"command"}));
}

bj::object id_schema(bool with_lines) {
    bj::object p;
    p.emplace("id", bj::object{{"type", "string"}});
    if (with_lines) p.emplace("lines", bounded(1, kMostLines, "Default 50."));
    return object_schema(std::move(p), names({"id"}));
}

}  // namespace

// The answer is written as the store reads the rows, with no list of them gathered, into a buffer
// of the last answer's size: a long list is written without growing it (each growth copies what
// was written into fresh memory). A service's link is asked for once the store's lock is released
// (the link reads state under locks of its own) and put in where its members end, as `write_job`
// writes it.
Result<std::string> Jobs::list(std::string_view session) {
    std::string out;
    out.reserve(list_size_);
    json::Writer w(out, true);
    bool any = false;
    std::vector<std::pair<std::size_t, std::string>> services;
    w.begin_array();
    TRY(store_->each_job(std::string(session), [&](const store::JobRow& row) {
        any = true;
        w.begin_object();
        store::write_members(w, row);
        if (row.port) services.emplace_back(out.size(), row.id);
        w.end_object();
    }));
    if (!any) return std::string("No jobs.");
    w.end_array();
    // The member as the two-space layout writes it in an object that is an element of the array.
    for (auto& [at, id] : services) {
        std::string member = ",\n    \"link\": ";
        if (auto made = link(session, id)) json::append_string(member, *made);
        else member += "null";
        id = std::move(member);
    }
    insert_pieces(out, services);
    list_size_ = out.size();
    return out;
}

std::vector<mcp::Tool> Jobs::tools(WorkspaceFn workspace_of) {
    const std::weak_ptr<Jobs> self = weak_from_this();
    const auto where = std::make_shared<const WorkspaceFn>(std::move(workspace_of));
    std::vector<mcp::Tool> out;
    out.push_back(tool(self, where, "job_start", kStartDescription, start_schema(), job_start, true));
    out.push_back(tool(self, where, "job_list",
                       "This session's background jobs, newest first: their state (running, exited, stopped, failed), "
                       "exit code, port and link.",
                       object_schema({}, std::nullopt), job_list));
    out.push_back(tool(self, where, "job_log", "The last lines of a background job's output.", id_schema(true), job_log));
    out.push_back(tool(self, where, "job_stop", "Stop a background job (a service is then not started again).",
                       id_schema(false), job_stop));
    return out;
}

}  // namespace orvane::jobs
