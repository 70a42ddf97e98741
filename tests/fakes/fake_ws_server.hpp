#pragma once
// A local WebSocket server on 127.0.0.1, on a thread of its own, standing for a web server on a
// port of the station's machine: it can refuse the upgrade with a status, choose a subprotocol,
// hold its reads until the test releases them (so that it sends after its peer closed), send text
// and binary messages, and close with or without a code. It records what it received. Every
// method may be called from the test's thread; one connection at a time is served.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fakes {

class FakeWsServer {
public:
    struct Message {
        bool text = false;
        std::string data;
    };
    struct Opening {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    };

    FakeWsServer();
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::uint16_t port() const;

    // Set before the connection comes: answer the upgrade with this status instead (0: accept).
    void refuse_with(unsigned status);
    // Set before the connection comes: the subprotocol answered (empty: none).
    void choose_protocol(std::string protocol);
    // Set before the connection comes: reads wait until `release_reads`.
    void hold_reads();
    void release_reads();

    void send_text(std::string text);
    void send_binary(std::string bytes);
    // A close frame with this code and no reason, or none: a close frame without a code.
    void close(std::optional<std::uint16_t> code);

    // Messages whose write has ended (the server's WebSocket is free to write again).
    std::size_t sent() const;
    std::size_t openings() const;
    std::optional<Opening> last_opening() const;
    std::vector<Message> messages() const;
    // The code and reason of the close frame the peer sent; none until one came.
    std::optional<std::pair<std::uint16_t, std::string>> close_received() const;
    // The connection ended (closed either way or dropped).
    bool ended() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fakes
