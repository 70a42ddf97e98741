#pragma once
// The Socket Mode side of the loopback Slack: a WebSocket server on a thread of its own that
// the fake's "apps.connections.open" hands out. Every connection is greeted with "hello"
// unless the fake is silent; the test pushes envelopes, "disconnect", a close or a drop to the
// newest connection, and reads back the text frames (acknowledgements) and pings it received.
// Plain (ws) unless told to speak TLS (wss). Every method may be called from the test's thread.
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tls_authority.hpp"

namespace orvane::fakes {

class FakeSlackSocket {
public:
    FakeSlackSocket();
    ~FakeSlackSocket();
    FakeSlackSocket(const FakeSlackSocket&) = delete;
    FakeSlackSocket& operator=(const FakeSlackSocket&) = delete;

    // "ws://127.0.0.1:<port>/link", or "wss://<host>:<port>/link" once TLS is on.
    std::string url() const;
    // Connections accepted from now on speak TLS with this certificate and key; the address
    // names the server `host` (which must reach 127.0.0.1).
    void tls(const TlsIdentity& identity, std::string host = "127.0.0.1");
    // Connections opened from now on send nothing and read nothing (no pong either).
    void silent(bool on);

    // WebSocket handshakes completed so far.
    std::size_t opened() const;
    // The newest connection is open (not closed or dropped by either side).
    bool open() const;

    // One text frame to the newest connection.
    void send(std::string frame);
    // {"type":"events_api","envelope_id":<id>,"payload":{"event":<event>}}; `id` is JSON.
    void envelope(const std::string& id_json, const boost::json::object& event);
    // {"type":"disconnect","reason":<reason>}.
    void disconnect(const std::string& reason);
    // A close frame to the newest connection.
    void close();
    // Ends the newest connection's TCP stream without a close frame.
    void drop();

    // The text frames received, in order, over all connections.
    std::vector<std::string> frames() const;
    // When each of those arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // The server name each TLS handshake that succeeded asked for ("" when it sent none).
    std::vector<std::string> server_names() const;
    // For each handshake completed, a moment before the client could have seen it complete.
    std::vector<std::chrono::steady_clock::time_point> opened_at() const;
    // When each ping arrived, over all connections.
    std::vector<std::chrono::steady_clock::time_point> pings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fakes
