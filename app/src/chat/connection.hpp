#pragma once
// A surface that belongs to a configured connect: a chat surface with a live socket and a
// service identity. The table of running connects (connections.hpp) holds these; each kind of
// connect (chat/slack.hpp) makes its own.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "chat/chat.hpp"

namespace orvane::config {
struct Connect;
}

namespace orvane::chat {

// The waits before a connect that failed (to start, or its socket) is tried again: the first,
// doubled after each failure in a row, at most the longest.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLongestRetry{60};

// The live socket of a configured connect; detail is the message of its last failure.
struct SocketState {
    bool connected = false;
    std::optional<std::string> detail;
    bool operator==(const SocketState&) const = default;
};

class Connection : public ChatSurface {
public:
    virtual SocketState socket() const = 0;
    // None until the surface has read it.
    virtual std::optional<SlackIdentity> identity() const = 0;
    // Reports each later change of the socket state (and a re-read identity); ends when the
    // surface is dropped.
    virtual watch::Receiver<SocketState> changes() const = 0;
    // Reads the identity from the service again; on success `changes` reports a change.
    virtual boost::asio::awaitable<Status> refresh_identity() = 0;
};

// Makes a connect's surface (refusing tokens of the wrong kind).
using ConnectionFactory = std::function<Result<std::shared_ptr<Connection>>(const config::Connect&)>;

}  // namespace orvane::chat
