#include "identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "process_run.hpp"

namespace fs = std::filesystem;
using namespace orvane::station;

namespace {

std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(Identity, SignaturesAreDeterministicAndVerifyWithTheStationId) {
    orvane::testing::TempDir dir;
    auto key = load_or_create_secret_key(dir.path());
    ASSERT_TRUE(key) << key.error().full();
    auto again = load_or_create_secret_key(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(station_id(*key), station_id(*again));

    std::string origin = "https://cloud.example:8443";
    auto sig = sign(*key, context::enroll, {origin, "tok", station_id(*key)});
    EXPECT_EQ(sig, sign(*key, context::enroll, {origin, "tok", station_id(*key)}));
    ASSERT_EQ(sig.size(), 128u);

    std::string message = "gsxrb-lhezayh-nmnmhq-z5:https://cloud.example:8443:tok:" + station_id(*key);
    auto pk = unhex(station_id(*key));
    auto raw = unhex(sig);
    EXPECT_EQ(crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), pk.data()),
              0);
}

TEST(Identity, BodyDigestOfTheEmptyObject) {
    // SHA-256 of the two bytes "{}".
    EXPECT_EQ(body_digest("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace
