#pragma once
// Who an endpoint is: its Ed25519 public key (the endpoint id), written as 64 lower-case
// hexadecimal digits, and the 32-byte secret seed it is made from.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::mesh {

using EndpointId = std::array<unsigned char, 32>;
using SecretSeed = std::array<unsigned char, 32>;

// 64 lower-case hexadecimal digits.
std::string to_text(const EndpointId& id);
// The id of 64 hexadecimal digits (either case); "not an endpoint id: ..." otherwise.
Result<EndpointId> parse_endpoint_id(std::string_view text);

// The bytes written as `size` * 2 hexadecimal digits (either case); nothing for any other text.
std::optional<std::string> from_hex(std::string_view text, std::size_t size);

// The public key of a seed.
EndpointId public_key_of(const SecretSeed& seed);
// A fresh random seed: an identity of its own for a short-lived endpoint.
Result<SecretSeed> random_seed();

// The Ed25519 signature of `message` by the seed's key.
std::array<unsigned char, 64> sign(const SecretSeed& seed, std::string_view message);
// Whether `signature` is the id's signature of `message` (strict verification).
bool verify(const EndpointId& id, std::string_view message, std::string_view signature);

}  // namespace orvane::mesh
