// Installing and updating the agent tools: the run of a tool's command, its progress and
// outcome, and the two downloads (Codex's build into npm's cache, Claude Code's installer watched).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "base/files.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "updates_fixture.hpp"

namespace {

using namespace updates_fixture;
using namespace orvane;
using updates::How;

// The tool's own directory, resolved (the tools' paths are compared resolved).
fs::path root_of(Service& s) { return fs::canonical(s.dir.path()); }

// A `codex` under a Homebrew Caskroom that reports the version in `<root>/codex-version`.
void cask_codex(Service& s, std::string_view version) {
    const fs::path root = root_of(s);
    write(root / "codex-version", version);
    auto real = script(root / "Caskroom/codex/1/codex", "echo \"codex-cli $(cat " + (root / "codex-version").string() + ")\"");
    fs::create_symlink(real, s.bin / "codex");
}

// A wait for `<root>/go` that gives up after 30 s, for scripts that pause until the test says.
std::string wait_for_go(Service& s) {
    return "i=0; while [ ! -e " + (root_of(s) / "go").string() + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
}

TEST(ToolUpdate, BrewOutputBecomesProgressOncePerChange) {
    Service s;
    cask_codex(s, "9.9.8");
    script(s.bin / "brew", "echo '==> Downloading a'\necho '==> Downloading b'\necho '  ==> Pouring c'\n" + wait_for_go(s) +
                               "echo 9.9.9 > " + (root_of(s) / "codex-version").string());
    s.npm.latest("@openai/codex", "9.9.9");
    s.make();
    s.check();
    int refreshed = 0;
    s.u->set_login_refresh([&] { ++refreshed; });
    auto watch = s.u->changes();
    const std::uint64_t before = *watch.borrow_and_update();
    ASSERT_TRUE(s.update("codex"));
    ASSERT_TRUE(s.step_until([&] { return text_of(s.entry(2), "progress") == "正在安装…"; }));
    // The request's own mark, "正在下载…" once for both download lines, then "正在安装…".
    EXPECT_EQ(*watch.borrow() - before, 3u);
    write(root_of(s) / "go", "");
    ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") == "idle"; }));
    auto e = s.entry(2);
    EXPECT_EQ(e.at("version"), "9.9.9");
    EXPECT_FALSE(e.contains("message"));
    EXPECT_EQ(refreshed, 1);
}

TEST(ToolUpdate, AFailedRunSaysWhyOnItsItem) {
    std::string ten, long_line(700, 'y');
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    long_line.replace(0, 1, "z");
    struct Case {
        std::string output;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{"\n   \n\t\n", "更新失败，没有输出"},
                                           {ten, "line 7\nline 8\nline 9\nline 10"},
                                           {"first\n" + long_line + "\n", std::string(600, 'y')}}) {
        Service s;
        cask_codex(s, "9.9.8");
        write(root_of(s) / "said", c.output);
        script(s.bin / "brew", "cat " + (root_of(s) / "said").string() + "\nexit 1");
        s.npm.latest("@openai/codex", "9.9.9");
        s.make();
        s.check();
        int refreshed = 0;
        s.u->set_login_refresh([&] { ++refreshed; });
        orvane::testing::LogCapture log;
        ASSERT_TRUE(s.update("codex"));
        ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") == "failed"; })) << c.message;
        EXPECT_EQ(text_of(s.entry(2), "message"), c.message);
        EXPECT_EQ(s.entry(2).at("version"), "9.9.8");
        EXPECT_TRUE(log.contains("the runtime not updated runtime=codex")) << c.message;
        EXPECT_EQ(refreshed, 1);
    }
}

TEST(ToolUpdate, ACommandThatNeverEndsIsKilledWithItsGroup) {
    for (bool own_limit : {false, true}) {
        Service s;
        if (own_limit) s.limits.command_limit = std::chrono::milliseconds(200);
        cask_codex(s, "9.9.8");
        const fs::path pid = root_of(s) / "pid";
        auto brew = script(s.bin / "brew", "echo $$ > " + pid.string() + ".tmp; mv " + pid.string() + ".tmp " + pid.string() +
                                               "\nsleep 1000 &\nwait");
        s.make();
        s.check();
        ASSERT_TRUE(s.update("codex"));
        ASSERT_TRUE(s.step_until([&] { return fs::exists(pid); }, std::chrono::milliseconds(0)));
        const pid_t group = std::stoi(read(pid));
        ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") == "failed"; },
                                 own_limit ? std::chrono::milliseconds(0) : std::chrono::seconds(600)));
        EXPECT_EQ(text_of(s.entry(2), "message"), own_limit ? brew.string() + " 没有及时结束" : std::string("超过 10 分钟还没有完成"));
        EXPECT_TRUE(orvane::testing::eventually([&] { return ::kill(-group, 0) != 0; }));
    }
}

// A stop ends the run and its limit's wait at once: that is told as a stop, never as the limit.
TEST(ToolUpdate, AStopIsNotTakenForTheTenMinuteLimit) {
    Service s;
    cask_codex(s, "9.9.8");
    const fs::path pid = root_of(s) / "pid";
    script(s.bin / "brew", "echo $$ > " + pid.string() + ".tmp; mv " + pid.string() + ".tmp " + pid.string() +
                               "\nsleep 1000 &\nwait");
    s.make();
    s.check();
    s.u->start(s.tasks);
    orvane::testing::LogCapture log;
    ASSERT_TRUE(s.update("codex"));
    ASSERT_TRUE(s.step_until([&] { return fs::exists(pid); }, std::chrono::milliseconds(0)));
    const pid_t group = std::stoi(read(pid));
    s.tasks.stop();
    ASSERT_TRUE(s.step_until([&] { return log.contains("the runtime update was cut off by the station's stop"); },
                             std::chrono::milliseconds(0)));
    EXPECT_FALSE(log.contains("the runtime not updated"));
    EXPECT_TRUE(orvane::testing::eventually([&] { return ::kill(-group, 0) != 0; }));
}

// An installer may leave a helper running that keeps the command's output open: the run ends
// with the command, with what it printed, and leaves the helper alone.
TEST(ToolUpdate, ARunEndsWithItsCommandThoughAProcessItLeftHoldsTheOutput) {
    Service s;
    cask_codex(s, "9.9.8");
    const fs::path helper = root_of(s) / "helper";
    script(s.bin / "brew", "sleep 1000 &\necho $! > " + helper.string() + "\necho '==> Pouring codex'\necho 9.9.9 > " +
                               (root_of(s) / "codex-version").string());
    s.npm.latest("@openai/codex", "9.9.9");
    s.make();
    s.check();
    ASSERT_TRUE(s.update("codex"));
    ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") != "updating"; }));
    auto e = s.entry(2);
    EXPECT_EQ(e.at("state"), "idle");
    EXPECT_EQ(e.at("version"), "9.9.9");
    EXPECT_FALSE(e.contains("message"));
    const pid_t left = std::stoi(read(helper));
    EXPECT_EQ(::kill(left, 0), 0);
    ::kill(left, SIGKILL);
}

TEST(ToolUpdate, ARunThatLeftThePathAsItWasSaysSo) {
    {
        // npm updated a copy the PATH does not show.
        Service s;
        const fs::path root = root_of(s);
        auto real = script(root / "g/lib/node_modules/@openai/codex/bin/codex.js", "echo 'codex-cli 9.9.8'");
        fs::create_symlink(real, s.bin / "codex");
        auto npm = script(root / "g/bin/npm", "exit 0");
        s.npm.latest("@openai/codex", "9.9.9");
        s.make();
        s.check();
        ASSERT_TRUE(s.update("codex"));
        ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") == "failed"; }));
        EXPECT_EQ(text_of(s.entry(2), "message"),
                  npm.string() + " 跑完了，但 codex 还是 9.9.8（最新 9.9.9）：可能装到了别处，PATH 上的不是它");
    }
    {
        // An install that the PATH does not reach.
        Service s;
        auto npm = script(s.bin / "npm", "exit 0");
        s.make();
        s.check();
        ASSERT_TRUE(s.update("codex"));
        ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") == "failed"; }));
        EXPECT_EQ(text_of(s.entry(2), "message"), npm.string() + " 跑完了，但 station 的 PATH 上还是找不到 codex：可能装到了别处");
        EXPECT_EQ(s.entry(2).at("installed"), false);
    }
}

TEST(ToolUpdate, TheStationWaitingForAToolLaunchesWhenItsRunEnds) {
    Service s;
    write(s.app / "BUILD", "57");
    s.origin = s.npm.origin();
    s.path_tail = ":/usr/bin:/bin";
    s.npm.route("/releases/station.json",
                [](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::json(200, R"({"version":"0.1.58"})")}; });
    s.npm.route("/install.sh", [](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::text(200, "echo x >> \"$ORVANE_DATA/ran\"\n")};
    });
    cask_codex(s, "9.9.8");
    script(s.bin / "brew", wait_for_go(s));
    s.make(R"({"autoUpdate":true})");
    s.u->begin(updates::Updates::kCodex);
    s.check();
    s.u->finish(updates::Updates::kCodex, std::nullopt, std::nullopt);
    ASSERT_TRUE(s.update("codex"));
    EXPECT_EQ(s.update("station").error().full(), "Codex 正在安装或更新，等它完成再更新 station");
    s.check();
    EXPECT_EQ(s.entry(0).at("state"), "idle");
    write(root_of(s) / "go", "");
    // The script's append makes the file before it writes the line: wait for the line itself.
    ASSERT_TRUE(s.step_until([&] { return read(s.data / "ran") == "x\n"; })) << read(s.data / "ran");
}

TEST(ToolUpdate, PinNpmVersion) {
    struct Case {
        std::vector<std::string> args, pinned;
    };
    for (const auto& c : std::vector<Case>{
             {{"install", "-g", "@openai/codex@latest", "--prefix", "/p"},
              {"install", "-g", "@openai/codex@9.9.9", "--prefix", "/p", "--prefer-offline"}},
             {{"install", "-g", "@openai/codex"}, {"install", "-g", "@openai/codex", "--prefer-offline"}},
             {{"@openai/codex@latest", "@openai/codex@latest"}, {"@openai/codex@9.9.9", "@openai/codex@latest", "--prefer-offline"}}}) {
        How h{.program = "/usr/bin/npm", .args = c.args};
        h.pin_npm_version("@openai/codex", "9.9.9");
        EXPECT_EQ(h.args, c.pinned);
    }
}

TEST(ToolUpdate, StepOfAndTail) {
    struct Case {
        std::string line;
        std::optional<std::string> step;
    };
    for (const auto& c : std::vector<Case>{{"==> Fetching x", "正在下载…"},
                                           {"  ==> Downloading https://x", "正在下载…"},
                                           {"==> Installing", "正在安装…"},
                                           {"==> Linking Binary", "正在安装…"},
                                           {"Setting up Claude Code…", "正在安装…"},
                                           {"==> pouring", std::nullopt},
                                           {"x ==> Pouring", std::nullopt}})
        EXPECT_EQ(updates::step_of(c.line), c.step) << c.line;
    EXPECT_EQ(updates::tail("a\r\nb\r\n"), "a\nb");
    // Characters, not bytes.
    std::string wide, cut;
    for (int i = 0; i < 700; ++i) wide += "中";
    for (int i = 0; i < 600; ++i) cut += "中";
    EXPECT_EQ(updates::tail("x\n" + wide), cut);
}

TEST(ToolUpdate, SayDownloading) {
    struct Case {
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        std::string text;
        std::optional<std::int64_t> percent;
    };
    for (const auto& c : std::vector<Case>{{1'499'999, std::nullopt, "正在下载 V：已下 1 MB", std::nullopt},
                                           {1'500'000, std::nullopt, "正在下载 V：已下 2 MB", std::nullopt},
                                           {5, 0, "正在下载 V：已下 0 MB", std::nullopt},
                                           {250, 1000, "正在下载 V（0 MB）", 25},
                                           {2'000'000, 1'000'000, "正在下载 V（1 MB）", 100}}) {
        Service s;
        s.make();
        s.u->begin(updates::Updates::kCodex);
        s.u->say_downloading(updates::Updates::kCodex, "V", c.done, c.total);
        auto e = s.entry(2);
        EXPECT_EQ(text_of(e, "progress"), c.text) << c.done;
        EXPECT_EQ(e.contains("percent") ? std::optional<std::int64_t>(e.at("percent").as_int64()) : std::nullopt, c.percent)
            << c.done;
    }
}

// Temporary files go to the test's own directory while it runs.
struct ScratchTemp {
    explicit ScratchTemp(const fs::path& dir) {
        if (const char* t = ::getenv("TMPDIR")) before = t;
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScratchTemp() {
        if (before) ::setenv("TMPDIR", before->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::optional<std::string> before;
};

// The registry's documents for Codex 9.9.9 and its build for this machine at /codex.tgz.
void codex_documents(Service& s, std::string version = "9.9.9") {
    s.npm.latest("@openai/codex", version);
    const std::string doc = "/@openai/codex/" + version + "-" + std::string(updates::platform());
    s.npm.route(doc, [origin = s.npm.origin()](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"dist":{"tarball":")" + origin + R"(/codex.tgz"}})")};
    });
}

TEST(ToolUpdate, CodexBuildGoesIntoNpmsCacheFirst) {
    for (bool cache_works : {true, false}) {
        Service s;
        ScratchTemp temp(s.dir.path() / "tmp");
        const fs::path root = root_of(s);
        codex_documents(s);
        const std::string archive(300'000, 'a');
        s.npm.route("/codex.tgz", [archive](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::text(200, archive)}; });
        // npm: `cache add` keeps what it was given; `install` records its arguments.
        script(s.bin / "npm", std::string("if [ \"$1\" = cache ]; then cat \"$3\" > ") + (root / "cached").string() +
                                  "; echo 'npm ERR! no space' >&2; exit " + (cache_works ? "0" : "1") + "; fi\necho \"$@\" > " +
                                  (root / "installed").string());
        s.make();
        s.check();
        orvane::testing::LogCapture log;
        ASSERT_TRUE(s.update("codex"));
        ASSERT_TRUE(s.step_until([&] { return s.entry(2).at("state") != "updating"; }));
        EXPECT_EQ(read(root / "cached"), archive);
        EXPECT_EQ(read(root / "installed"),
                  cache_works ? "install -g @openai/codex@9.9.9 --prefer-offline\n" : "install -g @openai/codex@latest\n");
        EXPECT_EQ(log.contains("Codex's build not put in npm's cache; npm downloads it said=\"npm ERR! no space\"") ||
                      log.contains("Codex's build not put in npm's cache; npm downloads it said=npm ERR! no space"),
                  !cache_works);
        EXPECT_TRUE(fs::is_empty(s.dir.path() / "tmp")) << "the archive and its directory are removed";
    }
}

TEST(ToolUpdate, CodexFetchGivesNothing) {
    struct Case {
        std::string name;
        std::string version;
        bool tarball;
        bool stalls;
        std::optional<std::string> warning;
    };
    for (const auto& c : std::vector<Case>{{"no tarball", "9.9.9", false, false, std::nullopt},
                                           {"a version that is a path", "../../x", true, false, std::nullopt},
                                           {"a stalled download", "9.9.9", true, true, "下载一分钟没有动静"}}) {
        Service s;
        ScratchTemp temp(s.dir.path() / "tmp");
        s.limits.stall = std::chrono::seconds(1);
        if (c.tarball) codex_documents(s, c.version);
        else s.npm.latest("@openai/codex", c.version);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        s.npm.route("/codex.tgz", [stop](const fakes::Request&) {
            fakes::Answer a;
            a.takeover = [stop](asio::ip::tcp::socket socket, fakes::Request) -> asio::awaitable<void> {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a');
                co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
                // Then nothing, until the test ends.
                asio::steady_timer t(co_await asio::this_coro::executor);
                while (!stop->load()) {
                    t.expires_after(std::chrono::milliseconds(20));
                    co_await t.async_wait(asio::use_awaitable);
                }
            };
            return a;
        });
        s.make();
        orvane::testing::LogCapture log;
        std::optional<std::string> got = "unset";
        orvane::testing::run_async(s.io, [&](auto&) -> asio::awaitable<void> { got = co_await s.u->fetch_codex("/bin/false"); });
        stop->store(true);
        EXPECT_EQ(got, std::nullopt) << c.name;
        EXPECT_EQ(log.contains("Codex's build not fetched"), c.warning.has_value()) << c.name;
        if (c.warning) {
            std::string said;
            for (const auto& line : log.lines()) said += line + "\n";
            EXPECT_TRUE(log.contains(*c.warning)) << c.name << "\n" << said;
        }
        EXPECT_TRUE(fs::is_empty(s.dir.path() / "tmp")) << c.name;
    }
}

TEST(ToolUpdate, ClaudeDownloadWatchPrefersTheCompressedFile) {
    Service s;
    const fs::path home = s.dir.path() / "home";
    s.env["HOME"] = home.string();
    const std::string plat(updates::platform());
    s.npm.route("/claude-code-releases/latest", [](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::text(200, "9.9.9\n")}; });
    for (auto [name, size] : {std::pair{"manifest.json", 4'000'000}, std::pair{"manifest.zst.json", 2'000'000}})
        s.npm.route("/claude-code-releases/9.9.9/" + std::string(name), [plat, size](const fakes::Request&) {
            return fakes::Answer{fakes::FakeHttp::json(
                200, R"({"platforms":{")" + plat + R"(":{"size":)" + std::to_string(size) + "}}}")};
        });
    const fs::path downloads = home / ".claude/downloads";
    write(downloads / ("claude-9.9.9-" + plat), std::string(1'000'000, 'p'));
    write(downloads / ("claude-9.9.9-" + plat + ".zst"), std::string(1'000'000, 'z'));
    s.make();
    s.u->begin(updates::Updates::kClaude);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool ended = false;
    asio::co_spawn(s.io, updates::Updates::watch_claude_download(s.u, stop), [&](std::exception_ptr) { ended = true; });
    auto shows = [&](std::string text, std::int64_t percent) {
        return s.step_until([&] {
            auto e = s.entry(1);
            return text_of(e, "progress") == text && e.contains("percent") && e.at("percent") == percent;
        }, std::chrono::milliseconds(500));
    };
    EXPECT_TRUE(shows("正在下载 9.9.9（2 MB）", 50));
    fs::remove(downloads / ("claude-9.9.9-" + plat + ".zst"));
    EXPECT_TRUE(shows("正在下载 9.9.9（4 MB）", 25));
    stop->store(true);
    EXPECT_TRUE(s.step_until([&] { return ended; }, std::chrono::milliseconds(500)));
}

TEST(ToolUpdate, PlatformSize) {
    struct Case {
        std::string manifest;
        std::optional<std::uint64_t> size;
    };
    for (const auto& c : std::vector<Case>{{R"({"platforms":{"linux-x64":{"size":12}}})", 12},
                                           {R"({"platforms":{"linux-x64":{"size":-1}}})", std::nullopt},
                                           {R"({"platforms":{"linux-x64":{"size":"12"}}})", std::nullopt},
                                           {R"({"platforms":{}})", std::nullopt}})
        EXPECT_EQ(updates::platform_size(boost::json::parse(c.manifest), "linux-x64"), c.size) << c.manifest;
}

}  // namespace
