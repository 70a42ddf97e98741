#pragma once
// Jobs as the admin pages show them: a job with its newest notices and the time of its last
// output, the sessions that keep a watch running, and a list of jobs with their chats.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <vector>

namespace orvane::store {
class Store;
struct JobRow;
}  // namespace orvane::store

namespace orvane::jobs {

// Notices a job is shown with, newest first.
inline constexpr std::int64_t kShownNotices = 20;

// The job's row (without its token), then "notices" (its newest kShownNotices, newest first; none
// when the store fails) and "outputAt" (`output_at` of its log, or null). Reads the log's metadata.
boost::json::object shown(store::Store& store, const store::JobRow& job);

// Every session with a running watch: {"names": the watches' names, oldest start first, "since":
// the oldest start, "at": the latest start or newest notice of any of them}. A store failure
// counts as no jobs, one of a notice as no notice.
std::map<std::string, boost::json::object, std::less<>> watching(store::Store& store);

// Each job as `shown`, with "chat" (a copy of the table's value) when `chats` has its session.
boost::json::array jobs_with_chats(store::Store& store, const std::vector<store::JobRow>& jobs,
                                   const std::map<std::string, boost::json::value, std::less<>>& chats);

}  // namespace orvane::jobs
