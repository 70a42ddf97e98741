#include "member_credential.hpp"

#include <sodium.h>

#include <boost/json/value.hpp>

#include <array>

#include "base/json.hpp"
#include "base/json_lenient.hpp"

namespace orvane::station {

namespace bj = boost::json;

namespace {

// The value of a base64url character, or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// A non-negative integer that fits 64 bits; 0 for anything else.
std::uint64_t json_unsigned(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return 0;
    return json::lenient::unsigned_at(*o, key).value_or(0);
}

std::unexpected<Error> refuse(std::string_view message) { return fail(std::string(message)); }

}  // namespace

Result<std::string> decode_base64url_strict(std::string_view text) {
    if (text.size() % 4 == 1) return fail("base64url: invalid length " + std::to_string(text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') return fail("base64url: padding at offset " + std::to_string(i));
        const int v = sextet(c);
        if (v < 0) return fail("base64url: invalid character at offset " + std::to_string(i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // What is left over (2 or 4 bits) is the last character's padding, which must be zero.
    if ((acc & ((1u << bits) - 1)) != 0) return fail("base64url: non-zero trailing bits");
    return out;
}

std::string json_text(const bj::value& value, std::string_view key) {
    return std::string(json::lenient::text_of(json::lenient::member(value, key)));
}

Result<Member> check_member_credential(std::string_view credential, const bj::value& grant_keys,
                                       std::string_view workspace, std::string_view device,
                                       const std::vector<Revocation>& revocations, std::uint64_t now) {
    namespace E = credential_error;
    static const bool sodium_ready = ::sodium_init() >= 0;
    if (!sodium_ready) return fail("Ed25519: the signature library did not start");
    // 1. Three parts.
    const auto first = credential.find('.');
    if (first == std::string_view::npos) return refuse(E::malformed);
    const auto second = credential.find('.', first + 1);
    if (second == std::string_view::npos || credential.find('.', second + 1) != std::string_view::npos)
        return refuse(E::malformed);
    const std::string_view header_part = credential.substr(0, first);
    const std::string_view claims_part = credential.substr(first + 1, second - first - 1);
    const std::string_view signature_part = credential.substr(second + 1);

    // 2 to 4. The header.
    auto header_bytes = decode_base64url_strict(header_part);
    if (!header_bytes) return fail(std::move(header_bytes.error()));
    auto header = json::parse(*header_bytes);
    if (!header) return fail(std::move(header.error()));
    const std::string typ = json_text(*header, "typ");
    if (json_text(*header, "alg") != "EdDSA" || (typ != "orvane-member+jwt" && typ != "tovik-member+jwt"))
        return refuse(E::not_member);

    // 5. The grant key: the one the header names, else the first.
    const auto* keys = json::lenient::member(grant_keys, "keys");
    if (!keys || !keys->is_array() || keys->as_array().empty()) return refuse(E::unknown_key);
    const bj::value* key = nullptr;
    if (auto kid = json::lenient::text_at(*header, "kid")) {
        for (const auto& k : keys->as_array()) {
            auto named = json::lenient::text_at(k, "kid");
            if (named && *named == *kid) {
                key = &k;
                break;
            }
        }
        if (!key) return refuse(E::unknown_key);
    } else {
        key = &keys->as_array().front();
    }

    // 6 and 7. The key's and the signature's bytes.
    auto public_key = decode_base64url_strict(json_text(*key, "x"));
    if (!public_key) return fail(std::move(public_key.error()));
    if (public_key->size() != crypto_sign_PUBLICKEYBYTES) return refuse(E::bad_key);
    auto signature = decode_base64url_strict(signature_part);
    if (!signature) return fail(std::move(signature.error()));
    if (signature->size() != crypto_sign_BYTES)
        return fail("Ed25519: a signature is 64 bytes, not " + std::to_string(signature->size()));

    // 8. libsodium's verification is the strict one: it refuses keys and R points of small order
    // and an S that is not reduced, so a credential cannot be forged from a weak grant key or
    // re-encoded into a second valid form.
    const std::string_view signed_input = credential.substr(0, second);
    if (::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                      reinterpret_cast<const unsigned char*>(signed_input.data()),
                                      signed_input.size(),
                                      reinterpret_cast<const unsigned char*>(public_key->data())) != 0)
        return refuse(E::bad_signature);

    // 9 to 13. The claims, in order.
    auto claims_bytes = decode_base64url_strict(claims_part);
    if (!claims_bytes) return fail(std::move(claims_bytes.error()));
    auto claims = json::parse(*claims_bytes);
    if (!claims) return fail(std::move(claims.error()));
    const std::string iss = json_text(*claims, "iss");
    if (iss != "orvane-cloud" && iss != "tovik-cloud") return refuse(E::issuer);
    if (json_text(*claims, "ws") != workspace) return refuse(E::workspace);
    if (json_text(*claims, "device") != device) return refuse(E::device);
    const std::uint64_t exp = json_unsigned(*claims, "exp");
    // No leeway: valid while now < exp.
    if (exp <= now) return refuse(E::expired);

    // 14 and 15.
    Member m{json_text(*claims, "sub"),  json_text(*claims, "email"), json_text(*claims, "name"),
             json_text(*claims, "role"), json_text(*claims, "ws"),    std::string(device),
             json_text(*claims, "sid"),  exp,                         json_unsigned(*claims, "iat")};
    if (is_revoked(m.sub, m.sid, m.iat, revocations)) return refuse(E::revoked);
    return m;
}

}  // namespace orvane::station
