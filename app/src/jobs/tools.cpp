// The job tools agents see, in the order they see them: start a job, list the session's jobs,
// read a job's log, stop one. To add one: write jobs/<name>.cpp with its description, input
// schema and operation together, defining the operation (declared in jobs/tools.hpp) and
// `mcp::Tool tools::<name>(...)`, which binds it with `mcp::bind` (jobs/job_stop.cpp is a short
// example), and add its row to the table below.
#include "jobs/tools.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace bj = boost::json;

namespace tools {

mcp::Tool job_start(std::weak_ptr<Jobs> jobs, WorkspaceFn workspace_of);
mcp::Tool job_list(std::weak_ptr<Jobs> jobs);
mcp::Tool job_log(std::weak_ptr<Jobs> jobs);
mcp::Tool job_stop(std::weak_ptr<Jobs> jobs);

}  // namespace tools

std::vector<mcp::Tool> Jobs::tools(WorkspaceFn workspace_of) {
    const std::weak_ptr<Jobs> self = weak_from_this();
    return {
        jobs::tools::job_start(self, std::move(workspace_of)),
        jobs::tools::job_list(self),
        jobs::tools::job_log(self),
        jobs::tools::job_stop(self),
    };
}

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

Result<store::JobRow> session_job(store::Store& store, std::string_view session, const bj::object& args) {
    const std::string id(text::trim(string_arg(args, "id")));
    auto row = TRY(store.get_job(id));
    if (!row) return fail(fmt::format("no job {}: job_list names this session's", text::echo(id)));
    if (row->session != session) return fail(fmt::format("job {} is another session's", id));
    return std::move(*row);
}

}  // namespace orvane::jobs
