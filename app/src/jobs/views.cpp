// Jobs as the admin pages show them, the time of a log's last output, and the clearing of a
// session's ended jobs.
#include "jobs/views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "jobs/jobs.hpp"
#include "store.hpp"

namespace orvane::jobs {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::optional<std::int64_t> output_at(const fs::path& log) {
    struct stat st {};
    if (::stat(log.c_str(), &st) < 0) return std::nullopt;
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bj::object shown(store::Store& store, const store::JobRow& job) {
    bj::object o = store::to_json(job).as_object();
    bj::array notices;
    for (const auto& n : store.job_notices(job.id, kShownNotices).value_or(std::vector<store::JobNotice>{}))
        notices.push_back(store::to_json(n));
    o.emplace("notices", std::move(notices));
    if (auto at = output_at(job.log)) o.emplace("outputAt", *at);
    else o.emplace("outputAt", nullptr);
    return o;
}

std::map<std::string, bj::object, std::less<>> watching(store::Store& store) {
    std::map<std::string, std::vector<store::JobRow>, std::less<>> by_session;
    for (auto& job : store.list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{}))
        if (job.state == "running" && job.watch) by_session[job.session].push_back(std::move(job));

    std::map<std::string, bj::object, std::less<>> out;
    for (auto& [session, jobs] : by_session) {
        std::ranges::stable_sort(jobs, {}, &store::JobRow::started_at);
        bj::array names;
        std::int64_t at = 0;
        for (const auto& job : jobs) {
            names.emplace_back(job.name);
            at = std::max(at, job.started_at);
            if (auto newest = store.job_notices(job.id, 1); newest && !newest->empty())
                at = std::max(at, newest->front().at);
        }
        bj::object w;
        w.emplace("names", std::move(names));
        w.emplace("since", jobs.front().started_at);
        w.emplace("at", at);
        out.emplace(session, std::move(w));
    }
    return out;
}

bj::array jobs_with_chats(store::Store& store, const std::vector<store::JobRow>& jobs,
                          const std::map<std::string, bj::value, std::less<>>& chats) {
    bj::array out;
    out.reserve(jobs.size());
    for (const auto& job : jobs) {
        auto o = shown(store, job);
        if (auto chat = chats.find(job.session); chat != chats.end()) o.emplace("chat", chat->second);
        out.emplace_back(std::move(o));
    }
    return out;
}

Result<std::vector<std::string>> Jobs::clear_ended(std::string_view session) {
    auto cleared = TRY(store_->clear_ended_jobs(session));
    std::vector<std::string> ids;
    ids.reserve(cleared.size());
    for (auto& [id, log] : cleared) {
        std::error_code ignored;
        // A row may name a log anywhere (an old or edited one): only the service's own are removed.
        if (files::strictly_below(log, dir_.dir)) fs::remove(log, ignored);
        // The id came from a stored row: it names the job's files only when it is one plain name.
        if (plain_id(id))
            for (const auto& file : {dir_.exit_file(id), dir_.stop_file(id), dir_.pipe(id)}) fs::remove(file, ignored);
        ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace orvane::jobs
