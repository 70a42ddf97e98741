#pragma once
// The application's HTTP door: the agents' MCP endpoint, the notices of background jobs and a
// health answer for the station's local processes, on the MCP listener. Also the plain-text
// answer both doors use and the member-name lookup.
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "handoff.hpp"

namespace orvane::mcp {
class McpEndpoint;
}
namespace orvane::jobs {
class Jobs;
}

namespace orvane::app_door {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Requests to the door are read whole; this bounds what one MCP request may hold in memory.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
// A job's notice is cut to 4,000 characters, at most 16,000 bytes: more is never kept.
inline constexpr std::uint64_t kNoticeBodyLimit = 64 * 1024;
// Every other path takes no body worth reading.
inline constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;
// The door holds at most this many connections, and no more than 1/kDescriptorShare of the
// descriptors the process may open.
inline constexpr std::size_t kMaxConnections = 1'024;
inline constexpr std::size_t kDescriptorShare = 16;

// An answer with only a content type (plain text unless told) and the body.
handoff::Response plain(unsigned status, std::string text, std::string_view content_type = kPlainText);

// Routes one request of the door: "/mcp" (any method) to the endpoint, a POST of "/jobs/notify"
// to the jobs service (its bearer token, the body as text), "/health" to {"ok":true}, anything
// else to an empty 404. Only the path counts; a query is ignored. A door without a jobs service
// (a benchmark's) answers "/jobs/notify" as an unknown path.
boost::asio::awaitable<handoff::Response> app_router(const mcp::McpEndpoint& endpoint, jobs::Jobs* jobs,
                                                     handoff::Request& request);

// What the door makes of a request's head before its body is read: "/mcp" refused as the endpoint
// would (405, or 401 without a session's token) else up to kBodyLimit; a job's notice refused as
// the jobs service would (400 with its reason) else up to kNoticeBodyLimit; anything else up to
// kSmallBodyLimit.
handoff::Screened app_screen(const mcp::McpEndpoint& endpoint, const jobs::Jobs* jobs, const handoff::Request& head);

// Opens the door on the listener; it lives as long as the application.
std::shared_ptr<handoff::Door> serve_mcp(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const mcp::McpEndpoint> endpoint,
                                         std::shared_ptr<jobs::Jobs> jobs);

}  // namespace orvane::app_door
