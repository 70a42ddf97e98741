#include "updates.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "process_run.hpp"

namespace fs = std::filesystem;
using orvane::updates::Channel;

namespace {

TEST(StationVersion, ReadsOnlyDigitsFromBuild) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> version;
    };
    for (const auto& c : std::vector<Case>{{"57", "0.1.57"},
                                           {" 0057\n", "0.1.0057"},
                                           {"57a", std::nullopt},
                                           {"", std::nullopt},
                                           {"\xD9\xA5", std::nullopt},
                                           {std::nullopt, std::nullopt}}) {
        orvane::testing::TempDir dir;
        if (c.file) std::ofstream(fs::path(dir.path()) / "BUILD") << *c.file;
        EXPECT_EQ(orvane::updates::station_version(dir.path()), c.version) << c.file.value_or("(none)");
    }
}

TEST(ChannelOf, ConfigurationThenReleaseThenStable) {
    orvane::testing::TempDir dir;
    EXPECT_EQ(orvane::updates::channel_of(std::nullopt, dir.path()), Channel::stable);
    std::ofstream(fs::path(dir.path()) / "CHANNEL") << "beta\n";
    EXPECT_EQ(orvane::updates::channel_of(std::nullopt, dir.path()), Channel::beta);
    EXPECT_EQ(orvane::updates::channel_of("nightly", dir.path()), Channel::beta);
    EXPECT_EQ(orvane::updates::channel_of(" stable ", dir.path()), Channel::stable);
    std::ofstream(fs::path(dir.path()) / "CHANNEL") << "Beta";
    EXPECT_EQ(orvane::updates::release_channel(dir.path()), std::nullopt);
}

TEST(AppOf, GrandparentOrThePathItself) {
    EXPECT_EQ(orvane::updates::app_of("/opt/rel/dist/admin"), fs::path("/opt/rel"));
    EXPECT_EQ(orvane::updates::app_of("admin"), fs::path("admin"));
}

TEST(SoftwareVersion, WritesItsKeysInOrderAndLeavesOutWhatIsAbsent) {
    orvane::updates::SoftwareVersion v{.id = "codex", .name = "Codex", .state = "idle"};
    EXPECT_EQ(boost::json::serialize(v.serialize()),
              R"({"id":"codex","name":"Codex","installed":false,"newer":false,"downgrade":false,"updatable":false,)"
              R"("state":"idle"})");
    v = {.id = "station", .name = "orvane station", .installed = true, .version = "0.1.5", .latest = "0.1.6",
         .newer = true, .channel = orvane::updates::Channel::beta, .auto_update = false, .updatable = true,
         .note = "n", .state = "updating", .progress = "p", .percent = 250, .done = "d", .message = "m",
         .checked_at = 7};
    EXPECT_EQ(boost::json::serialize(v.serialize()),
              R"({"id":"station","name":"orvane station","installed":true,"version":"0.1.5","latest":"0.1.6",)"
              R"("newer":true,"downgrade":false,"channel":"beta","auto":false,"updatable":true,"note":"n",)"
              R"("state":"updating","progress":"p","percent":100,"done":"d","message":"m","checkedAt":7})");
}

}  // namespace
