#include "identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

TEST(Identity, ProcessesStartedTogetherAllGetTheKeyOnDisk) {
    for (int round = 0; round < 10; ++round) {
        orvane::testing::TempDir dir;
        constexpr int kCallers = 16;
        std::vector<std::string> ids(kCallers);
        std::atomic<int> waiting{kCallers};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                auto key = load_or_create_secret_key(dir.path());
                ids[static_cast<std::size_t>(i)] = key ? station_id(*key) : key.error().full();
            });
        for (auto& t : callers) t.join();
        auto on_disk = load_or_create_secret_key(dir.path());
        ASSERT_TRUE(on_disk) << on_disk.error().full();
        EXPECT_EQ(ids, std::vector<std::string>(kCallers, station_id(*on_disk))) << "round " << round;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "mesh"), fs::directory_iterator()), 1)
            << "no temporary file is left";
    }
}

TEST(Identity, AKeyFileThatIsNotAKeyIsRefusedWithoutReadingItAll) {
    orvane::testing::TempDir dir;
    fs::create_directories(dir.path() / "mesh");
    const auto path = dir.path() / "mesh" / "secret.key";
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    for (const auto& c : std::vector<Case>{
             {"a device", [&] { fs::create_symlink("/dev/zero", path); }},
             {"33 bytes", [&] { std::ofstream(path) << std::string(33, 'k'); }},
             {"31 bytes", [&] { std::ofstream(path) << std::string(31, 'k'); }},
         }) {
        fs::remove(path);
        c.make();
        auto key = load_or_create_secret_key(dir.path());
        ASSERT_FALSE(key) << c.what;
        EXPECT_EQ(key.error().full(), path.string() + " is not a 32-byte key") << c.what;
    }
}

TEST(Identity, BodyDigestOfTheEmptyObject) {
    // SHA-256 of the two bytes "{}".
    EXPECT_EQ(body_digest("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace
