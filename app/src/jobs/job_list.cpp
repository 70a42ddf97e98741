// The job_list tool: the calling session's jobs, newest first.
#include <boost/json/object.hpp>

#include <cstring>

#include "base/json.hpp"
#include "jobs/jobs.hpp"
#include "jobs/tools.hpp"
#include "mcp.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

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

}  // namespace

asio::awaitable<Result<std::string>> job_list(Jobs& jobs, std::string session, bj::object) {
    co_return jobs.list(session);
}

// The answer is written as the store reads the rows, with no list of them gathered, into a buffer
// of the last answer's size: a long list is written without growing it (each growth copies what
// was written into fresh memory). A service's link is asked for once the store's lock is released
// (the link reads state under locks of its own) and put in where its members end, as job_start
// writes a job.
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

namespace tools {

mcp::Tool job_list(std::weak_ptr<Jobs> jobs) {
    mcp::About about{.name = "job_list",
                     .description = "This session's background jobs, newest first: their state (running, exited, "
                                    "stopped, failed), exit code, port and link.",
                     .schema = mcp::object_schema({}, std::nullopt)};
    return mcp::bind(std::move(jobs), std::move(about), &orvane::jobs::job_list);
}

}  // namespace tools

}  // namespace orvane::jobs
