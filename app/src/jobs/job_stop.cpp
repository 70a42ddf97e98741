// The job_stop tool: stops one of the calling session's jobs.
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "jobs/jobs.hpp"
#include "jobs/tools.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<Result<std::string>> job_stop(Jobs& jobs, std::string session, bj::object args) {
    auto job = session_job(jobs.store(), session, args);
    if (!job) co_return fail(std::move(job.error()));
    auto stopped = co_await jobs.stop(job->id);
    if (!stopped) co_return fail(std::move(stopped.error()));
    co_return fmt::format("{} is {}.", Jobs::named(*stopped), stopped->state);
}

namespace tools {

mcp::Tool job_stop(std::weak_ptr<Jobs> jobs) {
    bj::object p;
    p.emplace("id", bj::object{{"type", "string"}});
    mcp::About about{.name = "job_stop",
                     .description = "Stop a background job (a service is then not started again).",
                     .schema = mcp::object_schema(std::move(p), mcp::names({"id"}))};
    return mcp::bind(std::move(jobs), std::move(about), &orvane::jobs::job_stop);
}

}  // namespace tools

}  // namespace orvane::jobs
