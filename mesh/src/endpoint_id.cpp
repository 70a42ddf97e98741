#include "endpoint_id.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/text.hpp"

namespace orvane::mesh {

namespace {

// libsodium's one-time set-up; its signing and verification need no randomness, so a failure
// there would only matter to functions we do not call.
void sodium_ready() {
    static const bool ok = ::sodium_init() >= 0;
    (void)ok;
}

}  // namespace

std::string to_text(const EndpointId& id) { return text::hex(id.data(), id.size()); }

std::optional<std::string> from_hex(std::string_view text, std::size_t size) {
    if (text.size() != size * 2) return std::nullopt;
    std::string out(size, '\0');
    std::size_t got = 0;
    const char* end = nullptr;
    if (::sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                         &got, &end) != 0 ||
        got != size || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

Result<EndpointId> parse_endpoint_id(std::string_view text) {
    EndpointId id{};
    auto bytes = from_hex(text, id.size());
    if (!bytes) return fail("not an endpoint id: expected 64 hexadecimal digits");
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

EndpointId public_key_of(const SecretSeed& seed) {
    sodium_ready();
    EndpointId pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    ::crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    ::sodium_memzero(sk.data(), sk.size());
    return pk;
}

Result<SecretSeed> random_seed() {
    SecretSeed seed{};
    if (auto s = random::bytes(seed.data(), seed.size()); !s) return fail(std::move(s.error()));
    return seed;
}

std::array<unsigned char, 64> sign(const SecretSeed& seed, std::string_view message) {
    sodium_ready();
    EndpointId pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    ::crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<unsigned char, 64> sig{};
    ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk.data());
    ::sodium_memzero(sk.data(), sk.size());
    return sig;
}

bool verify(const EndpointId& id, std::string_view message, std::string_view signature) {
    sodium_ready();
    if (signature.size() != crypto_sign_BYTES) return false;
    return ::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                         id.data()) == 0;
}

}  // namespace orvane::mesh
