#pragma once
// A certificate authority made in memory for loopback TLS servers in tests: its own certificate
// (for a client to trust) and server certificates it signs for a name. An IP address becomes an
// IP address name in the certificate, anything else a DNS name.
#include <memory>
#include <string>

namespace orvane::fakes {

// A server's certificate and private key, both PEM.
struct TlsIdentity {
    std::string certificate;
    std::string key;
};

class TlsAuthority {
public:
    // A fresh key and a self-signed certificate, valid from a day ago for a day.
    TlsAuthority();
    ~TlsAuthority();
    TlsAuthority(const TlsAuthority&) = delete;
    TlsAuthority& operator=(const TlsAuthority&) = delete;

    // The authority's own certificate, PEM.
    std::string certificate() const;
    // A server certificate for `name` with a fresh key, signed by this authority.
    TlsIdentity issue(const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The authority this test process trusts: its certificate is put in a file that SSL_CERT_FILE
// names, so OpenSSL's default trust store (which a TLS client reads when it first connects) holds
// it. A test asks for it before its first TLS connection.
const TlsAuthority& trusted_authority();

}  // namespace orvane::fakes
