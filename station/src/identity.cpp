#include "identity.hpp"

#include <sodium.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/text.hpp"
#include "data_dir.hpp"

namespace orvane::station {

namespace fs = std::filesystem;

namespace {
bool sodium_ready() {
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}
}  // namespace

SecretKey SecretKey::from_seed(const std::array<unsigned char, 32>& seed) {
    SecretKey k;
    k.seed = seed;
    sodium_ready();
    ::crypto_sign_seed_keypair(k.public_key.data(), k.expanded.data(), seed.data());
    return k;
}

Result<SecretKey> load_or_create_secret_key(const fs::path& data_dir) {
    if (!sodium_ready()) return fail("the system's randomness could not be initialised");
    const data_dir::Layout layout{data_dir};
    fs::path dir = layout.mesh();
    fs::path path = layout.secret_key();
    // One byte more than a key: a longer file (or a device) is told apart without reading it all.
    auto bytes = files::read_file_head(path, 33);
    if (!bytes) {
        // Only a missing file makes a new identity: a key that exists but cannot be read must not
        // be replaced, or the station would lose its enrolment.
        if (bytes.error().errnum() != ENOENT) return fail(std::move(bytes.error()));
        if (auto s = files::create_dirs(dir, 0700); !s) return fail(std::move(s.error()));
        std::array<unsigned char, 32> seed;
        ::randombytes_buf(seed.data(), seed.size());
        auto created = files::create_private_file(path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
        if (!created) return fail(std::move(created.error()));
        if (*created) return SecretKey::from_seed(seed);
        // Another process made the key first: the station is the one on disk, so read it back.
        ::sodium_memzero(seed.data(), seed.size());
        bytes = files::read_file_head(path, 33);
        if (!bytes) return fail(std::move(bytes.error()));
    }
    if (bytes->size() != 32) return fail(path.string() + " is not a 32-byte key");
    std::array<unsigned char, 32> seed;
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    ::sodium_memzero(bytes->data(), bytes->size());
    return SecretKey::from_seed(seed);
}

std::string station_id(const SecretKey& key) { return text::hex(key.public_key.data(), key.public_key.size()); }

std::string sign(const SecretKey& key, std::string_view context, std::initializer_list<std::string_view> fields) {
    std::string message(context);
    for (auto f : fields) {
        message += ':';
        message += f;
    }
    std::array<unsigned char, crypto_sign_BYTES> sig;
    ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           key.expanded.data());
    return text::hex(sig.data(), sig.size());
}

std::string body_digest(std::string_view body) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> h;
    ::crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
    return text::hex(h.data(), h.size());
}

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace orvane::station
