// The mesh's outside bytes: the relay's wire form on both sides (frames and request and answer
// heads), a member's credential with its checks, and the membership records (the cloud's record
// of the workspace and the mesh file).
#include <sodium.h>

#include <boost/json/value.hpp>

#include <array>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "cloud.hpp"
#include "member_credential.hpp"
#include "mesh_file.hpp"
#include "relay_wire.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

int fuzz_relay_wire(const std::uint8_t* data, std::size_t size) {
    namespace relay = mesh::relay;
    const std::string_view text = as_text(data, size);
    // Frames as a registration reads them: taken off the front while whole ones are there.
    std::string buffer(text);
    for (;;) {
        auto frame = relay::take_frame(buffer);
        if (!frame || !*frame) break;
        // A frame read back makes the same bytes.
        fuzz_check(relay::frame((*frame)->type, (*frame)->payload).size() == 3 + (*frame)->payload.size(),
                   "frame size");
    }
    const auto head = text.substr(0, relay::kHeadLimit);
    for (auto parsed : {relay::parse_request(head), relay::parse_answer(head)}) {
        if (!parsed) continue;
        (void)parsed->upgrade();
        (void)parsed->content_length();
    }
    return 0;
}

namespace {

// One grant key whose secret the target holds, so that inputs can carry good signatures.
struct GrantKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    boost::json::value keys;
    GrantKey() {
        fuzz_check(::sodium_init() >= 0, "libsodium did not start");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        ::crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
        const std::string x = base64::encode_url(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
        keys = boost::json::parse(R"({"keys":[{"kid":"k1","x":")" + x + R"("}]})");
    }
    std::string sign(std::string_view header, std::string_view claims) const {
        const std::string input = base64::encode_url(header) + "." + base64::encode_url(claims);
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                               secret.data());
        return input + "." + base64::encode_url(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
    }
};

}  // namespace

// A credential line as it comes; or, for an input that opens with "{", a header and claims (the
// first line and the rest) signed with the grant key, so that the checks after the signature's
// are reached too.
int fuzz_member_credential(const std::uint8_t* data, std::size_t size) {
    static const GrantKey key;
    const std::string_view text = as_text(data, size);
    (void)station::decode_base64url_strict(text);
    std::string credential(text);
    if (text.starts_with('{')) {
        const auto cut = std::min(text.find('\n'), text.size());
        credential = key.sign(text.substr(0, cut), text.substr(std::min(cut + 1, text.size())));
    }
    const std::vector<station::Revocation> revocations{{"sub", "u-revoked", 100}, {"sid", "s-revoked", 100}};
    auto member = station::check_member_credential(credential, key.keys, "w1", "d1", revocations, 1'000);
    if (!member) (void)member.error().full();
    return 0;
}

int fuzz_membership(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    (void)mesh_file::MeshFile::status_of(std::string(text));
    auto state = station::parse_cloud_state(text);
    if (!state) return 0;
    // The record as the station writes it reads back, and writes the same again.
    const std::string written = station::cloud_state_text(*state);
    auto again = station::parse_cloud_state(written);
    fuzz_check(again.has_value(), "written cloud record does not read back");
    fuzz_check(station::cloud_state_text(*again) == written, "cloud record changes when read back");
    (void)station::check_member_credential("a.b.c", state->grant_keys, state->workspace, "d1", state->revocations, 0);
    return 0;
}

}  // namespace orvane::fuzz
