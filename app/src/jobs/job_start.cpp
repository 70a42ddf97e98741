// The job_start tool: a background job for the calling session, started in its workspace.
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "jobs/jobs.hpp"
#include "jobs/tools.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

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

}  // namespace

asio::awaitable<Result<std::string>> job_start(Jobs& jobs, std::string session, bj::object args,
                                               const WorkspaceFn& workspace_of) {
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
    auto row = jobs.start_id(session, string_arg(args, "name"), string_arg(args, "command"), dir, port, watched,
                             std::nullopt);
    if (!row) co_return fail(std::move(row.error()));
    co_return pretty_job(jobs, *row);
}

namespace tools {

namespace {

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

bj::object start_schema() {
    bj::object p;
    p.emplace("command", mcp::typed("string", "The shell command (run by sh -c)."));
    p.emplace("name", mcp::typed("string", "A short name for it."));
    p.emplace("cwd", mcp::typed("string", "Where it runs; default this session's workspace."));
    p.emplace("port", mcp::bounded(1024, 65535, "For a web service: the port it listens on (127.0.0.1 is enough)."));
    p.emplace("watch", mcp::typed("boolean", "It keeps watch for a long while (see above). Not with a port."));
    return mcp::object_schema(std::move(p), mcp::names({"command"}));
}

}  // namespace

mcp::Tool job_start(std::weak_ptr<Jobs> jobs, WorkspaceFn workspace_of) {
    mcp::About about{.name = "job_start", .description = kStartDescription, .schema = start_schema(), .outward = true};
    return mcp::bind(std::move(jobs), std::move(about), &orvane::jobs::job_start, std::move(workspace_of));
}

}  // namespace tools

}  // namespace orvane::jobs
