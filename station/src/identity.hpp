#pragma once
// The station's identity: an Ed25519 key whose secret half lives in mesh/secret.key, and the
// signatures that prove a request comes from it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::station {

struct SecretKey {
    std::array<unsigned char, 32> seed{};     // the 32 bytes of the key file
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> expanded{};  // libsodium's signing form (seed followed by public key)

    static SecretKey from_seed(const std::array<unsigned char, 32>& seed);
};

// The contexts of the signed requests.
namespace context {
inline constexpr std::string_view enroll = "gsxrb-lhezayh-nmnmhq-z5";
inline constexpr std::string_view presence = "myanq-hamalyi-hpdlyzv-m4";
inline constexpr std::string_view notify = "bpfzx-ckmvjmf-ejrmza-d9";
inline constexpr std::string_view traces = "extan-glgudrf-jzywcfklq-p7";
inline constexpr std::string_view feedback = "tpygft-yplqsbl-kdvjqsll-g5";
inline constexpr std::string_view fixed = "dslxlz-rbdobwm-lhxurtft-sgblj-r5";
}  // namespace context

// Reads <data>/mesh/secret.key (exactly 32 bytes), or creates it with a new random key when missing.
Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& data_dir);

// The public key as 64 lower-case hexadecimal digits.
std::string station_id(const SecretKey& key);

// The context and fields joined by ":" and signed; 128 lower-case hexadecimal digits.
std::string sign(const SecretKey& key, std::string_view context, std::initializer_list<std::string_view> fields);

// The SHA-256 of a request body, in hexadecimal.
std::string body_digest(std::string_view body);

// Whole seconds since the Unix epoch.
std::uint64_t now_secs();

}  // namespace orvane::station
