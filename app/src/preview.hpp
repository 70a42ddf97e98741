#pragma once
// Local web previews: a request a member sends to /preview/{port}/{rest} is made again to that
// port on this machine (loopback only), and the local server's answer streams back with the
// headers that would break or leak through the relay taken out.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "base/error.hpp"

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
answers::Answer plain(unsigned status, std::string text);

// Whether a request header is left out of the relayed request (`name` in any case).
bool dropped_request_header(std::string_view name);
// The answer header as relayed, or none when it is left out: hop-by-hop, framing-policy and
// non-ASCII headers go, and a "location" on one of the port's local origins keeps its path.
std::optional<std::string> relayed_answer_header(std::string_view name, std::string_view value, std::uint16_t port);

// Makes the request to localhost:{port} and answers with the local server's status, headers and
// streamed body; never fails: a bad method is a 400, a port that does not answer a 502.
// `path` holds the query. Waits on the local server are capped.
boost::asio::awaitable<answers::Answer> forward(std::uint16_t port, std::string method, std::string path,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              std::string body);

// One WebSocket message on the member's stream: the kind (1 text, 2 binary, 8 close), the payload
// length as 4 bytes big-endian, then the payload.
std::string frame(unsigned char kind, std::string_view payload);
inline constexpr std::size_t kFrameLimit = 16'777'216;

// The member's side of a preview WebSocket: its stream, and the answers the caller writes there
// (the caller fills in its own records of the answer, such as the request's span).
class SocketStream {
public:
    virtual ~SocketStream() = default;
    // What the member sent, the bytes after its request head first; 0 at the end.
    virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> into) = 0;
    virtual boost::asio::awaitable<Status> write_all(std::string_view bytes) = 0;
    // The end of what goes to the member.
    virtual Status finish() = 0;
    // The error answer that ends a preview that did not open.
    virtual boost::asio::awaitable<Status> refuse(std::uint16_t status, std::string_view message) = 0;
    // The 101 head, with the local server's subprotocol when it chose one (empty: none).
    virtual boost::asio::awaitable<Status> opened(std::string_view protocol) = 0;
};

struct SocketLimits {
    // To open the local WebSocket.
    std::chrono::milliseconds open{20'000};
    // Left to the local server's messages once the member's side has ended.
    std::chrono::milliseconds linger{5'000};
};

// Opens ws://localhost:{port}{path} with the member's cookie, user agent and subprotocol and the
// port's own origin, answers the member, then relays messages both ways as frames until the local
// side ends (or, once the member's side ended, the linger passed). Reports nothing back: set-up
// failures reach the member as error answers, relay failures as close frames.
boost::asio::awaitable<void> socket(std::uint16_t port, std::string path,
                                    std::vector<std::pair<std::string, std::string>> headers, SocketStream& stream,
                                    SocketLimits limits = {});

}  // namespace orvane::preview
