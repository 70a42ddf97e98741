// `enroll` run as a person would, against a loopback fake of the cloud's enrolment endpoint.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "fake_http.hpp"
#include "process_run.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvane::fakes::Answer;
using orvane::fakes::FakeHttp;
using namespace orvane::testing;

namespace {

std::vector<unsigned char> unhex(std::string_view h) {
    std::vector<unsigned char> out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// The cloud's check: the signature over "context:origin:token:station" with the station's key.
bool signed_by_station(const bj::object& body, const std::string& origin) {
    std::string station(body.at("station").as_string());
    std::string msg = "gsxrb-lhezayh-nmnmhq-z5:" + origin + ":" + std::string(body.at("token").as_string()) + ":" + station;
    auto sig = unhex(body.at("signature").as_string());
    auto pk = unhex(station);
    return sig.size() == 64 && pk.size() == 32 &&
           crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                       pk.data()) == 0;
}

struct Enrol {
    TempDir dir;
    fs::path data() const { return fs::path(dir.path()) / "d"; }
    Outcome run(const std::string& origin, const std::string& token = "tok-1") const {
        return orvane::testing::run(Launch{{ORVANE_STATION_BIN, "enroll", origin, token, "--data", data().string()},
                                           {{"NO_COLOR", "1"}}},
                                    std::chrono::seconds(60));
    }
};

TEST(Enroll, JoinsAndWritesAPrivateRecordWithoutTrailingSlashes) {
    std::string origin;
    FakeHttp cloud([&](const orvane::fakes::Request& req) {
        auto body = bj::parse(req.body()).as_object();
        if (req.target() != "/v1/stations/enroll" || !signed_by_station(body, origin))
            return Answer{FakeHttp::json(401, R"({"error":"bad signature"})")};
        return Answer{FakeHttp::json(
            200, R"({"workspace":"w1","workspace_name":"Team","name":"mac-1","relay_url":"https://r",
                     "relay_urls":["https://r1",null,"https://r2"],"grant_keys":{"k":"v"},"extra":1})")};
    });
    origin = cloud.origin();
    Enrol e;
    auto o = e.run(origin + "//");
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    auto record = bj::parse(slurp((e.data() / "mesh" / "cloud.json").string())).as_object();
    std::string station(record.at("station").as_string());
    EXPECT_EQ(o.out.substr(o.out.rfind("已加入")), "已加入 workspace「Team」，这台 station 叫「mac-1」（" + station.substr(0, 12) + "）。\n");
    EXPECT_EQ(record.at("origin").as_string(), origin);
    EXPECT_EQ(bj::serialize(record.at("relay_urls")), R"(["https://r1","https://r2"])");
    EXPECT_EQ(bj::serialize(record.at("grant_keys")), R"({"k":"v"})");
    EXPECT_EQ(bj::serialize(record.at("peers")), "[]");
    EXPECT_FALSE(record.contains("removed_at"));
    struct stat st{};
    ASSERT_EQ(::stat((e.data() / "mesh" / "cloud.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method_string(), "POST");
    auto body = bj::parse(reqs[0].body()).as_object();
    std::vector<std::string> keys;
    for (const auto& m : body) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "station", "signature", "version"}));
    EXPECT_EQ(body.at("station").as_string(), station);
    EXPECT_EQ(body.at("version").as_string(), "0.1.0");

    // The same key is used again: the same station value.
    auto again = e.run(origin);
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(bj::parse(cloud.requests().back().body()).at("station").as_string(), station);
}

TEST(Enroll, RefusalsLeaveTheRecordAlone) {
    struct Case {
        Answer answer;
        std::string error_prefix;
    };
    std::vector<Case> cases{
        {Answer{FakeHttp::text(401, "token used up")}, "Error: orvane cloud answered 401 Unauthorized: token used up\n"},
        {Answer{FakeHttp::text(200, "<html>")}, "Error: "},
        {Answer{FakeHttp::json(200, "{}"), std::chrono::seconds(25)}, "Error: error sending request for url ("},
    };
    for (const auto& c : cases) {
        FakeHttp cloud([&](const orvane::fakes::Request&) { return c.answer; });
        Enrol e;
        auto o = e.run(cloud.origin());
        EXPECT_EQ(o.status, 1) << c.error_prefix;
        EXPECT_EQ(o.err.rfind(c.error_prefix, 0), 0u) << o.err;
        EXPECT_EQ(o.out.find("已加入"), std::string::npos);
        EXPECT_FALSE(fs::exists(e.data() / "mesh" / "cloud.json"));
    }
}

TEST(Enroll, NoCloudAtTheOriginIsAnError) {
    Enrol e;
    auto o = e.run("http://127.0.0.1:1");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: error sending request for url (http://127.0.0.1:1/v1/stations/enroll)", 0), 0u) << o.err;
}

}  // namespace
