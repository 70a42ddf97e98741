#pragma once
// Local web previews: a request a member sends to /preview/{port}/{rest} is made again to that
// port on this machine (loopback only), and the local server's answer streams back with the
// headers that would break or leak through the relay taken out.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/answers.hpp"

namespace orvane::preview {

struct Target {
    std::uint16_t port = 0;
    // Begins with "/".
    std::string path;
    bool operator==(const Target&) const = default;
};

// The target of a path below the admin prefix: "/preview/", a port of 1 to 5 ASCII digits
// from 1 to 65535, then the path ("/" when none follows).
std::optional<Target> preview_target(std::string_view path);

// An answer with a plain-text body.
admin::Answer plain(unsigned status, std::string text);

// Whether a request header is left out of the relayed request (`name` in any case).
bool dropped_request_header(std::string_view name);
// The answer header as relayed, or none when it is left out: hop-by-hop, framing-policy and
// non-ASCII headers go, and a "location" on one of the port's local origins keeps its path.
std::optional<std::string> relayed_answer_header(std::string_view name, std::string_view value, std::uint16_t port);

// Makes the request to localhost:{port} and answers with the local server's status, headers and
// streamed body; never fails: a bad method is a 400, a port that does not answer a 502.
// `path` holds the query. Waits on the local server are capped.
boost::asio::awaitable<admin::Answer> forward(std::uint16_t port, std::string method, std::string path,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              std::string body);

}  // namespace orvane::preview
