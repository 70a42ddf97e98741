// The updates service of a real `orvane-station run` with the real Claude Code and Codex tools first
// on its PATH: the station installed by the install script (its release directory is <data>/app),
// enrolled at the loopback cloud that serves its release feeds, the tools' registry a loopback
// fake. The list comes from the check at start, and again from a check an owner asks for.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <mutex>

#include "e2e_support.hpp"
#include "eventually.hpp"
#include "fake_claude_releases.hpp"
#include "fake_cloud.hpp"
#include "fake_npm.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"
#include "updates/updates.hpp"
#include "workspace_fixture.hpp"

#include <sodium.h>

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

// The npm registry's integrity text of a file: "sha512-" and the base64 of its SHA-512.
std::string integrity(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return "sha512-" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string slurp_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file with its execute bits when `exec`.
void put(const fs::path& file, const std::string& text, bool exec = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    if (exec) fs::permissions(file, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                              fs::perm_options::add);
}

// The real npm with its cache in `cache`; its output when it succeeded.
std::string npm_run(std::vector<std::string> args, const fs::path& cache) {
    args.insert(args.begin(), e2e::on_path("npm"));
    testing::Launch launch{.args = std::move(args),
                           .env = {{"npm_config_cache", cache.string()},
                                   {"npm_config_update_notifier", "false"},
                                   {"npm_config_audit", "false"},
                                   {"npm_config_fund", "false"}}};
    auto out = testing::run(launch, 120s);
    EXPECT_EQ(out.status, 0) << out.err << out.out;
    return out.out;
}

class UpdatesProof : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app / "dist/admin");
        std::ofstream(app / "BUILD") << "57\n";
        std::ofstream(station.data() / "config.json") << R"({"http":{"port":)" << e2e::free_port() << "}}";
        cloud.expect_station(testing::enrol_at(station.data(), cloud.origin(), "http://127.0.0.1:9/relay"));
        cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
        cloud.answer("/releases/station-beta.json", 200, R"({"version":"0.1.59"})");
    }
    // The station with `path` before the system's directories on its PATH, and these variables.
    void start(const fs::path& path, const std::map<std::string, std::string>& env = {}) {
        auto launch = station.launch({"--port", "0"});
        launch.args[3] = app.string();
        launch.env["ORVANE_VENDOR_ORIGIN"] = npm.origin();
        launch.env["PATH"] = path.string() + ":/usr/bin:/bin";
        for (const auto& [k, v] : env) launch.env[k] = v;
        running = testing::start(launch);
        ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;
        auto found = station.test_door();
        ASSERT_TRUE(found) << "no test door";
        door = *found;
    }
    // Stops the station; its output.
    std::string stop() {
        ::kill(running.pid, SIGTERM);
        auto out = testing::finish(running);
        running.pid = -1;
        EXPECT_EQ(out.status, 0) << out.err << out.out;
        return out.out;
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
    fs::path app = station.data() / "app";
    fakes::FakeCloud cloud;
    fakes::FakeNpm npm;
    testing::Running running;
    unsigned short door = 0;
};

TEST_F(UpdatesProof, RealToolsAndTheReleaseFeedMakeTheList) {
    const fs::path bin = station.dir.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(e2e::claude_program(), bin / "claude");
    fs::create_symlink(e2e::codex_program(), bin / "codex");
    npm.latest("@anthropic-ai/claude-code", "9.0.0");
    npm.latest("@openai/codex", "9.1.0");
    ASSERT_NO_FATAL_FAILURE(start(bin));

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


// Codex installed by npm in a global tree of its own, updated by a member's request: the station
// puts this machine's build into npm's cache itself, then the real npm installs the pinned
// version from the loopback registry, offline first. The packages are shaped as the real ones: the
// command in the main package, the build in a platform package it names under an alias.
TEST_F(UpdatesProof, RealNpmUpdatesCodexFromTheRegistry) {
    const fs::path work = station.dir.path() / "npm";
    const fs::path prefix = work / "prefix", pack_cache = work / "pack-cache", packed = work / "packed";
    const std::string platform(updates::platform());
    put(work / "old/package.json",
        R"({"name":"@openai/codex","version":"9.9.8","bin":{"codex":"bin/codex.js"},"files":["bin/codex.js"]})");
    put(work / "old/bin/codex.js", "#!/usr/bin/env node\nconsole.log(\"codex-cli 9.9.8\");\n", true);
    put(work / "main/package.json",
        R"({"name":"@openai/codex","version":"9.9.9","bin":{"codex":"bin/codex.js"},"files":["bin/codex.js"],)"
        R"("optionalDependencies":{"@openai/codex-)" + platform + R"(":"npm:@openai/codex@9.9.9-)" + platform + R"("}})");
    put(work / "main/bin/codex.js",
        "#!/usr/bin/env node\n"
        "const path = require(\"path\");\n"
        "const { spawnSync } = require(\"child_process\");\n"
        "const dir = path.dirname(require.resolve(\"@openai/codex-" + platform + "/package.json\"));\n"
        "const r = spawnSync(path.join(dir, \"codex\"), process.argv.slice(2), { stdio: \"inherit\" });\n"
        "process.exit(r.status === null ? 1 : r.status);\n",
        true);
    put(work / "platform/package.json",
        R"({"name":"@openai/codex","version":"9.9.9-)" + platform + R"(","files":["codex"]})");
    put(work / "platform/codex", "#!/bin/sh\necho \"codex-cli 9.9.9\"\n", true);
    fs::create_directories(packed);
    for (const char* d : {"old", "main", "platform"})
        npm_run({"pack", (work / d).string(), "--pack-destination", packed.string()}, pack_cache);
    const fs::path old_tgz = packed / "openai-codex-9.9.8.tgz", main_tgz = packed / "openai-codex-9.9.9.tgz",
                   platform_tgz = packed / ("openai-codex-9.9.9-" + platform + ".tgz");
    ASSERT_TRUE(fs::exists(old_tgz) && fs::exists(main_tgz) && fs::exists(platform_tgz));
    npm_run({"install", "-g", "--prefix", prefix.string(), old_tgz.string(), "--offline"}, pack_cache);

    // The registry: the latest version, the package document with both versions, their archives.
    auto served = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    auto archive = [served, mutex](std::string name, fs::path file) {
        return [served, mutex, name, bytes = slurp_bytes(file)](const fakes::Request&) {
            std::lock_guard lock(*mutex);
            ++(*served)[name];
            return fakes::Answer{fakes::FakeHttp::text(200, bytes)};
        };
    };
    npm.latest("@openai/codex", "9.9.9");
    bj::object main_doc = bj::parse(slurp_bytes(work / "main/package.json")).as_object();
    main_doc["dist"] = {{"tarball", npm.origin() + "/archives/main.tgz"}, {"integrity", integrity(main_tgz)}};
    bj::object platform_doc = bj::parse(slurp_bytes(work / "platform/package.json")).as_object();
    platform_doc["dist"] = {{"tarball", npm.origin() + "/archives/platform.tgz"}, {"integrity", integrity(platform_tgz)}};
    const bj::object package{{"name", "@openai/codex"},
                             {"dist-tags", {{"latest", "9.9.9"}}},
                             {"versions", {{"9.9.9", main_doc}, {"9.9.9-" + platform, platform_doc}}}};
    npm.route("/@openai%2fcodex", [text = bj::serialize(package)](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, text)};
    });
    npm.route("/@openai/codex/9.9.9-" + platform, [text = bj::serialize(platform_doc)](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, text)};
    });
    npm.route("/archives/main.tgz", archive("main", main_tgz));
    npm.route("/archives/platform.tgz", archive("platform", platform_tgz));

    ASSERT_NO_FATAL_FAILURE(start(prefix / "bin", {{"npm_config_registry", npm.origin()},
                                                   {"npm_config_cache", (work / "station-cache").string()},
                                                   {"npm_config_update_notifier", "false"},
                                                   {"npm_config_audit", "false"},
                                                   {"npm_config_fund", "false"}}));
    std::optional<bj::array> list;
    ASSERT_TRUE(testing::eventually([&] { return (list = checked_list()).has_value(); }, 60s));
    auto codex = (*list)[2].as_object();
    EXPECT_EQ(codex.at("version"), "9.9.8") << bj::serialize(codex);
    EXPECT_EQ(codex.at("latest"), "9.9.9");
    EXPECT_EQ(codex.at("updatable"), true);
    EXPECT_FALSE(codex.contains("note")) << bj::serialize(codex);

    auto [status, started] = send("POST", "/updates", R"({"id":"codex"})");
    ASSERT_EQ(status, 200) << bj::serialize(started);
    EXPECT_EQ(started.at(2).at("state"), "updating");
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto now = checked_list();
            if (!now) return false;
            codex = (*now)[2].as_object();
            return codex.at("state") != "updating";
        },
        120s));
    EXPECT_EQ(codex.at("state"), "idle") << bj::serialize(codex);
    EXPECT_EQ(codex.at("version"), "9.9.9") << bj::serialize(codex);
    EXPECT_EQ(codex.at("newer"), false);
    EXPECT_FALSE(codex.contains("message")) << bj::serialize(codex);
    {
        std::lock_guard lock(*mutex);
        // The platform build came once, by the station's own download; npm took it from its cache.
        EXPECT_EQ((*served)["platform"], 1);
        EXPECT_EQ((*served)["main"], 1);
    }
    const auto out = stop();
    // The real `npm cache add` took the build the station fetched.
    EXPECT_EQ(out.find("Codex's build not"), std::string::npos) << out;
    EXPECT_NE(out.find("updating or installing a runtime"), std::string::npos) << out;
}

// Claude Code missing from the station's PATH, installed at a member's request by the vendor's
// installer road: the real curl and bash run the installer script from the loopback vendors'
// origin, and it downloads the real Claude Code of tests/e2e, packed by the real zstd, from the
// loopback release base. The station watches the download grow against the compressed build's
// size in the release's manifest, and the tool it finds on its PATH afterwards is the installed
// one answering the real --version.
TEST_F(UpdatesProof, TheInstallerScriptInstallsTheRealClaudeCode) {
    const fs::path home = station.dir.path(), local_bin = home / ".local/bin";
    const fs::path build = fs::canonical(e2e::claude_program()), packed = home / "claude.zst";
    auto zstd = testing::run({.args = {e2e::on_path("zstd"), "-q", "-1", "-T2", "-o", packed.string(), build.string()}},
                             120s);
    ASSERT_EQ(zstd.status, 0) << zstd.err;
    const std::string version = pinned_version("@anthropic-ai/claude-code"), platform(updates::platform());
    fakes::FakeClaudeReleases releases(npm, version, platform, slurp_bytes(packed), fs::file_size(build));
    fs::remove(packed);
    npm.latest("@anthropic-ai/claude-code", version);
    npm.latest("@openai/codex", pinned_version("@openai/codex"));
    ASSERT_NO_FATAL_FAILURE(start(local_bin));

    std::optional<bj::array> list;
    ASSERT_TRUE(testing::eventually([&] { return (list = checked_list()).has_value(); }, 60s));
    auto claude = (*list)[1].as_object();
    EXPECT_EQ(claude.at("installed"), false) << bj::serialize(claude);
    EXPECT_EQ(claude.at("updatable"), true) << bj::serialize(claude);

    auto [status, started] = send("POST", "/updates", R"({"id":"claude"})");
    ASSERT_EQ(status, 200) << bj::serialize(started);
    EXPECT_EQ(started.at(1).at("state"), "updating");
    // The download waits halfway: the item shows it against the compressed build's size (curl may
    // hold the last few kilobytes of what came in its buffer).
    const std::string shown = "正在下载 " + version + "（" + std::to_string((releases.compressed_size() + 500'000) / 1'000'000) + " MB）";
    const auto half = static_cast<std::int64_t>(releases.held_at() * 100 / releases.compressed_size());
    auto claude_now = [&] {
        auto now = checked_list();
        if (now) claude = (*now)[1].as_object();
        return now.has_value();
    };
    EXPECT_TRUE(testing::eventually(
        [&] {
            if (!claude_now()) return false;
            const auto* progress = claude.if_contains("progress");
            const auto* percent = claude.if_contains("percent");
            return progress && *progress == bj::value(shown) && percent && percent->is_int64() &&
                   percent->as_int64() >= half - 1 && percent->as_int64() <= half;
        },
        120s))
        << bj::serialize(claude);
    releases.release();
    ASSERT_TRUE(testing::eventually([&] { return claude_now() && claude.at("state") != "updating"; }, 300s))
        << bj::serialize(claude) << stop();
    EXPECT_EQ(claude.at("state"), "idle") << bj::serialize(claude);
    EXPECT_EQ(claude.at("installed"), true);
    EXPECT_EQ(claude.at("version"), bj::value(version));
    EXPECT_EQ(claude.at("newer"), false);
    EXPECT_FALSE(claude.contains("message")) << bj::serialize(claude);
    EXPECT_FALSE(claude.contains("progress")) << bj::serialize(claude);
    EXPECT_EQ(fs::canonical(local_bin / "claude"), fs::canonical(home / ".local/share/claude/versions" / version));
    EXPECT_TRUE(fs::is_empty(home / ".claude/downloads"));
    // The script read the latest version and the compressed build's manifest and downloaded the
    // build once; the station's watch read the latest version and both manifests itself.
    const std::string base = "/claude-code-releases/";
    EXPECT_EQ(releases.asked("/install.sh"), 1u);
    EXPECT_EQ(releases.asked(base + version + "/" + platform + "/claude.zst"), 1u);
    EXPECT_EQ(releases.asked(base + "latest"), 2u);
    EXPECT_EQ(releases.asked(base + version + "/manifest.zst.json"), 2u);
    EXPECT_EQ(releases.asked(base + version + "/manifest.json"), 1u);
    const auto out = stop();
    EXPECT_NE(out.find("updating or installing a runtime"), std::string::npos) << out;
    EXPECT_EQ(out.find("the runtime not updated"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane
