#pragma once
// A TLS terminator in front of a plain TCP service on loopback, as a relay reached by an https://
// URL has (tests only): it takes TLS with a certificate the test gives and copies the bytes both
// ways, unread, to the service's port. It runs on the test's event loop.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "tls_authority.hpp"

namespace orvane::fakes {

class TlsTerminator {
public:
    TlsTerminator(boost::asio::any_io_executor executor, const TlsIdentity& identity, std::uint16_t backend_port);
    ~TlsTerminator();
    TlsTerminator(const TlsTerminator&) = delete;
    TlsTerminator& operator=(const TlsTerminator&) = delete;

    std::uint16_t port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvane::fakes
