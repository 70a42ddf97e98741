// The updates service of a real `orvane-station run` with the real Claude Code and Codex tools first
// on its PATH: the station installed by the install script (its release directory is <data>/app),
// enrolled at the loopback cloud that serves its release feeds, the tools' registry a loopback
// fake. The list comes from the check at start, and again from a check an owner asks for.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "cloud.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "fake_npm.hpp"
#include "identity.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"

namespace orvane {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOwner =
    R"(x-test-viewer: {"sub":"u2","email":"o@x.test","name":"","role":"owner","workspace":"w1","device":"d1"})";

// The version npm installed for a pinned package, from its own package.json.
std::string pinned_version(const std::string& package) {
    std::ifstream in(fs::path(ORVANE_E2E_DIR) / "node_modules" / package / "package.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(bj::parse(text).at("version").as_string());
}

// The entry without its check time, which the test compares on its own.
bj::object without_time(bj::object entry) {
    entry.erase("checkedAt");
    return entry;
}

class UpdatesProof : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_symlink(e2e::claude_program(), bin / "claude");
        fs::create_symlink(e2e::codex_program(), bin / "codex");
        fs::create_directories(app / "dist/admin");
        std::ofstream(app / "BUILD") << "57\n";
        std::ofstream(station.data() / "config.json") << R"({"http":{"port":)" << e2e::free_port() << "}}";
        auto key = e2e::ok(station::load_or_create_secret_key(station.data()));
        cloud.expect_station(station::station_id(key));
        cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
        cloud.answer("/releases/station-beta.json", 200, R"({"version":"0.1.59"})");
        station::CloudState s;
        s.origin = cloud.origin();
        s.station = station::station_id(key);
        s.workspace = "w1";
        s.workspace_name = "Acme";
        s.name = "mac";
        s.relay_url = "http://127.0.0.1:9/relay";
        e2e::ok(station::write_cloud_json(station.data(), s));
        npm.latest("@anthropic-ai/claude-code", "9.0.0");
        npm.latest("@openai/codex", "9.1.0");

        auto launch = station.launch({"--port", "0"});
        launch.args[3] = app.string();
        launch.env["ORVANE_VENDOR_ORIGIN"] = npm.origin();
        launch.env["PATH"] = bin.string() + ":/usr/bin:/bin";
        running = testing::start(launch);
        ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
        auto found = station.test_door();
        ASSERT_TRUE(found) << "no test door";
        door = *found;
    }
    void TearDown() override {
        if (running.pid <= 0) return;
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        EXPECT_EQ(out.status, 0) << out.err << out.out;
    }

    // The answer of one request to the admin API, its body parsed.
    std::pair<int, bj::value> send(const std::string& method, const std::string& path, const std::string& body = {}) {
        auto [status, text] = testing::door_send(door, method, "/admin/api" + path, kOwner, body);
        boost::system::error_code ec;
        auto value = bj::parse(text, ec);
        return {status, ec ? bj::value(text) : value};
    }
    // The overview's list once a check stands in it.
    std::optional<bj::array> checked_list() {
        auto [status, view] = send("GET", "/overview");
        if (status != 200 || !view.is_object()) return std::nullopt;
        const auto* list = view.as_object().if_contains("updates");
        if (!list || !list->is_array() || list->as_array().size() != 3) return std::nullopt;
        if (!list->as_array()[0].as_object().contains("checkedAt")) return std::nullopt;
        return list->as_array();
    }

    testing::StationDir station{testing::station_test_program()};
    fs::path bin = station.dir.path() / "bin";
    fs::path app = station.data() / "app";
    fakes::FakeCloud cloud;
    fakes::FakeNpm npm;
    testing::Running running;
    unsigned short door = 0;
};

TEST_F(UpdatesProof, RealToolsAndTheReleaseFeedMakeTheList) {
    // The check at start: no request asked for it.
    std::optional<bj::array> list;
    ASSERT_TRUE(testing::eventually([&] { return (list = checked_list()).has_value(); }, 60s));
    EXPECT_GE(cloud.posts("/releases/station.json").size(), 1u);

    const auto claude_real = fs::canonical(e2e::claude_program()).string();
    const auto codex_real = fs::canonical(e2e::codex_program()).string();
    auto not_global = [](const std::string& real) {
        return "无法确定 " + real + " 的 npm 全局安装目录，要在那台机器上自己更新";
    };
    const bj::array expected{
        bj::object{{"id", "station"}, {"name", "orvane station"}, {"installed", true}, {"version", "0.1.57"},
                   {"latest", "0.1.58"}, {"newer", true}, {"downgrade", false}, {"channel", "stable"},
                   {"auto", false}, {"updatable", true}, {"state", "idle"}},
        bj::object{{"id", "claude"}, {"name", "Claude Code"}, {"installed", true},
                   {"version", pinned_version("@anthropic-ai/claude-code")}, {"latest", "9.0.0"}, {"newer", true},
                   {"downgrade", false}, {"updatable", false}, {"note", not_global(claude_real)},
                   {"state", "idle"}},
        bj::object{{"id", "codex"}, {"name", "Codex"}, {"installed", true},
                   {"version", pinned_version("@openai/codex")}, {"latest", "9.1.0"}, {"newer", true},
                   {"downgrade", false}, {"updatable", false}, {"note", not_global(codex_real)}, {"state", "idle"}},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(without_time((*list)[i].as_object()), expected[i].as_object()) << bj::serialize(*list);
        // Keys in their order: the page reads the list as it comes.
        std::vector<std::string> keys, want;
        for (const auto& kv : (*list)[i].as_object()) keys.emplace_back(kv.key());
        for (const auto& kv : expected[i].as_object()) want.emplace_back(kv.key());
        want.emplace_back("checkedAt");
        EXPECT_EQ(keys, want);
    }
    const auto started_at = (*list)[0].at("checkedAt").as_int64();

    // A check an owner asks for reads the feed and both tools' registry entries once more, and
    // answers with the list it made.
    const auto claude_asked = npm.asked("@anthropic-ai/claude-code");
    const auto codex_asked = npm.asked("@openai/codex");
    const auto feeds = cloud.posts("/releases/station.json").size();
    npm.latest("@openai/codex", pinned_version("@openai/codex"));
    auto [status, checked] = send("POST", "/updates/check");
    ASSERT_EQ(status, 200) << bj::serialize(checked);
    ASSERT_TRUE(checked.is_array());
    EXPECT_EQ(npm.asked("@anthropic-ai/claude-code"), claude_asked + 1);
    EXPECT_EQ(npm.asked("@openai/codex"), codex_asked + 1);
    EXPECT_EQ(cloud.posts("/releases/station.json").size(), feeds + 1);
    EXPECT_GE(checked.at(0).at("checkedAt").as_int64(), started_at);
    auto codex = checked.at(2).as_object();
    EXPECT_EQ(codex.at("latest"), bj::value(pinned_version("@openai/codex")));
    EXPECT_EQ(codex.at("newer"), false);

    // On beta the station's entry comes from beta's feed.
    auto [beta_status, beta] = send("POST", "/updates/channel", R"({"channel":"beta"})");
    ASSERT_EQ(beta_status, 200) << bj::serialize(beta);
    EXPECT_EQ(beta.at(0).at("channel"), "beta");
    EXPECT_EQ(beta.at(0).at("latest"), "0.1.59");
    EXPECT_EQ(cloud.posts("/releases/station-beta.json").size(), 1u);
}

}  // namespace
}  // namespace orvane
