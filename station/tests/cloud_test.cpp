#include "cloud.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "process_run.hpp"

namespace fs = std::filesystem;
using namespace orvane::station;

namespace {

const std::string kRequired = R"("origin":"https://c","station":"s1","workspace":"w","workspace_name":"W","name":"n","relay_url":"")";

TEST(CloudState, ReadsTheMinimalRecordAndWritesTheFullForm) {
    auto state = parse_cloud_state("{" + kRequired + R"(,"grant_keys":null,"extra":1})");
    ASSERT_TRUE(state) << state.error().full();
    EXPECT_TRUE(state->relay_urls.empty());
    EXPECT_TRUE(state->revocations.empty());
    EXPECT_FALSE(state->removed_at);
    EXPECT_EQ(cloud_state_text(*state),
              "{\n  \"origin\": \"https://c\",\n  \"station\": \"s1\",\n  \"workspace\": \"w\",\n  \"workspace_name\": \"W\",\n"
              "  \"name\": \"n\",\n  \"relay_url\": \"\",\n  \"relay_urls\": [],\n  \"grant_keys\": null,\n  \"peers\": [],\n"
              "  \"revocations\": []\n}");
}

TEST(CloudState, ReadingRules) {
    struct Case {
        std::string rest;  // after the required strings
        std::string error;  // empty: reads
    };
    for (const auto& c : std::vector<Case>{
             {R"(,"grant_keys":{},"removed_at":null})", ""},
             {R"(,"grant_keys":{},"revocations":[["sub","a",5],{"kind":"sid","id":"b","at":6}]})", ""},
             {R"(,"grant_keys":{},"removed_code":70000})", "invalid value: integer `70000`, expected u16"},
             {R"(,"grant_keys":{},"name":"again"})", "duplicate field `name`"},
             {R"(})", "missing field `grant_keys`"},
             {R"(,"grant_keys":{},"revocations":[{"kind":"sub","id":"a"}]})", "missing field `at`"},
         }) {
        auto state = parse_cloud_state("{" + kRequired + c.rest);
        if (c.error.empty()) {
            EXPECT_TRUE(state) << c.rest << ": " << state.error().full();
        } else {
            ASSERT_FALSE(state) << c.rest;
            EXPECT_EQ(state.error().full().rfind(c.error, 0), 0u) << state.error().full();
        }
    }
}

TEST(CloudState, MissingFileNamesEnrolment) {
    orvane::testing::TempDir dir;
    auto r = read_cloud_json(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (fs::path(dir.path()) / "mesh" / "cloud.json").string() +
                                       " is missing: enroll this station first");
}

TEST(CloudEvents, StateAndRevokeEventsChangeTheRecord) {
    orvane::testing::TempDir dir;
    fs::create_directories(fs::path(dir.path()) / "mesh");
    auto base = parse_cloud_state("{" + kRequired + R"(,"relay_urls":["a"],"grant_keys":{"k":1},"peers":[{"id":"p"}],
        "revocations":[{"kind":"sub","id":"x","at":1},{"kind":"sid","id":"y","at":2}]})");
    ASSERT_TRUE(base);
    SharedCloud cloud(dir.path(), *base);

    cloud.apply_event(R"({"type":"revoke","kind":"sub","id":"x","at":9})");
    auto s = cloud.snapshot();
    ASSERT_EQ(s.revocations.size(), 2u);
    EXPECT_EQ(s.revocations.back().id, "x");
    EXPECT_EQ(s.revocations.back().at, 9u);
    auto on_disk = read_cloud_json(dir.path());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->revocations.back().at, 9u);

    cloud.apply_event(R"({"type":"revoke","kind":"sub","id":"z"})");  // no `at`: nothing
    EXPECT_EQ(cloud.snapshot().revocations.size(), 2u);

    cloud.set_roster_current_for_test(true);
    cloud.apply_event(R"({"type":"state"})");
    s = cloud.snapshot();
    EXPECT_TRUE(s.peers.empty());
    EXPECT_FALSE(cloud.roster_current());
    EXPECT_EQ(s.relay_urls, std::vector<std::string>{"a"});
    EXPECT_EQ(boost::json::serialize(s.grant_keys), R"({"k":1})");

    cloud.apply_event(R"({"type":"state","name":"new","relay_urls":["r1",3,"r2"],"grant_keys":[1],"peers":[],
        "revocations":[{"kind":"sub","id":"q","at":1},{"kind":"sub"}],"station":"other","removed_at":5})");
    s = cloud.snapshot();
    EXPECT_EQ(s.name, "new");
    EXPECT_EQ(s.relay_urls, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(boost::json::serialize(s.grant_keys), R"({"k":1})") << "an array is not taken";
    EXPECT_EQ(s.revocations.size(), 2u) << "an invalid element keeps the old list";
    EXPECT_EQ(s.station, "s1");
    EXPECT_FALSE(s.removed_at);
    EXPECT_TRUE(cloud.roster_current());

    cloud.apply_event("not json");
    cloud.apply_event(R"({"type":"other"})");
    EXPECT_EQ(cloud.snapshot().name, "new");
}

TEST(IsRevoked, MatchesKindIdAndIssueTime) {
    std::vector<Revocation> list{{"sub", "u1", 100}, {"sid", "s1", 50}};
    EXPECT_TRUE(is_revoked("u1", "", 100, list));
    EXPECT_FALSE(is_revoked("u1", "", 101, list));
    EXPECT_TRUE(is_revoked("", "s1", 0, list));
    EXPECT_FALSE(is_revoked("s1", "u1", 0, list)) << "kinds are not crossed";
    EXPECT_FALSE(is_revoked("u1", "s1", 0, {}));
}

TEST(MembershipView, ReadsAnyJson) {
    orvane::testing::TempDir dir;
    fs::create_directories(fs::path(dir.path()) / "mesh");
    std::ofstream(fs::path(dir.path()) / "mesh" / "cloud.json") << "[]";
    auto v = membership_view(dir.path());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->origin.empty());
    EXPECT_FALSE(v->removed_at);
    std::ofstream(fs::path(dir.path()) / "mesh" / "cloud.json") << "{";
    EXPECT_FALSE(membership_view(dir.path()));
}

}  // namespace
