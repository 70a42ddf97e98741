#include "credential_issuer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace orvane::fakes {

namespace bj = boost::json;

namespace {

std::string part(const bj::object& o) { return base64::encode_url(json::write(o)); }

std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bj::value keys_of(std::string_view kid, std::string_view x) {
    bj::array keys;
    keys.push_back(bj::object{{"kid", kid}, {"x", x}});
    return bj::object{{"keys", std::move(keys)}};
}

}  // namespace

CredentialIssuer::CredentialIssuer(std::string kid) : kid_(std::move(kid)) {
    if (::sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    ::crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

std::string CredentialIssuer::x() const { return base64::encode_url(bytes(public_key_.data(), public_key_.size())); }

bj::value CredentialIssuer::grant_keys() const { return keys_of(kid_, x()); }

bj::object CredentialIssuer::header() const {
    return bj::object{{"alg", "EdDSA"}, {"typ", "orvane-member+jwt"}, {"kid", kid_}};
}

std::string CredentialIssuer::issue(const bj::object& claims) const { return issue(header(), claims); }

std::string CredentialIssuer::issue(const bj::object& header, const bj::object& claims) const {
    const std::string input = part(header) + "." + part(claims);
    std::array<unsigned char, 64> sig{};
    ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                           secret_key_.data());
    return input + "." + base64::encode_url(bytes(sig.data(), sig.size()));
}

bj::object CredentialIssuer::claims(std::string_view ws, std::string_view device, std::uint64_t exp) {
    return bj::object{{"iss", "orvane-cloud"}, {"ws", ws},     {"device", device}, {"exp", exp}, {"sub", "u1"},
                      {"email", "a@x.test"},   {"name", "Ann"}, {"role", "owner"},  {"iat", 500}, {"sid", "s1"}};
}

std::string CredentialIssuer::with_claims(std::string_view credential, const bj::object& claims) {
    const auto first = credential.find('.');
    const auto second = credential.find('.', first + 1);
    return std::string(credential.substr(0, first)) + "." + part(claims) + std::string(credential.substr(second));
}

std::string CredentialIssuer::padded_header(std::string_view credential) {
    const auto first = credential.find('.');
    std::string header(credential.substr(0, first));
    while (header.size() % 4 != 0) header.push_back('=');
    if (header.back() != '=') header += "====";
    return header + std::string(credential.substr(first));
}

bj::value CredentialIssuer::small_order_keys(std::string_view kid) {
    std::array<unsigned char, 32> identity{};
    identity[0] = 1;
    return keys_of(kid, base64::encode_url(bytes(identity.data(), identity.size())));
}

std::string CredentialIssuer::small_order_credential(std::string_view kid, const bj::object& claims) {
    const bj::object header{{"alg", "EdDSA"}, {"typ", "orvane-member+jwt"}, {"kid", kid}};
    // [S]B = R + [k]A holds for S = 0 with R and A the identity, whatever the message.
    std::array<unsigned char, 64> sig{};
    sig[0] = 1;
    return part(header) + "." + part(claims) + "." + base64::encode_url(bytes(sig.data(), sig.size()));
}

}  // namespace orvane::fakes
