#include "tls.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>

#include "base/random.hpp"

namespace orvane::mesh::detail {

namespace {

// The SSL's ex data: the id a dialler expects (EndpointId*, owned by the SSL), and the words of our
// own refusal (a static text).
int expected_index() {
    static const int index = ::SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<EndpointId*>(ptr);
        });
    return index;
}
int refusal_index() {
    static const int index = ::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
// Set (to any non-null value) once an acceptor has read the whole ClientHello.
int hello_index() {
    static const int index = ::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int note_hello(SSL* ssl, int*, void*) {
    static char seen = 1;
    ::SSL_set_ex_data(ssl, hello_index(), &seen);
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::string openssl_error(unsigned long e) {
    if (e == 0) return "unknown TLS error";
    const char* reason = ::ERR_reason_error_string(e);
    if (reason) return reason;
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string last_error() {
    unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    return openssl_error(e);
}

int refuse(X509_STORE_CTX* store, SSL* ssl, const char* why) {
    if (ssl) ::SSL_set_ex_data(ssl, refusal_index(), const_cast<char*>(why));
    ::X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Replaces the chain check: the peer's one certificate must carry an Ed25519 key, and a dialler's
// peer must be the id it dialled. Whether the peer holds the key, TLS checks itself.
int verify_peer(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = ::X509_STORE_CTX_get0_cert(store);
    if (!leaf) return refuse(store, ssl, "the peer sent no certificate");
    STACK_OF(X509)* chain = ::X509_STORE_CTX_get0_untrusted(store);
    if (chain && sk_X509_num(chain) > 1) return refuse(store, ssl, "the peer sent a chain of certificates");
    EVP_PKEY* key = ::X509_get0_pubkey(leaf);
    if (!key || ::EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        return refuse(store, ssl, "the peer's certificate does not carry an Ed25519 key");
    EndpointId raw{};
    std::size_t len = raw.size();
    if (::EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size())
        return refuse(store, ssl, "the peer's key cannot be read");
    if (ssl) {
        auto* expected = static_cast<EndpointId*>(::SSL_get_ex_data(ssl, expected_index()));
        if (expected && *expected != raw) return refuse(store, ssl, "the peer is not the endpoint dialled");
    }
    return 1;
}

// The acceptor's ALPN choice, by its own order; a client offering none of them gets alert 120.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
    const auto* ours = static_cast<const std::string*>(arg);
    unsigned char* chosen = nullptr;
    unsigned char chosen_len = 0;
    int rc = ::SSL_select_next_proto(&chosen, &chosen_len, reinterpret_cast<const unsigned char*>(ours->data()),
                                     static_cast<unsigned>(ours->size()), in, inlen);
    if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    *outlen = chosen_len;
    return SSL_TLSEXT_ERR_OK;
}

Result<std::string> alpn_wire(const std::vector<std::string>& alpns) {
    std::string wire;
    for (const auto& a : alpns) {
        if (a.empty() || a.size() > 255) return fail("an ALPN must be 1 to 255 bytes");
        wire += static_cast<char>(a.size());
        wire += a;
    }
    return wire;
}

// A self-signed certificate of the key; its validity is not looked at, the key is what counts.
Result<X509*> self_signed(EVP_PKEY* key, const EndpointId& id) {
    X509* x = ::X509_new();
    if (!x) return fail("cannot make a certificate");
    auto done = [&](bool ok) -> Result<X509*> {
        if (ok) return x;
        ::X509_free(x);
        return fail("cannot make a certificate: " + last_error());
    };
    unsigned char serial_bytes[8];
    if (!random::bytes(serial_bytes, sizeof serial_bytes)) return done(false);
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = ::BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    bool ok = serial && ::BN_to_ASN1_INTEGER(serial, ::X509_get_serialNumber(x));
    ::BN_free(serial);
    ok = ok && ::X509_set_version(x, X509_VERSION_3) && ::X509_gmtime_adj(::X509_getm_notBefore(x), -3600) &&
         ::X509_time_adj_ex(::X509_getm_notAfter(x), 36500, 0, nullptr) && ::X509_set_pubkey(x, key);
    if (!ok) return done(false);
    X509_NAME* name = ::X509_get_subject_name(x);
    std::string cn = to_text(id);
    ok = ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                      -1, -1, 0) &&
         ::X509_set_issuer_name(x, name) && ::X509_sign(x, key, nullptr) > 0;
    return done(ok);
}

// A socket BIO whose writes never raise SIGPIPE: a peer that went away must not end the process
// hosting the endpoint (OpenSSL's own socket BIO writes without MSG_NOSIGNAL).
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(::BIO_get_data(b))); }

int socket_write(BIO* b, const char* in, int n) {
    ::BIO_clear_retry_flags(b);
    ssize_t r = ::send(fd_of(b), in, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ::BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int socket_read(BIO* b, char* out, int n) {
    ::BIO_clear_retry_flags(b);
    ssize_t r = ::recv(fd_of(b), out, static_cast<std::size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ::BIO_set_retry_read(b);
    if (r == 0) ::BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(r);
}

long socket_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return ::BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
        return 0;
    }
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mesh socket");
        if (!m) return m;
        ::BIO_meth_set_write(m, socket_write);
        ::BIO_meth_set_read(m, socket_read);
        ::BIO_meth_set_ctrl(m, socket_ctrl);
        return m;
    }();
    return method;
}

Status attach_fd(SSL* ssl, int fd) {
    BIO_METHOD* method = socket_method();
    BIO* bio = method ? ::BIO_new(method) : nullptr;
    if (!bio) return fail("cannot start TLS: " + last_error());
    ::BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    ::BIO_set_init(bio, 1);
    ::SSL_set_bio(ssl, bio, bio);
    return {};
}

void common_modes(SSL_CTX* ctx) {
    // Record buffers are released while a connection is idle: most of an idle connection's memory.
    ::SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Result<Ssl> attach(SSL_CTX* ctx, int fd, ssl_st* outer) {
    Ssl ssl(::SSL_new(ctx));
    if (!ssl) return fail("cannot start TLS: " + last_error());
    if (outer) {
        // Through the relay's TLS: our records ride inside its records.
        BIO* bio = ::BIO_new(::BIO_f_ssl());
        if (!bio) return fail("cannot start TLS: " + last_error());
        BIO_set_ssl(bio, outer, BIO_NOCLOSE);
        ::SSL_set_bio(ssl.get(), bio, bio);
    } else if (auto s = attach_fd(ssl.get(), fd); !s) {
        return fail(std::move(s.error()));
    }
    return ssl;
}

IoResult outcome(SSL* ssl, int rc, std::size_t n) {
    if (rc > 0) return {Io::done, n, {}};
    int saved_errno = errno;
    switch (::SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
        return {Io::want_read, 0, {}};
    case SSL_ERROR_WANT_WRITE:
        return {Io::want_write, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {Io::eof, 0, {}};
    case SSL_ERROR_SYSCALL:
        if (::ERR_peek_error() == 0) {
            ::ERR_clear_error();
            if (saved_errno == 0) return {Io::eof, 0, {}};
            return {Io::failed, 0, std::strerror(saved_errno)};
        }
        return {Io::failed, 0, last_error()};
    default: {
        unsigned long e = ::ERR_peek_error();
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ::ERR_clear_error();
            return {Io::eof, 0, {}};
        }
        return {Io::failed, 0, last_error()};
    }
    }
}

bool is_ip(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void SslFree::operator()(ssl_st* ssl) const { ::SSL_free(ssl); }

Result<std::shared_ptr<PeerTls>> PeerTls::make(const SecretSeed& seed, const std::vector<std::string>& alpns) {
    auto wire = alpn_wire(alpns);
    if (!wire) return fail(std::move(wire.error()));
    std::shared_ptr<PeerTls> tls(new PeerTls());
    tls->alpn_wire_ = std::move(*wire);
    SSL_CTX* ctx = ::SSL_CTX_new(::TLS_method());
    if (!ctx) return fail("cannot make a TLS context: " + last_error());
    tls->ctx_ = ctx;
    EVP_PKEY* key = ::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) return fail("cannot load the endpoint key: " + last_error());
    auto cert = self_signed(key, public_key_of(seed));
    if (!cert) {
        ::EVP_PKEY_free(key);
        return fail(std::move(cert.error()));
    }
    bool ok = ::SSL_CTX_use_certificate(ctx, *cert) == 1 && ::SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              ::SSL_CTX_check_private_key(ctx) == 1;
    ::X509_free(*cert);
    ::EVP_PKEY_free(key);
    if (!ok) return fail("cannot use the endpoint key: " + last_error());
    ok = ::SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         ::SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         ::SSL_CTX_set1_sigalgs_list(ctx, "ed25519") == 1 && ::SSL_CTX_set1_client_sigalgs_list(ctx, "ed25519") == 1;
    if (!ok) return fail("cannot set up TLS: " + last_error());
    common_modes(ctx);
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    ::SSL_CTX_clear_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_num_tickets(ctx, 0);
    // A read takes what the socket has, not one record's header and then its body: half the
    // system calls. The connection reads until TLS wants more from the socket, so nothing read
    // ahead is left waiting.
    ::SSL_CTX_set_read_ahead(ctx, 1);
    ::SSL_CTX_set_cert_verify_callback(ctx, verify_peer, nullptr);
    ::SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &tls->alpn_wire_);
    ::SSL_CTX_set_client_hello_cb(ctx, note_hello, nullptr);
    return tls;
}

PeerTls::~PeerTls() { ::SSL_CTX_free(ctx_); }

Result<Ssl> PeerTls::server(int fd, ssl_st* outer) const {
    auto ssl = attach(ctx_, fd, outer);
    if (!ssl) return ssl;
    ::SSL_set_verify(ssl->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ::SSL_set_accept_state(ssl->get());
    return ssl;
}

Result<Ssl> PeerTls::client(int fd, ssl_st* outer, const EndpointId& expected, std::string_view alpn) const {
    auto wire = alpn_wire({std::string(alpn)});
    if (!wire) return fail(std::move(wire.error()));
    auto ssl = attach(ctx_, fd, outer);
    if (!ssl) return ssl;
    ::SSL_set_verify(ssl->get(), SSL_VERIFY_PEER, nullptr);
    ::SSL_set_ex_data(ssl->get(), expected_index(), new EndpointId(expected));
    // Unlike most OpenSSL calls, 0 is success here.
    if (::SSL_set_alpn_protos(ssl->get(), reinterpret_cast<const unsigned char*>(wire->data()),
                              static_cast<unsigned>(wire->size())) != 0)
        return fail("cannot offer the ALPN: " + last_error());
    ::SSL_set_connect_state(ssl->get());
    return ssl;
}

Result<Ssl> relay_client(int fd, const std::string& host) {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = ::SSL_CTX_new(::TLS_client_method());
        if (!c) return c;
        ::SSL_CTX_set_default_verify_paths(c);
        ::SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        ::SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        common_modes(c);
        return c;
    }();
    if (!ctx) return fail("cannot make a TLS context for relays");
    Ssl ssl(::SSL_new(ctx));
    if (!ssl) return fail("cannot start TLS: " + last_error());
    if (auto s = attach_fd(ssl.get(), fd); !s) return fail(std::move(s.error()));
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl.get());
    if (is_ip(host)) {
        if (::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("cannot check the relay's address");
    } else {
        // TLS carries host names only as the server name: an address is never sent there.
        if (::SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || ::SSL_set1_host(ssl.get(), host.c_str()) != 1)
            return fail("cannot check the relay's name: " + last_error());
    }
    ::SSL_set_connect_state(ssl.get());
    return ssl;
}

IoResult handshake(ssl_st* ssl) {
    ::ERR_clear_error();
    errno = 0;
    return outcome(ssl, ::SSL_do_handshake(ssl), 0);
}

IoResult read(ssl_st* ssl, char* into, std::size_t size) {
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int rc = ::SSL_read_ex(ssl, into, size, &n);
    return outcome(ssl, rc, n);
}

IoResult peek(ssl_st* ssl, char* into, std::size_t size) {
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int rc = ::SSL_peek_ex(ssl, into, size, &n);
    return outcome(ssl, rc, n);
}

IoResult write(ssl_st* ssl, const char* data, std::size_t size) {
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int rc = ::SSL_write_ex(ssl, data, size, &n);
    return outcome(ssl, rc, n);
}

void send_close(ssl_st* ssl) {
    ::ERR_clear_error();
    if (!(::SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) ::SSL_shutdown(ssl);
    ::ERR_clear_error();
}

std::optional<EndpointId> peer_key(ssl_st* ssl) {
    X509* cert = ::SSL_get0_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    EVP_PKEY* key = ::X509_get0_pubkey(cert);
    if (!key || ::EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    EndpointId raw{};
    std::size_t len = raw.size();
    if (::EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) return std::nullopt;
    return raw;
}

bool hello_received(ssl_st* ssl) { return ::SSL_get_ex_data(ssl, hello_index()) != nullptr; }

std::string selected_alpn(ssl_st* ssl) {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    ::SSL_get0_alpn_selected(ssl, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string handshake_error(ssl_st* ssl, const IoResult& result) {
    if (const auto* why = static_cast<const char*>(::SSL_get_ex_data(ssl, refusal_index()))) return why;
    if (result.io == Io::eof) return "the peer closed the connection during the handshake";
    return "TLS handshake failed: " + result.error;
}

}  // namespace orvane::mesh::detail
