#include "tls_authority.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "temp_dir.hpp"

namespace orvane::fakes {

namespace {

template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

Key fresh_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

bool is_address(const std::string& name) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// Serials differ between the certificates of one process.
long next_serial() {
    static std::atomic<long> serial{1};
    return serial++;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `subject` over `key`, signed by `signer` (itself when `issuer` is null).
Cert make_certificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                               -1, 0);
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509* signing = issuer ? issuer : cert.get();
    add_extension(cert.get(), signing, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), signing, NID_authority_key_identifier, "keyid:always");
    if (!issuer) {
        add_extension(cert.get(), signing, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signing, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        const std::string san = (is_address(subject) ? "IP:" : "DNS:") + subject;
        add_extension(cert.get(), signing, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signing, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signing, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signing, NID_subject_alt_name, san);
    }
    check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return drain(bio.get());
}

std::string pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return drain(bio.get());
}

}  // namespace

struct TlsAuthority::Impl {
    Key key = fresh_key();
    // Each authority has a name of its own, so that a chain never finds another one as its issuer.
    Cert cert = make_certificate("orvane test authority " + std::to_string(next_serial()), key.get(), nullptr, key.get());
};

TlsAuthority::TlsAuthority() : impl_(std::make_unique<Impl>()) {}
TlsAuthority::~TlsAuthority() = default;

std::string TlsAuthority::certificate() const { return pem(impl_->cert.get()); }

const TlsAuthority& trusted_authority() {
    static const orvane::testing::TempDir dir;
    static const TlsAuthority authority;
    static const bool installed = [] {
        const auto file = dir.path() / "authority.pem";
        std::ofstream(file) << authority.certificate();
        return ::setenv("SSL_CERT_FILE", file.c_str(), 1) == 0;
    }();
    if (!installed) throw std::runtime_error("cannot trust the test authority");
    return authority;
}

TlsIdentity TlsAuthority::issue(const std::string& name) const {
    Key key = fresh_key();
    Cert cert = make_certificate(name, key.get(), impl_->cert.get(), impl_->key.get());
    return {pem(cert.get()), pem(key.get())};
}

}  // namespace orvane::fakes
