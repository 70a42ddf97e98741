#pragma once
// What the cloud does for members' clients, in small: a grant key that signs member credentials
// (compact JWS, Ed25519), its publication as the record's `grant_keys`, and ways to spoil a
// credential one part at a time (tests only).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::fakes {

class CredentialIssuer {
public:
    explicit CredentialIssuer(std::string kid = "k1");

    const std::string& kid() const { return kid_; }
    // The public key in base64url without padding.
    std::string x() const;
    // {"keys":[{"kid":…,"x":…}]}
    boost::json::value grant_keys() const;

    // The credential for `claims` under `header` (by default {"alg":"EdDSA","typ":"orvane-member+jwt","kid":…}).
    std::string issue(const boost::json::object& claims) const;
    std::string issue(const boost::json::object& header, const boost::json::object& claims) const;
    boost::json::object header() const;

    // A member's claims for the workspace and device, expiring at `exp`, with iss "orvane-cloud",
    // sub "u1", email "a@x.test", name "Ann", role "owner", iat 500 and sid "s1".
    static boost::json::object claims(std::string_view ws, std::string_view device, std::uint64_t exp);

    // The credential with its claims part replaced by `claims`, the signature left as it was.
    static std::string with_claims(std::string_view credential, const boost::json::object& claims);
    // The credential with "=" padding on its header part.
    static std::string padded_header(std::string_view credential);
    // A grant key set whose one key is a point of small order (the identity), and a credential
    // "signed" by it (R the identity, S zero) that a verifier without the small-order checks takes.
    static boost::json::value small_order_keys(std::string_view kid);
    static std::string small_order_credential(std::string_view kid, const boost::json::object& claims);

private:
    std::string kid_;
    std::array<unsigned char, 32> public_key_{};
    std::array<unsigned char, 64> secret_key_{};
};

}  // namespace orvane::fakes
