// The job_log tool: the last lines of one of the calling session's jobs' output.
#include <boost/json/object.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "jobs/jobs.hpp"
#include "jobs/tools.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Lines job_log gives when `lines` is not a usable number, and the most it gives.
constexpr std::size_t kDefaultLines = 50;
constexpr std::size_t kMostLines = 1000;

}  // namespace

asio::awaitable<Result<std::string>> job_log(Jobs& jobs, std::string session, bj::object args) {
    auto job = session_job(jobs.store(), session, args);
    if (!job) co_return fail(std::move(job.error()));
    std::size_t n = kDefaultLines;
    if (auto given = whole(args.if_contains("lines")); given && *given >= 0)
        n = static_cast<std::size_t>(std::clamp<std::int64_t>(*given, 1, kMostLines));
    std::string lines = tail(job->log, n);
    if (lines.empty()) co_return fmt::format("{} has written nothing yet.", Jobs::named(*job));
    co_return lines;
}

namespace tools {

mcp::Tool job_log(std::weak_ptr<Jobs> jobs) {
    bj::object p;
    p.emplace("id", bj::object{{"type", "string"}});
    p.emplace("lines", mcp::bounded(1, kMostLines, "Default 50."));
    mcp::About about{.name = "job_log",
                     .description = "The last lines of a background job's output.",
                     .schema = mcp::object_schema(std::move(p), mcp::names({"id"}))};
    return mcp::bind(std::move(jobs), std::move(about), &orvane::jobs::job_log);
}

}  // namespace tools

}  // namespace orvane::jobs
