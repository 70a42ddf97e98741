#pragma once
// The application's HTTP door: the agents' MCP endpoint, the notices of background jobs and a
// health answer for the station's local processes, on the MCP listener. Also the plain-text
// answer both doors use and the member-name lookup.
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "handoff.hpp"

namespace orvane::mcp {
class McpEndpoint;
}
namespace orvane::jobs {
class Jobs;
}

namespace orvane::app_door {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Requests to the door are read whole; this bounds what one request may hold in memory.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

// An answer with only a content type (plain text unless told) and the body.
handoff::Response plain(unsigned status, std::string text, std::string_view content_type = kPlainText);

// Routes one request of the door: "/mcp" (any method) to the endpoint, a POST of "/jobs/notify"
// to the jobs service (its bearer token, the body as text), "/health" to {"ok":true}, anything
// else to an empty 404. Only the path counts; a query is ignored. A door without a jobs service
// (a benchmark's) answers "/jobs/notify" as an unknown path.
boost::asio::awaitable<handoff::Response> app_router(const mcp::McpEndpoint& endpoint, jobs::Jobs* jobs,
                                                     handoff::Request& request);

// Opens the door on the listener; it lives as long as the application.
std::shared_ptr<handoff::Door> serve_mcp(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const mcp::McpEndpoint> endpoint,
                                         std::shared_ptr<jobs::Jobs> jobs);

// Members' display names by member key, filled by the admin side. The mutex is held only for
// one lookup or change.
struct MemberNames {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::string> names;
};

// The display name of a member: the table's entry, else "管理员" for "local", else the key.
std::string name_of(const MemberNames& names, std::string_view key);

}  // namespace orvane::app_door
