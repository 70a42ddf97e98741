// The station's self-update: the install script fetched and run from run/, the follower of the
// run/update.* files, the take-up at start and the texts people see.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "updates_fixture.hpp"

namespace {

using namespace updates_fixture;
using namespace orvane;
using updates::Started;

constexpr std::int64_t kMinute = 60'000;

fakes::Answer plain(unsigned status, std::string body) { return {fakes::FakeHttp::text(status, std::move(body))}; }

// The cloud of these tests: the feed and the install script on the loopback registry's server.
void serve(Service& s, std::string feed_version, std::string install_script) {
    s.origin = s.npm.origin();
    // The launch runs the script with the `sh` of the station's PATH.
    s.path_tail = ":/usr/bin:/bin";
    s.npm.route("/releases/station.json", [v = std::move(feed_version)](const fakes::Request&) {
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"version":")" + v + R"("})")};
    });
    s.npm.route("/install.sh", [body = std::move(install_script)](const fakes::Request&) { return plain(200, body); });
}

TEST(SelfUpdate, NoOriginWritesNothing) {
    Service s;
    s.origin.reset();
    s.make();
    auto r = s.update("station");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "还没加入 workspace，无从更新");
    EXPECT_FALSE(fs::exists(s.data / "run"));
    EXPECT_EQ(s.entry(0).at("state"), "idle");
}

TEST(SelfUpdate, AnInstallScriptThatIsNotWholeOrNotCheckedRunsNothing) {
    const std::string script = "#!/bin/sh\ntouch \"$ORVANE_DATA/marker\"\n";
    struct Case {
        std::string name;
        std::function<fakes::Answer(const fakes::Request&)> answer;
        bool plain_remote = false;
    };
    // The answer's head, then the script, then the connection ends.
    auto raw = [script](std::string head) {
        return [script, head](const fakes::Request&) {
            fakes::Answer a;
            a.takeover = [script, head](asio::ip::tcp::socket socket, fakes::Request) -> asio::awaitable<void> {
                co_await asio::async_write(socket, asio::buffer(head + script), asio::use_awaitable);
                socket.close();
            };
            return a;
        };
    };
    const auto cut_short = raw("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n");
    // Ends where the connection does: a cut cannot be told from the end.
    const auto unframed = raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (const auto& c : std::vector<Case>{
             {"plain http to a remote host", nullptr, true},
             {"404", [script](const fakes::Request&) { return plain(404, script); }},
             {"cut short", cut_short},
             {"no length and no chunked end", unframed},
             {"over 1 MiB", [script](const fakes::Request&) { return plain(200, script + std::string(1 << 20, '#')); }}}) {
        Service s;
        write(s.app / "BUILD", "57");
        serve(s, "0.1.58", script);
        if (c.answer) s.npm.route("/install.sh", c.answer);
        if (c.plain_remote) s.origin = "http://192.0.2.1:9";
        s.make();
        orvane::testing::LogCapture log;
        auto r = s.update("station");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full(), "没能开始更新") << c.name;
        EXPECT_TRUE(log.contains("the install script not run")) << c.name;
        EXPECT_FALSE(fs::exists(s.data / "marker")) << c.name;
        EXPECT_FALSE(fs::exists(s.data / "run/update-install.sh")) << c.name;
        EXPECT_EQ(s.entry(0).at("state"), "idle") << c.name;
        // Nothing is left marked: the next request is refused for its own reasons only.
        EXPECT_EQ(s.update("station").error().full(), "没能开始更新") << c.name;
    }
}

TEST(SelfUpdate, TheInstallScriptRunsFromItsFileAndIsFollowedToTheEnd) {
    Service s;
    write(s.app / "BUILD", "57");
    const std::string script = R"(run="$ORVANE_DATA/run"
echo "$ORVANE_CHANNEL $TOVIK_DATA $0" >> "$ORVANE_DATA/ran"
printf download > "$run/update.step"
printf 'fetching\n######## 37.5%%\n'
i=0; while [ ! -e "$ORVANE_DATA/go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
echo 58 > ")" + s.app.string() + R"(/BUILD"
printf handoff > "$run/update.step"
exit 0
)";
    serve(s, "0.1.58", script);
    s.make();
    s.check();
    orvane::testing::LogCapture log;
    ASSERT_TRUE(s.update("station"));
    EXPECT_EQ(s.entry(0).at("state"), "updating");
    struct stat st {};
    ASSERT_EQ(::stat((s.data / "run/update-install.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto started = Started::parse(read(s.data / "run/update.started"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->from, "0.1.57");
    ASSERT_TRUE(s.step_until([&] {
        auto e = s.entry(0);
        return e.contains("progress") && e.at("progress") == "正在下载新版本…" && e.contains("percent") && e.at("percent") == 37;
    })) << boost::json::serialize(s.entry(0));
    write(s.data / "go", "");
    // Done, and the check that follows has read the new build.
    ASSERT_TRUE(s.step_until([&] { return s.entry(0).contains("done") && s.entry(0).at("version") == "0.1.58"; }))
        << boost::json::serialize(s.entry(0));
    auto e = s.entry(0);
    EXPECT_EQ(e.at("done"), "已更新到 0.1.58，agent 没有中断");
    EXPECT_EQ(e.at("state"), "idle");
    EXPECT_EQ(e.at("version"), "0.1.58");
    EXPECT_FALSE(fs::exists(s.data / "run/update.started"));
    EXPECT_FALSE(fs::exists(s.data / "run/update.step"));
    EXPECT_EQ(read(s.data / "run/update.exit"), "0\n");
    // Run from the file it was written to.
    EXPECT_EQ(read(s.data / "ran"), "stable " + s.data.string() + " " + (s.data / "run/update-install.sh").string() + "\n");
    EXPECT_TRUE(log.contains("updating the station"));
    EXPECT_TRUE(log.contains("the station's update ended failed=false"));
    // The done text goes after 600 s unless something replaced it.
    ASSERT_TRUE(s.step_until([&] { return !s.entry(0).contains("done"); }, std::chrono::seconds(600)));
}

TEST(SelfUpdate, TwoRequestsAtOnceLaunchOnce) {
    Service s;
    write(s.app / "BUILD", "57");
    serve(s, "0.1.58", "echo x >> \"$ORVANE_DATA/ran\"\n");
    s.make();
    s.check();
    Status a, b;
    orvane::testing::run_async(s.io, [&](auto&) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::tie(a, b) = co_await (s.u->update("station") && s.u->update("station"));
    });
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ((a ? b : a).error().full(), "orvane station 正在更新");
    ASSERT_TRUE(s.step_until([&] { return fs::exists(s.data / "run/update.exit"); }));
    EXPECT_EQ(read(s.data / "ran"), "x\n");
}

TEST(SelfUpdate, ACheckWithSelfUpdatingOnLaunchesOnceForAVersion) {
    Service s;
    write(s.app / "BUILD", "57");
    serve(s, "0.1.58", "echo x >> \"$ORVANE_DATA/ran\"; exit 4\n");
    s.make(R"({"autoUpdate":true})");
    orvane::testing::LogCapture log;
    s.check();
    EXPECT_TRUE(log.contains("a newer release out: the station updates itself to=0.1.58"));
    ASSERT_TRUE(s.step_until([&] { return s.entry(0).at("state") == "failed"; }));
    // The follower's closing check found the same version out: tried once, not again.
    s.check();
    EXPECT_EQ(read(s.data / "ran"), "x\n");
    EXPECT_EQ(s.entry(0).at("message"), "更新失败，没有输出");
}

TEST(SelfUpdate, HowTheFollowerEnds) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    struct Case {
        std::string exit;
        std::optional<std::string> log;  // none: unreadable
        std::string step;
        std::optional<std::string> from;
        std::string build;
        std::optional<std::string> done, message;
    };
    for (const auto& c : std::vector<Case>{
             {"0\n", "", "handoff", "0.1.57", "58", "已更新到 0.1.58，agent 没有中断", std::nullopt},
             {"0", "", "restart", "0.1.57", "58", "已更新到 0.1.58（重启了一次 station）", std::nullopt},
             {"0", "", "download", "0.1.58", "58", "已经是最新版", std::nullopt},
             {"00", "boom\n", "", "0.1.57", "58", std::nullopt, "boom"},
             {"3", ten, "", "0.1.57", "58", std::nullopt, "line 7\nline 8\nline 9\nline 10"},
             {"3", std::nullopt, "", "0.1.57", "58", std::nullopt, "安装脚本退出码 3"},
             {"1", "\n  \n", "", "0.1.57", "58", std::nullopt, "更新失败，没有输出"},
         }) {
        Service s;
        write(s.app / "BUILD", c.build);
        s.make();
        const fs::path run = s.data / "run";
        write(run / "update.exit", c.exit);
        write(run / "update.step", c.step);
        if (c.log) write(run / "update.log", *c.log);
        else fs::create_directories(run / "update.log");
        const Started record{.at = clock::now_ms(), .from = c.from};
        write(run / "update.started", record.to_json());
        s.u->follow(record, s.io.get_executor());
        ASSERT_TRUE(s.step_until([&] { return s.entry(0).at("state") != "updating"; })) << c.exit;
        auto e = s.entry(0);
        EXPECT_EQ(text_of(e, "done"), c.done) << c.exit;
        EXPECT_EQ(text_of(e, "message"), c.message) << c.exit;
        EXPECT_FALSE(fs::exists(run / "update.started")) << c.exit;
        EXPECT_FALSE(fs::exists(run / "update.step")) << c.exit;
    }
}

// The launch's shell creates update.exit before it writes the script's code into it: a round that
// reads it empty goes on following, and the code written later ends the update.
TEST(SelfUpdate, AnEmptyExitFileIsNotTheEndYet) {
    Service s;
    write(s.app / "BUILD", "58");
    s.make();
    const fs::path run = s.data / "run";
    write(run / "update.exit", "");
    write(run / "update.step", "handoff");
    write(run / "update.log", "fetching\n");
    const Started record{.at = clock::now_ms(), .from = "0.1.57"};
    write(run / "update.started", record.to_json());
    s.u->follow(record, s.io.get_executor());
    ASSERT_TRUE(s.step_until([&] { return s.entry(0).contains("progress"); }));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(s.step_until([&] { return !s.time.waits().empty(); }, std::chrono::milliseconds(0)));
        s.time.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(s.entry(0).at("state"), "updating") << boost::json::serialize(s.entry(0));
    write(run / "update.exit", "0\n");
    ASSERT_TRUE(s.step_until([&] { return s.entry(0).at("state") != "updating"; }));
    EXPECT_EQ(text_of(s.entry(0), "done"), "已更新到 0.1.58，agent 没有中断");
    EXPECT_FALSE(s.entry(0).contains("message"));
}

TEST(SelfUpdate, TwentyMinutesWithoutAnExitNamesTheLogOfThisDataDirectory) {
    Service s;
    s.wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
    s.make();
    const Started record{.at = *s.wall - 20 * kMinute, .from = "0.1.57"};
    s.u->follow(record, s.io.get_executor());
    // At the limit it still follows; past it, it gives up.
    ASSERT_TRUE(s.step_until([&] { return !s.time.waits().empty(); }, std::chrono::milliseconds(0)));
    EXPECT_EQ(s.entry(0).at("state"), "updating");
    *s.wall += 1;
    ASSERT_TRUE(s.step_until([&] { return s.entry(0).at("state") == "failed"; }));
    EXPECT_EQ(text_of(s.entry(0), "message"), "安装脚本 20 分钟没有结束，看 " + (s.data / "run/update.log").string());
}

TEST(SelfUpdate, StartTakesUpARecentUpdateOnly) {
    struct Case {
        std::int64_t age;
        bool malformed;
        bool followed;
        bool files_left;
    };
    for (const auto& c : std::vector<Case>{{19 * kMinute, false, true, true},
                                           {21 * kMinute, false, false, false},
                                           {0, true, false, true}}) {
        Service s;
        s.wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
        s.make();
        const fs::path run = s.data / "run";
        write(run / "update.started",
              c.malformed ? "{" : Started{.at = *s.wall - c.age, .from = "0.1.57"}.to_json());
        write(run / "update.step", "download");
        orvane::testing::LogCapture log;
        s.u->start(s.tasks);
        EXPECT_EQ(s.entry(0).at("state") == "updating", c.followed) << c.age;
        EXPECT_EQ(log.contains("following the station's update started before this process"), c.followed) << c.age;
        EXPECT_EQ(fs::exists(run / "update.started"), c.files_left) << c.age;
        EXPECT_EQ(fs::exists(run / "update.step"), c.files_left) << c.age;
        s.tasks.stop();
    }
}

TEST(SelfUpdate, StepTexts) {
    struct Case {
        std::string step;
        std::uint64_t running;
        std::optional<std::string> text;
    };
    for (const auto& c : std::vector<Case>{{"download", 0, "正在下载新版本…"},
                                           {"handoff", 0, "正在交接给新版本（agent 不中断）…"},
                                           {"restart", 3, "正在重启…"},
                                           {"drain", 2, "等 2 个 agent 跑完这一轮再重启（新消息先排队）…"},
                                           {"drain", 0, "正在重启…"},
                                           {"Download", 0, std::nullopt},
                                           {"", 0, std::nullopt}})
        EXPECT_EQ(updates::station_step_text(c.step, c.running), c.text) << c.step;
    Service s;
    s.make();
    EXPECT_EQ(s.u->station_step_text("drain"), "正在重启…");
    s.u->set_running_count([] { return std::uint64_t(2); });
    EXPECT_EQ(s.u->station_step_text("drain"), "等 2 个 agent 跑完这一轮再重启（新消息先排队）…");
}

TEST(SelfUpdate, DownloadPercentReadsTheLastProgressLine) {
    struct Case {
        std::string log;
        std::optional<std::uint64_t> percent;
    };
    for (const auto& c : std::vector<Case>{{"#### 37.5%", 37},
                                           {"downloaded 37.5%", std::nullopt},
                                           {"101%", std::nullopt},
                                           {"##   45.9%\n", 45},
                                           {"# 10.0%\r# 20.0%\r", 20},
                                           {"#### 37.5%\nsaving\n", 37},
                                           {"inf%", std::nullopt},
                                           {"", std::nullopt}}) {
        orvane::testing::TempDir dir;
        write(dir.path() / "update.log", c.log);
        EXPECT_EQ(updates::download_percent(dir.path() / "update.log"), c.percent) << c.log;
    }
    // Only the log's end is read: a progress line far before it does not count.
    orvane::testing::TempDir dir;
    write(dir.path() / "update.log", "#### 50%\n" + std::string(8192, 'x'));
    EXPECT_EQ(updates::download_percent(dir.path() / "update.log"), std::nullopt);
    EXPECT_EQ(updates::download_percent(dir.path() / "missing.log"), std::nullopt);
}

TEST(SelfUpdate, OnlyHttpsOrLoopbackOrigins) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"https://cloud.example", true},
                                           {"http://127.0.0.1:4000", true},
                                           {"http://127.9.9.9", true},
                                           {"http://[::1]:4000", true},
                                           {"http://cloud.example", false},
                                           {"http://localhost.example.com", false},
                                           {"http://10.0.0.1", false},
                                           {"ftp://127.0.0.1", false},
                                           {"not a url", false}})
        EXPECT_EQ(updates::install_script_origin_allowed(c.origin).has_value(), c.allowed) << c.origin;
}

TEST(SelfUpdate, StartedRecords) {
    EXPECT_EQ((Started{.at = 5, .from = "0.1.57"}.to_json()), R"({"at":5,"from":"0.1.57"})");
    EXPECT_EQ((Started{.at = 5}.to_json()), R"({"at":5,"from":null})");
    auto missing = Started::parse(R"({"at":7})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->from, std::nullopt);
    for (std::string bad : {"{", R"({"from":"x"})", R"({"at":"7"})", R"({"at":7,"from":5})", "[]"})
        EXPECT_FALSE(Started::parse(bad)) << bad;
}

}  // namespace
