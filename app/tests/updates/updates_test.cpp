#include "updates/updates.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sys/stat.h>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "eventually.hpp"
#include "fake_cloud.hpp"
#include "fake_npm.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "process_run.hpp"
#include "settings.hpp"
#include "updates_fixture.hpp"

namespace fs = std::filesystem;
using orvane::updates::Channel;

namespace {

namespace asio = boost::asio;
using namespace orvane;
using updates::How;
using updates::HowOrNote;
using updates::Updates;
using namespace updates_fixture;

TEST(Versions, NewerComparesDigitRuns) {
    struct Case {
        std::string_view a, b;
        bool newer;
    };
    for (const auto& c : std::vector<Case>{{"0.1.9", "0.1.10", true},
                                           {"1.2", "1.2.0", true},
                                           {"1.2.0", "1.2", false},
                                           {"1", "1", false},
                                           {"2.0.0", "2.0.0-beta.1", true},
                                           {"1.99999999999999999999999", "1.1", true}})
        EXPECT_EQ(updates::newer(c.a, c.b), c.newer) << c.a << " / " << c.b;
    EXPECT_EQ(updates::version_parts("2.10.3-beta.4"), (std::vector<std::uint64_t>{2, 10, 3, 4}));
}

TEST(Versions, VersionInTakesTheFirstDottedWord) {
    struct Case {
        std::string_view text;
        std::optional<std::string> version;
    };
    for (const auto& c : std::vector<Case>{{"2.1.346 (Claude Code)", "2.1.346"},
                                           {"codex-cli 0.172.0", "0.172.0"},
                                           {"vv1.2.3-rc.1", "1.2.3-rc.1"},
                                           {"1.", std::nullopt},
                                           {"1.a", std::nullopt},
                                           {"none", std::nullopt},
                                           {"tool\u3000(3.4),x", "3.4"}})
        EXPECT_EQ(updates::version_in(c.text), c.version) << c.text;
}

TEST(UpdatesService, BetaBuildIsFixedFromTheReleaseThenTheConfiguration) {
    struct Case {
        std::optional<std::string> channel_file;
        std::string config;
        bool beta;
    };
    for (const auto& c : std::vector<Case>{{"beta\n", "{}", true},
                                           {"Beta", "{}", false},
                                           {"beta", R"({"updateChannel":"nightly"})", true},
                                           {std::nullopt, R"({"updateChannel":" beta "})", true},
                                           {"stable", R"({"updateChannel":"beta"})", false}}) {
        Service s;
        if (c.channel_file) write(s.app / "CHANNEL", *c.channel_file);
        EXPECT_EQ(s.make(c.config)->beta_build(), c.beta) << c.channel_file.value_or("-") << c.config;
    }
}

TEST(UpdatesService, StationEntryAfterACheck) {
    Service s;
    write(s.app / "BUILD", "57");
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58","notes":"x"})");
    s.make();
    s.check();
    auto station = s.entry(0);
    ASSERT_TRUE(station.contains("checkedAt"));
    station.erase("checkedAt");
    EXPECT_EQ(boost::json::serialize(station),
              R"({"id":"station","name":"orvane station","installed":true,"version":"0.1.57","latest":"0.1.58",)"
              R"("newer":true,"downgrade":false,"channel":"stable","auto":false,"updatable":true,"state":"idle"})");
    // Every entry carries the same check time.
    EXPECT_EQ(s.entry(1).at("checkedAt"), s.entry(2).at("checkedAt"));
}

TEST(UpdatesService, StationNotes) {
    {
        // Another release directory: not installed by the install script.
        Service s;
        s.app = s.dir.path() / "elsewhere";
        write(s.app / "BUILD", "57");
        s.make();
        s.check();
        auto e = s.entry(0);
        EXPECT_EQ(e.at("note"), "不是用安装脚本装的，没法在这里更新");
        EXPECT_EQ(e.at("updatable"), false);
        EXPECT_FALSE(e.contains("channel"));
        EXPECT_FALSE(e.contains("auto"));
    }
    {
        Service s;
        s.app = s.dir.path() / "Orvane.app/Contents/Resources";
        fs::create_directories(s.app);
        s.make();
        s.check();
        EXPECT_EQ(s.entry(0).at("note"), "随 orvane 桌面端一起更新");
    }
    {
        // Out of a workspace: the feed is not read.
        Service s;
        s.origin.reset();
        write(s.app / "BUILD", "57");
        s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
        s.make();
        s.check();
        auto e = s.entry(0);
        EXPECT_EQ(e.at("note"), "还没加入 workspace，无从更新");
        EXPECT_FALSE(e.contains("latest"));
        EXPECT_EQ(e.at("updatable"), false);
        EXPECT_TRUE(s.cloud.posts("/releases/station.json").empty());
    }
}

TEST(UpdatesService, AFeedThatFailsLeavesNoLatestAndOneWarning) {
    Service s;
    write(s.app / "BUILD", "57");
    s.make();
    orvane::testing::LogCapture log;
    s.check();
    EXPECT_FALSE(s.entry(0).contains("latest"));
    int warned = 0;
    for (const auto& line : log.lines())
        if (line.contains("the station's latest release not read")) {
            ++warned;
            EXPECT_TRUE(line.contains(s.cloud.origin() + "/releases/station.json: 404 Not Found")) << line;
        }
    EXPECT_EQ(warned, 1);
    // A feed that is not an object with a text version gives nothing, and no warning.
    s.cloud.answer("/releases/station.json", 200, R"({"version":58})");
    log.clear();
    s.check();
    EXPECT_FALSE(s.entry(0).contains("latest"));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.contains("latest release not read")) << line;
}

TEST(UpdatesService, LatestShowsOnlyOnTheChannelItWasReadFor) {
    Service s;
    write(s.app / "BUILD", "57");
    write(s.app / "CHANNEL", "beta");
    s.cloud.answer("/releases/station-beta.json", 200, R"({"version":"0.1.60"})");
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.50"})");
    s.make();
    s.check();
    EXPECT_EQ(s.entry(0).at("latest"), "0.1.60");
    // Switched to stable by hand (no check yet): the beta release is not shown.
    auto edited = s.u->keep_channel(Channel::stable);
    ASSERT_TRUE(edited);
    auto e = s.entry(0);
    EXPECT_FALSE(e.contains("latest"));
    EXPECT_EQ(e.at("newer"), false);
    EXPECT_EQ(e.at("downgrade"), false);
    // Read on stable: a beta build newer than stable's release is offered a downgrade.
    s.check();
    e = s.entry(0);
    EXPECT_EQ(e.at("latest"), "0.1.50");
    EXPECT_EQ(e.at("downgrade"), true);
    EXPECT_EQ(e.at("channel"), "stable");
}

TEST(UpdatesService, AStableBuildFollowingBetaNeverShowsADowngrade) {
    Service s;
    write(s.app / "BUILD", "57");
    write(s.app / "CHANNEL", "stable");
    s.cloud.answer("/releases/station-beta.json", 200, R"({"version":"0.1.50"})");
    s.make(R"({"updateChannel":"beta"})");
    s.check();
    EXPECT_EQ(s.entry(0).at("latest"), "0.1.50");
    EXPECT_EQ(s.entry(0).at("downgrade"), false);
}

// Agent tools.

updates::FoundCommand found_at(const fs::path& path) {
    auto c = updates::find_command(path.filename().string(), {{"PATH", path.parent_path().string()}});
    if (!c) throw std::runtime_error("not found: " + path.string());
    return *c;
}

std::string shown(const HowOrNote& h) {
    if (const auto* note = std::get_if<std::string>(&h)) return "note: " + *note;
    const auto& how = std::get<How>(h);
    std::string out = how.program.string();
    for (const auto& a : how.args) out += " " + a;
    return out;
}

TEST(AgentTools, FindCommandSkipsDirectoriesAndFilesWithoutExecuteBits) {
    orvane::testing::TempDir dir;
    const auto d1 = dir.path() / "d1", d2 = dir.path() / "d2", d3 = dir.path() / "d3";
    fs::create_directories(d1 / "claude");
    write(d2 / "claude", "#!/bin/sh\n");
    auto real = script(dir.path() / "real/claude.js", "echo 1.0.0");
    fs::create_directories(d3);
    fs::create_symlink(real, d3 / "claude");
    updates::Env env{{"PATH", d1.string() + ":" + d2.string() + ":" + d3.string()}};
    auto found = updates::find_command("claude", env);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, d3 / "claude");
    EXPECT_EQ(found->real, fs::canonical(real));
    EXPECT_FALSE(updates::find_command("claude", {{"PATH", d1.string()}}));
    EXPECT_FALSE(updates::find_command("claude", {}));
}

TEST(AgentTools, HowToUpdateFollowsHowTheToolWasInstalled) {
    orvane::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto origins = origins::Origins::at("http://127.0.0.1:9");
    const fs::path brew_bin = root / "brew-bin";
    auto brew = script(brew_bin / "brew", "exit 0");
    // The tool as the PATH shows it: a link named `command` in a directory of its own.
    auto link = [&](std::string dirname, std::string command, const fs::path& target) {
        fs::create_directories(root / "tools" / dirname);
        fs::create_symlink(target, root / "tools" / dirname / command);
        return found_at(root / "tools" / dirname / command);
    };
    auto cask = link("cask", "codex", script(root / "Caskroom/codex/1/codex", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, cask, {}, origins)),
              "note: Codex 是用 Homebrew 装的，但 station 找不到 brew");
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, cask, {{"PATH", brew_bin.string()}}, origins)),
              brew.string() + " upgrade --cask codex");
    auto cellar = link("cellar", "claude", script(root / "Cellar/claude-code/1/bin/claude", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kClaude, cellar, {{"PATH", brew_bin.string()}}, origins)),
              brew.string() + " upgrade claude-code");
    // npm outside a global tree: no prefix to give.
    auto loose = link("loose", "claude", script(root / "proj/node_modules/x/cli.js", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kClaude, loose, {}, origins)),
              "note: 无法确定 " + (root / "proj/node_modules/x/cli.js").string() + " 的 npm 全局安装目录，要在那台机器上自己更新");
    // A global tree with its own npm.
    auto npm = script(root / "g/bin/npm", "");
    auto global = link("global", "claude", script(root / "g/lib/node_modules/@anthropic-ai/claude-code/cli.js", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kClaude, global, {}, origins)),
              npm.string() + " install -g @anthropic-ai/claude-code@latest --prefix " + (root / "g").string());
    auto global_codex = link("global-codex", "codex", script(root / "h/lib/node_modules/@openai/codex/bin/codex.js", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, global_codex, {}, origins)),
              "note: Codex 是用 npm 装的，但 station 找不到 npm");
    // Anywhere else: Claude Code updates itself; Codex cannot be updated from here.
    auto own = link("own", "claude", script(root / "local/claude", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kClaude, own, {}, origins)), (root / "tools/own/claude").string() + " update");
    auto odd = link("odd", "codex", script(root / "opt/codex", ""));
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, odd, {}, origins)),
              "note: 装在 " + (root / "opt/codex").string() + "，不是 npm 或 Homebrew 装的，要在那台机器上自己更新");
    // Vite+: the vp beside the tool when it is the same file, else the one on the PATH.
    auto vp = script(root / "vite/bin/vp", "");
    EXPECT_EQ(shown(updates::how_to_update(Updates::kClaude, found_at(vp), {}, origins)),
              vp.string() + " install -g @anthropic-ai/claude-code@latest");
    auto vite = link("vite", "codex", vp);
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, vite, {}, origins)),
              "note: Codex 是用 Vite+ 装的，但 station 找不到对应的 vp");
    EXPECT_EQ(shown(updates::how_to_update(Updates::kCodex, vite, {{"PATH", vp.parent_path().string()}}, origins)),
              vp.string() + " install -g @openai/codex@latest");
}

TEST(AgentTools, CodexStandaloneGetsTheInstallerScript) {
    orvane::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const auto origins = origins::Origins::at("http://127.0.0.1:9");
    auto real = script(root / ".codex/packages/standalone/releases/r1/bin/codex", "");
    fs::create_directories(root / "local-bin");
    fs::create_symlink(real, root / "local-bin/codex");
    auto how = updates::how_to_update(Updates::kCodex, found_at(root / "local-bin/codex"), {}, origins);
    ASSERT_TRUE(std::holds_alternative<How>(how)) << shown(how);
    const auto& h = std::get<How>(how);
    EXPECT_EQ(h.program, "/bin/sh");
    ASSERT_EQ(h.args.size(), 5u);
    EXPECT_EQ(h.args[0], "-c");
    EXPECT_EQ(h.args[1], "set -eu\ninstaller=\"$(curl -fsSL 'http://127.0.0.1:9/codex/install.sh')\"\n"
                         "CODEX_HOME=\"$1\" CODEX_INSTALL_DIR=\"$2\" CODEX_NON_INTERACTIVE=1 sh -c \"$installer\" -- --release latest");
    EXPECT_EQ(h.args[2], "orvane-codex-update");
    EXPECT_EQ(h.args[3], (root / ".codex").string());
    EXPECT_EQ(h.args[4], (root / "local-bin").string());
    // Installed inside the standalone tree itself: no entry to give.
    auto inside = updates::how_to_update(Updates::kCodex, found_at(real), {}, origins);
    EXPECT_EQ(shown(inside), "note: 无法确定 " + real.string() + " 的 standalone 安装入口，要在那台机器上自己更新");
}

TEST(AgentTools, HowToInstall) {
    orvane::testing::TempDir dir;
    const auto origins = origins::Origins::at("http://127.0.0.1:9");
    auto npm = script(dir.path() / "a/npm", "");
    script(dir.path() / "a/brew", "");
    auto brew = script(dir.path() / "b/brew", "");
    EXPECT_EQ(shown(updates::how_to_install(Updates::kCodex, {{"PATH", "/nonexistent"}}, origins)),
              "note: 这台机器上没有 npm 也没有 Homebrew：先装 Node（带 npm），再回来安装 Codex");
    EXPECT_EQ(shown(updates::how_to_install(Updates::kCodex, {{"PATH", (dir.path() / "a").string()}}, origins)),
              npm.string() + " install -g @openai/codex@latest");
    EXPECT_EQ(shown(updates::how_to_install(Updates::kCodex, {{"PATH", (dir.path() / "b").string()}}, origins)),
              brew.string() + " install --cask codex");
    EXPECT_EQ(shown(updates::how_to_install(Updates::kClaude, {}, origins)),
              "/bin/sh -c curl -fsSL 'http://127.0.0.1:9/install.sh' | bash");
}

TEST(AgentTools, ReadRuntimeVersionsAndTheRegistry) {
    Service s;
    s.version_limit = std::chrono::milliseconds(300);
    // Exits 1 with a version printed: no version.
    script(s.bin / "claude", "echo '2.0.0 (Claude Code)'; exit 1");
    // Hangs: no version, killed.
    script(s.bin / "codex", "echo $$ > \"$0.pid\"; exec sleep 60");
    s.npm.latest("@anthropic-ai/claude-code", "2.1.0");
    s.make();
    orvane::testing::LogCapture log;
    s.check();
    auto claude = s.entry(1), codex = s.entry(2);
    EXPECT_EQ(claude.at("installed"), true);
    EXPECT_FALSE(claude.contains("version"));
    EXPECT_EQ(claude.at("latest"), "2.1.0");
    EXPECT_EQ(claude.at("updatable"), true);
    EXPECT_EQ(codex.at("installed"), true);
    EXPECT_FALSE(codex.contains("version"));
    EXPECT_FALSE(codex.contains("latest"));
    auto pid = files::read_file(s.bin / "codex.pid");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(orvane::testing::eventually([&] { return ::kill(std::stoi(*pid), 0) != 0; }));
    int warned = 0;
    for (const auto& line : log.lines()) {
        if (line.contains("the runtime's latest version not read")) {
            ++warned;
            EXPECT_TRUE(line.contains("runtime=codex")) << line;
        }
        EXPECT_FALSE(line.contains("timed out")) << line;
    }
    EXPECT_EQ(warned, 1);
}

TEST(AgentTools, VersionFromOutputThenErrorStream) {
    Service s;
    script(s.bin / "codex", "echo warning >&2; echo 'codex-cli 0.172.0'");
    script(s.bin / "claude", "echo 'no version here'");
    s.npm.latest("@openai/codex", "0.173.0");
    s.make();
    s.check();
    EXPECT_EQ(s.entry(2).at("version"), "0.172.0");
    EXPECT_EQ(s.entry(2).at("newer"), true);
    EXPECT_EQ(s.entry(1).at("installed"), true);
    EXPECT_FALSE(s.entry(1).contains("version"));
}

TEST(AgentTools, RegistryUnreachableKeepsWhatIsInstalled) {
    Service s;
    script(s.bin / "claude", "echo '2.1.346 (Claude Code)'");
    s.make();
    // Aimed at a port nobody listens on.
    updates::Reach reach{.pool = &s.pool, .origins = origins::Origins::at("http://127.0.0.1:9")};
    auto u = Updates::create(s.app, s.data, {{"PATH", s.bin.string()}}, settings::Settings::open(s.data / "config.json", s.data).value(),
                             [] { return std::nullopt; }, std::move(reach));
    orvane::testing::LogCapture log;
    orvane::testing::run_async(s.io, [&](auto&) { return u->check(); });
    auto claude = u->get_json_list().at(1).as_object();
    EXPECT_EQ(claude.at("version"), "2.1.346");
    EXPECT_FALSE(claude.contains("latest"));
    int warned = 0;
    for (const auto& line : log.lines()) warned += line.contains("the runtime's latest version not read") ? 1 : 0;
    EXPECT_EQ(warned, 2);
}

// Requests and checks.

TEST(UpdatesService, UpdateRefusals) {
    Service s;
    s.app = s.dir.path() / "elsewhere";
    fs::create_directories(s.app);
    s.make();
    struct Case {
        std::string_view id;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{"Station", "没有 Station 这一项"},
                                           {" station", "没有  station 这一项"},
                                           {"", "没有  这一项"}}) {
        auto r = s.update(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), c.error);
    }
    s.check();
    EXPECT_EQ(s.update("station").error().full(), "orvane station：不是用安装脚本装的，没法在这里更新");
    EXPECT_EQ(s.update("codex").error().full(), "Codex：这台机器上没有 npm 也没有 Homebrew：先装 Node（带 npm），再回来安装 Codex");
    s.u->begin(Updates::kStation);
    EXPECT_EQ(s.update("claude").error().full(), "station 正在更新，等它完成再安装Claude Code");
    EXPECT_EQ(s.update("station").error().full(), "orvane station 正在更新");
}

TEST(UpdatesService, BusyItemsHoldEachOtherBack) {
    Service s;
    write(s.app / "BUILD", "57");
    script(s.bin / "claude", "echo '2.1.0 (Claude Code)'");
    s.make();
    s.check();
    s.u->begin(Updates::kCodex);
    s.u->begin(Updates::kClaude);
    EXPECT_EQ(s.update("station").error().full(), "Claude Code 正在安装或更新，等它完成再更新 station");
    EXPECT_EQ(s.update("claude").error().full(), "Claude Code 正在更新");
    s.u->finish(Updates::kClaude, std::nullopt, std::nullopt);
    s.u->finish(Updates::kCodex, std::nullopt, std::nullopt);
    s.u->begin(Updates::kStation);
    EXPECT_EQ(s.update("claude").error().full(), "station 正在更新，等它完成再更新Claude Code");
    // Past every refusal: the tool is marked busy by the request itself.
    s.u->finish(Updates::kStation, std::nullopt, std::nullopt);
    EXPECT_TRUE(s.update("claude"));
    EXPECT_EQ(s.entry(1).at("state"), "updating");
}

TEST(UpdatesService, TwoChecksAtOnceRunOne) {
    Service s;
    s.make();
    orvane::testing::run_async(s.io, [&](auto&) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (s.u->check() && s.u->check());
    });
    EXPECT_EQ(s.npm.asked("@openai/codex"), 1u);
    EXPECT_TRUE(s.u->checked_at());
}

TEST(UpdatesService, SetAutoAndChannel) {
    Service s;
    write(s.app / "BUILD", "57");
    s.make();
    auto watch = s.u->changes();
    orvane::testing::run_async(s.io, [&](auto&) -> asio::awaitable<void> {
        // Off while off: no check.
        EXPECT_TRUE(co_await s.u->set_auto(false));
        EXPECT_EQ(s.npm.asked("@openai/codex"), 0u);
        EXPECT_FALSE(watch.has_changed());
        EXPECT_TRUE(co_await s.u->set_auto(true));
        EXPECT_EQ(s.npm.asked("@openai/codex"), 1u);
        EXPECT_TRUE(co_await s.u->set_auto(true));
        EXPECT_EQ(s.npm.asked("@openai/codex"), 2u);
        EXPECT_TRUE(co_await s.u->set_channel(Channel::stable));
        EXPECT_EQ(s.npm.asked("@openai/codex"), 3u);
        EXPECT_TRUE(co_await s.u->set_channel(Channel::beta));
    });
    EXPECT_EQ(s.u->channel(), Channel::beta);
    auto raw = files::read_file(s.data / "config.json");
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->contains(R"("updateChannel": "beta")") || raw->contains(R"("updateChannel":"beta")")) << *raw;
    EXPECT_TRUE(s.u->auto_update());
    // A station with a note refuses both and changes nothing.
    Service t;
    t.app = t.dir.path() / "elsewhere";
    fs::create_directories(t.app);
    t.make();
    t.check();
    orvane::testing::run_async(t.io, [&](auto&) -> asio::awaitable<void> {
        auto r = co_await t.u->set_auto(true);
        EXPECT_EQ(r.error().full(), "orvane station：不是用安装脚本装的，没法在这里更新");
        r = co_await t.u->set_channel(Channel::beta);
        EXPECT_EQ(r.error().full(), "orvane station：不是用安装脚本装的，没法在这里更新");
    });
    EXPECT_FALSE(t.u->auto_update());
    EXPECT_EQ(t.u->channel(), Channel::stable);
}

TEST(UpdatesService, ToUpdateTo) {
    Service s;
    write(s.app / "BUILD", "57");
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.58"})");
    s.make(R"({"autoUpdate":true})");
    s.check();
    EXPECT_EQ(s.u->to_update_to(), "0.1.58");
    // A tool being installed holds it back.
    s.u->begin(Updates::kCodex);
    EXPECT_EQ(s.u->to_update_to(), std::nullopt);
    s.u->finish(Updates::kCodex, std::nullopt, std::nullopt);
    EXPECT_EQ(s.u->to_update_to(), "0.1.58");
    // The version tried once is not tried again; a newer one is.
    s.u->set_attempted("0.1.58");
    EXPECT_EQ(s.u->to_update_to(), std::nullopt);
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.59"})");
    s.check();
    EXPECT_EQ(s.u->to_update_to(), "0.1.59");
    // A downgrade never.
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.56"})");
    s.check();
    EXPECT_EQ(s.u->to_update_to(), std::nullopt);
    // Read on another channel than the one now in force.
    s.cloud.answer("/releases/station.json", 200, R"({"version":"0.1.59"})");
    s.check();
    ASSERT_TRUE(s.u->keep_channel(Channel::beta));
    EXPECT_EQ(s.u->to_update_to(), std::nullopt);
    ASSERT_TRUE(s.u->keep_channel(Channel::stable));
    EXPECT_EQ(s.u->to_update_to(), "0.1.59");
    // Self-update off.
    s.make(R"({"autoUpdate":false})");
    s.check();
    EXPECT_EQ(s.u->to_update_to(), std::nullopt);
}

TEST(UpdatesService, ABusyItemKeepsItsProgressThroughACheck) {
    Service s;
    write(s.app / "BUILD", "57");
    s.make();
    s.check();
    s.u->begin(Updates::kStation);
    s.u->progress(Updates::kStation, "下载中", 40);
    write(s.app / "BUILD", "58");
    s.check();
    auto e = s.entry(0);
    EXPECT_EQ(e.at("state"), "updating");
    EXPECT_EQ(e.at("progress"), "下载中");
    EXPECT_EQ(e.at("percent"), 40);
    EXPECT_EQ(e.at("version"), "0.1.57");
    s.u->finish(Updates::kStation, "失败了", std::nullopt);
    s.check();
    e = s.entry(0);
    EXPECT_EQ(e.at("state"), "failed");
    EXPECT_EQ(e.at("message"), "失败了");
    EXPECT_EQ(e.at("version"), "0.1.58");
}

TEST(UpdatesService, SayWakesWatchersOnlyOnAChangeWhileBusy) {
    Service s;
    s.make();
    auto watch = s.u->changes();
    s.u->say(Updates::kCodex, "x", 1);
    EXPECT_FALSE(watch.has_changed());
    s.u->begin(Updates::kCodex);
    watch.borrow_and_update();
    s.u->say(Updates::kCodex, "x", 1);
    EXPECT_TRUE(watch.has_changed());
    watch.borrow_and_update();
    s.u->say(Updates::kCodex, "x", 1);
    EXPECT_FALSE(watch.has_changed());
    s.u->progress(Updates::kCodex, "x", 1);
    EXPECT_TRUE(watch.has_changed());
}

TEST(UpdatesService, CheckLoopPacesItsRounds) {
    for (bool on : {false, true}) {
        Service s;
        s.make(on ? R"({"autoUpdate":true})" : "{}");
        auto& io = s.io;
        asio::co_spawn(io, Updates::check_loop(s.u, s.time.time()), asio::detached);
        auto checks = [&] { return s.npm.asked("@openai/codex"); };
        auto settle = [&](std::size_t n) {
            return orvane::testing::eventually([&] {
                io.poll();
                return checks() == n && !s.time.waits().empty();
            });
        };
        // The first round at once.
        ASSERT_TRUE(settle(1));
        for (int round = 1; round <= 36; ++round) {
            s.time.advance(std::chrono::seconds(600));
            const std::size_t want = on ? 1 + round : 1 + round / 36;
            ASSERT_TRUE(settle(want)) << "on=" << on << " round " << round << " checks " << checks();
        }
        s.u.reset();
        s.time.advance(std::chrono::seconds(600));
        io.poll();
        io.stop();
    }
}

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
