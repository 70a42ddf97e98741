#pragma once
// TLS for the mesh, driven by hand on non-blocking sockets (no OpenSSL header here).
//
// Between endpoints: TLS 1.3 only, Ed25519 signatures only, each side presenting one self-made
// certificate of its endpoint key; the key is the peer's endpoint id (TLS's CertificateVerify
// proves the peer holds it) and a dialler accepts only the id it dialled. The acceptor picks an
// ALPN from its own list and refuses a mismatch inside the handshake. No sessions are resumed.
//
// To an https relay: the system's trust store and the relay's host name, any TLS version from 1.2.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "endpoint_id.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace orvane::mesh::detail {

struct SslFree {
    void operator()(ssl_st* ssl) const;
};
using Ssl = std::unique_ptr<ssl_st, SslFree>;

// How one non-blocking TLS operation went.
enum class Io { done, want_read, want_write, eof, failed };
struct IoResult {
    Io io = Io::failed;
    std::size_t n = 0;   // bytes read or written when done
    std::string error;   // when failed
};

// An endpoint's TLS identity and accepted ALPNs: one context for both roles.
class PeerTls {
public:
    static Result<std::shared_ptr<PeerTls>> make(const SecretSeed& seed, const std::vector<std::string>& alpns);
    ~PeerTls();
    PeerTls(const PeerTls&) = delete;
    PeerTls& operator=(const PeerTls&) = delete;

    // A TLS session on the socket `fd`, or on the relay TLS session `outer` when there is one.
    Result<Ssl> server(int fd, ssl_st* outer) const;
    Result<Ssl> client(int fd, ssl_st* outer, const EndpointId& expected, std::string_view alpn) const;

private:
    PeerTls() = default;
    ssl_ctx_st* ctx_ = nullptr;
    std::string alpn_wire_;
};

// A TLS client session to an https relay on `fd`, checking the certificate against `host`.
Result<Ssl> relay_client(int fd, const std::string& host);

IoResult handshake(ssl_st* ssl);
IoResult read(ssl_st* ssl, char* into, std::size_t size);
// Looks at the next bytes without taking them.
IoResult peek(ssl_st* ssl, char* into, std::size_t size);
// Writes what it can (partial writes allowed); retry with the same bytes on want_*.
IoResult write(ssl_st* ssl, const char* data, std::size_t size);
// Sends the close alert once, without waiting for anything.
void send_close(ssl_st* ssl);

// Whether an acceptor's session has read the peer's whole ClientHello.
bool hello_received(ssl_st* ssl);
// After the handshake: the peer's key, the negotiated ALPN (empty when none).
std::optional<EndpointId> peer_key(ssl_st* ssl);
std::string selected_alpn(ssl_st* ssl);
// The reason a handshake failed: our own check's words when it refused the peer, else the TLS
// error.
std::string handshake_error(ssl_st* ssl, const IoResult& result);

}  // namespace orvane::mesh::detail
