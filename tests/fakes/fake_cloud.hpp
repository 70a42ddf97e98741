#pragma once
// The loopback orvane cloud (tests only): one origin on the loopback HTTP server that serves the
// presence socket at /v1/stations/connect and takes the signed POSTs (notices, traces, feedback,
// fixed reports). It checks every signature as the cloud does: the station's key from its id, the
// station headers in their order, the signed time stamp and the digest of the exact body bytes;
// each failed check is kept in `faults` (and the request refused with 401).
//
// The socket: the test chooses whether upgrades are refused (with a status) or accepted, whether
// the fake answers "ping" with "pong", and pushes texts, a close with a code or a drop to the newest
// socket; it reads back the texts and close frames the station sent. Plain (http) unless told to
// speak TLS (https, wss). Every method may be called from the test's thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http.hpp"
#include "tls_authority.hpp"

namespace orvane::fakes {

class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // The origin a station's record names and signs: "http://127.0.0.1:<port>", or
    // "https://<host>:<port>" once TLS is on.
    std::string origin() const;
    // From now on the cloud is reached through TLS with this certificate; `host` must reach
    // 127.0.0.1 and be named by the certificate.
    void tls(const TlsIdentity& identity, std::string host = "127.0.0.1");
    // The station whose signatures are checked (its id, 64 hexadecimal digits); without it the
    // id in the request's own header is taken.
    void expect_station(std::string id);

    // Upgrades from now on are refused with this status (404: removed; 0: accepted again).
    void refuse(unsigned status);
    // Whether the fake answers each "ping" with "pong" (on at first).
    void answer_pings(bool on);
    // One text frame to the newest socket (the one `opened` counted last: a socket the station
    // already sees open may not be counted yet).
    void send(std::string text);
    // A close frame with this code to the newest socket.
    void close(std::uint16_t code);
    // Ends the newest socket's TCP stream without a close frame.
    void drop();

    // Sockets accepted so far.
    std::size_t opened() const;
    // The newest socket is open (not closed or dropped by either side).
    bool open() const;
    // Every upgrade request, accepted or refused, in order.
    std::vector<Request> upgrades() const;
    // The text frames the station sent, over all sockets.
    std::vector<std::string> frames() const;
    // The codes of the close frames the station began with (0 for one without a code); its answers
    // to the fake's own closes are not counted.
    std::vector<std::uint16_t> closes() const;
    // When each upgrade arrived.
    std::vector<std::chrono::steady_clock::time_point> upgrade_times() const;

    // How POSTs to `path` are answered from now on (200 "{}" until told otherwise). The release
    // feeds "/releases/station.json" and "/releases/station-beta.json" and the install script
    // "/install.sh" are unsigned GETs answered the same way, 404 until told.
    void answer(std::string path, unsigned status, std::string body = "{}",
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The requests to `path` received so far (the POSTs, and the GETs of a release feed), in
    // order (checked or not).
    std::vector<Request> posts(std::string_view path) const;

    // Every failed check so far, in words; empty while all held.
    std::vector<std::string> faults() const;

    // The station headers each signed request carries, in order (the upgrade's eight, or a POST's
    // content-type and three or six); "" for an unknown path.
    static std::vector<std::string> header_order(std::string_view path);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::unique_ptr<FakeHttp> http_;
};

}  // namespace orvane::fakes
