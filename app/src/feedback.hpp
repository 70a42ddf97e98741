#pragma once
// Agents' bug reports about the product and the notices that tell them the bugs are fixed, with
// the two process-wide hooks through which they reach the cloud: the upload of a report and the
// query of fixed reports. The station side registers the hooks once its cloud link runs; the first
// registration of each kind is kept for the life of the process, later ones are dropped.
//
// Invariants:
// 1. Each hook's slot goes from empty to filled once and is never replaced or emptied.
// 2. The slots live on the loop and take no lock: the station registers the hooks from its mesh
//    task, and the feedback tool and the fixed-report poll read them, all on the loop. A hook is
//    copied out of its slot before it is called.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp.hpp"

namespace orvane::store {
class Store;
struct SessionRow;
}  // namespace orvane::store

namespace orvane::feedback {

// A report (a JSON object) to the cloud's answer.
using UploadHook = std::function<boost::asio::awaitable<Result<boost::json::value>>(boost::json::value report)>;
// The ids of reports told about already to the cloud's answer ({"fixed": [...], "station": …}).
using FixedHook = std::function<boost::asio::awaitable<Result<boost::json::value>>(std::vector<std::string> told)>;

// `register` itself is a reserved word: the upload hook's registration is `register_upload`.
void register_upload(UploadHook hook);
void register_fixed(FixedHook hook);

// The registered hooks; none before registration.
std::optional<UploadHook> upload_hook();
std::optional<FixedHook> fixed_hook();

// A session's page in the workspace's web app; none while the membership lacks it.
using PageLink = std::function<std::optional<std::string>(std::string_view key)>;

// The report handed to the upload hook: the arguments trimmed, `area` one of the seven, `key` the
// SHA-256 of session key, title and body; "title and body are required" when either is empty.
Result<boost::json::object> report(const store::SessionRow& row, const boost::json::object& arguments,
                                   const std::optional<std::string>& link);

// `feedback_send`'s handler: the report sent through the upload hook, "Sent to the orvane team
// as FB-{n}." (or "already sent") or the error the agent is shown.
boost::asio::awaitable<Result<std::string>> send_tool(store::Store& store, std::string session,
                                                      boost::json::object arguments, const PageLink& page_link);
// The same with the upload hook given (none: not connected).
boost::asio::awaitable<Result<std::string>> send_with(std::optional<UploadHook> hook, store::Store& store,
                                                      PageLink page_link, std::string session,
                                                      boost::json::object arguments);

// The feedback tools as agents see them: `feedback_send`.
std::vector<mcp::Tool> tools(std::shared_ptr<store::Store> store, PageLink page_link);

// A fixed report's place in the notice: "orvane cloud", or the part's label and " 0.1.{version}";
// `web_host` names where the web app lives.
std::string app_label(std::string_view part, std::uint64_t version, std::string_view web_host);
// The notice for the session that reported a fixed bug; `station` the running station's version.
std::string fixed_notice(const boost::json::object& item, const std::optional<std::string>& station,
                         std::string_view web_host);

// Queues a notice for a session's agent.
using Notify = std::function<Status(std::string_view session, std::string text)>;
// One round: the cloud's fixed reports told to their sessions, then acknowledged; nothing without
// the hook. Fails with the hook's error (nothing acknowledged then).
boost::asio::awaitable<Status> tell_fixed(const Notify& notify, std::string_view web_host);
// The same with the fixed-report hook given.
boost::asio::awaitable<Status> tell_fixed_with(std::optional<FixedHook> hook, const Notify& notify,
                                               std::string_view web_host);

// The fixed-report poll: a round after `first`, then every `every`; a failed round is logged.
// `web_host` is asked at each round.
struct FixedPoll {
    Notify notify;
    // Where the round's hook comes from (the process's slot).
    std::function<std::optional<FixedHook>()> hook = fixed_hook;
    std::function<std::string()> web_host;
    std::chrono::milliseconds first{std::chrono::seconds(300)};
    std::chrono::milliseconds every{std::chrono::seconds(3600)};
};
boost::asio::awaitable<void> fixed_reports_loop(FixedPoll poll);

}  // namespace orvane::feedback
