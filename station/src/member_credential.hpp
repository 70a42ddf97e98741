#pragma once
// Members' credentials: the signed token a member's client presents on an admin connection, checked
// offline against the workspace's grant keys and revocations of the membership record. The token
// is a compact JWS (three base64url parts) signed with Ed25519 by one grant key; it names the
// workspace, the one device it was issued for and the member, and it expires.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cloud.hpp"

namespace orvane::station {

// Who an admin connection acts as: the claims of its accepted credential.
struct Member {
    std::string sub;
    std::string email;
    std::string name;
    std::string role;
    std::string ws;
    std::string device;  // the device id the check was given
    std::string sid;
    std::uint64_t exp = 0;  // seconds since the epoch
    std::uint64_t iat = 0;  // 0 when the credential carries none
};

// The fixed refusals; decoding and JSON failures carry their reader's own message.
namespace credential_error {
inline constexpr std::string_view malformed = "malformed credential";
inline constexpr std::string_view not_member = "not a member's credential";
inline constexpr std::string_view unknown_key = "unknown credential key";
inline constexpr std::string_view bad_key = "bad credential key";
inline constexpr std::string_view bad_signature = "credential signature invalid";
inline constexpr std::string_view issuer = "credential not issued by orvane cloud";
inline constexpr std::string_view workspace = "credential is for another workspace";
inline constexpr std::string_view device = "credential is for another device";
inline constexpr std::string_view expired = "credential expired";
inline constexpr std::string_view revoked = "credential revoked";
}  // namespace credential_error

// base64url (RFC 4648 section 5) without padding, read strictly: a "=", a character outside the
// alphabet, a length no encoding has, or non-zero bits after the last byte fail with a message
// that says which.
Result<std::string> decode_base64url_strict(std::string_view text);

// Checks `credential` for the workspace and the device at `now` (seconds since the epoch): the
// signature first, then the issuer, workspace, device, expiry and revocation, in that order; the
// first failure is the answer. Reads nothing but its arguments; callers pass the record's grant
// keys, workspace and revocations from one look at the shared state, so that they belong together.
Result<Member> check_member_credential(std::string_view credential, const boost::json::value& grant_keys,
                                       std::string_view workspace, std::string_view device,
                                       const std::vector<Revocation>& revocations, std::uint64_t now);

// The text under `key` when `value` is an object and that member is a string; else the empty text.
std::string json_text(const boost::json::value& value, std::string_view key);

}  // namespace orvane::station
