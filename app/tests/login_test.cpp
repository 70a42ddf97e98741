// Login jobs: the scan of a login command's output, and the manager running scripted stand-ins
// of the tools' login commands.
#include "login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "asio_test.hpp"
#include "config.hpp"
#include "error_of.hpp"
#include "manual_time.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::login {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using orvane::testing::error_of;

constexpr std::string_view kClaudeUrl = "https://claude.ai/oauth/authorize?code=true&client_id=x&state=s1";
constexpr std::string_view kCodexUrl = "https://auth.openai.com/codex/device";

// What the scan finds when the output comes in pieces of `step` bytes (0: whole).
std::optional<OutputScan::Found> scan(RuntimeKind runtime, std::string_view output, std::size_t step) {
    OutputScan s(runtime);
    if (step == 0) step = output.size() + 1;
    for (std::size_t i = 0; i < output.size(); i += step) s.append(output.substr(i, step));
    return s.found();
}

TEST(OutputScan, FindsAddressesAndCodesWhateverTheChunks) {
    const std::string filler(8'001, 'x');
    struct Case {
        RuntimeKind runtime;
        std::string output;
        std::optional<std::string> url;
        std::optional<std::string> code;
    };
    const std::string claude(kClaudeUrl), codex(kCodexUrl);
    const std::vector<Case> cases{
        {RuntimeKind::claude, "Visit: " + claude + "\nPaste Code here if prompted >", claude, {}},
        {RuntimeKind::claude, "Visit: " + claude + "\n", {}, {}},
        // A word ending with "?" does not count; the next one does.
        {RuntimeKind::claude, "https://claude.ai/oauth/authorize? " + claude + " PASTE CODE", claude, {}},
        {RuntimeKind::claude, "https://claude.ai/oauth/authorize? paste code", {}, {}},
        {RuntimeKind::claude, "see:" + claude + " paste code", claude, {}},
        // An address that scrolled out of the last 8,000 characters is no longer found.
        {RuntimeKind::claude, claude + " " + filler + " paste code", {}, {}},
        {RuntimeKind::claude, claude + " paste code " + filler, {}, {}},
        {RuntimeKind::codex, "Open " + codex + "\nEnter ABCD-EFGHI\n", codex, "ABCD-EFGHI"},
        {RuntimeKind::codex, "code: xx-ABCD-1234-Q_Z " + codex, codex, "ABCD-1234"},
        {RuntimeKind::codex, "Open " + codex + " abcd-efgh", {}, {}},
        {RuntimeKind::codex, "Open " + codex + " ABC-DEFG", {}, {}},
        {RuntimeKind::codex, "Open " + codex + " ABCD-EFGHIJK", {}, {}},
        {RuntimeKind::codex, "Open https://auth.openai.com/x ABCD-EFGH", {}, {}},
        {RuntimeKind::codex, "Open https://example.test/device ABCD-EFGH", {}, {}},
        {RuntimeKind::codex, "ABCD-EFGH", {}, {}},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 1, 7, 4096}) {
            auto found = scan(c.runtime, c.output, step);
            SCOPED_TRACE(c.output.substr(0, 80) + " step " + std::to_string(step));
            ASSERT_EQ(found.has_value(), c.url.has_value());
            if (!found) continue;
            EXPECT_EQ(found->url, *c.url);
            EXPECT_EQ(found->user_code, c.code);
        }
    }
}

TEST(OutputScan, KeepsTheLastCharacters) {
    OutputScan s(RuntimeKind::claude);
    s.append(std::string(5'000, 'a'));
    s.append(std::string(2'000, 'b') + std::string(2'000, 'c') + "é");
    // 8,000 characters, the last of them two bytes long.
    EXPECT_EQ(s.output().size(), 8'001u);
    EXPECT_TRUE(s.output().starts_with("aaa"));
    EXPECT_TRUE(s.output().ends_with("cé"));
}

TEST(LoginTexts, EscapesFailuresAndExits) {
    EXPECT_EQ(strip_escapes("\x1b[1;34mhttps://x\x1b[0m done\x1b[?25l"), "https://x done");
    EXPECT_EQ(strip_escapes("a\x1b]0;t"), "a\x1b]0;t");
    EXPECT_EQ(strip_escapes("a\x1b"), "a");
    EXPECT_EQ(strip_escapes("a\x1b["), "a");
    EXPECT_EQ(failure_text("\n one\r\n\ntwo\nthree\n  \nfour\nfive\r\n"), "two\nthree\nfour\nfive");
    EXPECT_EQ(failure_text(std::string(700, 'z')).size(), 600u);
    EXPECT_EQ(failure_text(" \n\t"), "");
    EXPECT_EQ(exit_text("2"), "登录命令退出（2）");
}

TEST(LoginJob, FreshCodexJobJson) {
    LoginJob job{.profile = "p1", .runtime = RuntimeKind::codex, .started_at = 1'000, .expires_at = 901'000};
    EXPECT_EQ(bj::serialize(job.serialize()),
              R"({"profile":"p1","runtime":"codex","state":"starting","url":null,"userCode":null,"error":null,)"
              R"("startedAt":1000,"expiresAt":901000})");
}

// A manager running scripts as the login commands, on a loop the test drives.
class Logins : public ::testing::Test {
protected:
    // Writes an executable script and answers its path.
    fs::path script(std::string name, std::string_view body) {
        auto path = temp_.path() / std::move(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // `end_grace`: how long an ended command has after SIGTERM (a real time).
    std::shared_ptr<LoginManager> manager(LoginCommands commands, std::chrono::milliseconds end_grace = kEndGrace) {
        Options options;
        options.now = [] { return std::int64_t{1'700'000'000'000}; };
        options.limit = std::chrono::minutes(1);
        options.time = time_.time();
        options.end_grace = end_grace;
        options.keychain.temp_dir = temp_.path() / "tmp";
        auto made = LoginManager::create(loop_.io.get_executor(), pool_, temp_.path() / "data", std::move(commands),
                                         std::move(options));
        events_ = made->subscribe(loop_.io.get_executor());
        return made;
    }
    config::Profile profile(std::string id, RuntimeKind runtime) {
        config::Profile p;
        p.id = std::move(id);
        p.runtime = runtime;
        p.home = temp_.path() / "homes" / p.id;
        return p;
    }
    Result<LoginJob> start(LoginManager& m, config::Profile p) { return loop_.run(m.start(std::move(p))); }
    // Steps the loop until the job of the profile is in the state.
    bool reaches(LoginManager& m, std::string_view id, LoginState state) {
        return loop_.until([&] {
            auto job = m.get(id);
            return job && job->state == state;
        });
    }
    std::size_t events() {
        std::size_t n = 0;
        while (auto got = events_->try_recv()) n += got->has_value() ? 1 : 0;
        return n;
    }

    orvane::testing::TempDir temp_;
    orvane::testing::Loop loop_;
    orvane::testing::ManualTime time_;
    asio::thread_pool pool_{2};
    std::unique_ptr<broadcast::Broadcast<std::string>::Receiver> events_;
};

TEST_F(Logins, ClaudeSignInWithACode) {
    auto claude = script("claude", R"(
printf 'Opening browser to sign in\xe2\x80\xa6\nIf the browser did not open, visit:\n\033[2m%s\033[0m\n' ")" +
                                       std::string(kClaudeUrl) + R"("
printf 'Paste code here if prompted > '
read code
echo "$code" > "$CLAUDE_CONFIG_DIR/got"
echo "$PATH" > "$CLAUDE_CONFIG_DIR/path"
echo "$BROWSER" > "$CLAUDE_CONFIG_DIR/browser"
exit 0
)");
    auto m = manager({.claude = claude.string(), .codex = "codex"});
    auto p = profile("c1", RuntimeKind::claude);
    auto job = start(*m, p);
    ASSERT_TRUE(job) << job.error().full();
    EXPECT_EQ(job->state, LoginState::starting);
    EXPECT_EQ(job->expires_at, job->started_at + 900'000);
    ASSERT_TRUE(reaches(*m, "c1", LoginState::needs_code));
    EXPECT_EQ(m->get("c1")->url, kClaudeUrl);

    auto sent = loop_.run(m->send_code("c1", " abc "));
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(sent->state, LoginState::verifying);
    ASSERT_TRUE(reaches(*m, "c1", LoginState::done));
    auto done = *m->get("c1");
    EXPECT_EQ(done.url, kClaudeUrl);
    EXPECT_FALSE(done.error);
    std::ifstream got(p.home / "got");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "abc\n");
    // The do-nothing openers come first on the command's PATH.
    const auto openers = temp_.path() / "data" / "run" / "no-browser";
    std::ifstream browser(p.home / "browser");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(browser), {}), (openers / "open").string() + "\n");
    std::ifstream path(p.home / "path");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(path), {}).find(openers.string() + ":"), std::string::npos);
    for (const char* name : {"open", "xdg-open"}) {
        std::ifstream opener(openers / name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opener), {}), "#!/bin/sh\nexit 0\n");
        struct stat st {};
        ASSERT_EQ(::stat((openers / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    // Started, needs a code, verifying, done.
    EXPECT_EQ(events(), 4u);
}

TEST_F(Logins, CodesAreCheckedBeforeAnythingChanges) {
    auto codex = script("codex", "echo 'Open " + std::string(kCodexUrl) + " and enter ABCD-EFGHI'\nread x\n");
    auto claude = script("claude", "echo '" + std::string(kClaudeUrl) +
                                       " paste code'\nread x\necho \"$x\" > \"$CLAUDE_CONFIG_DIR/got\"\n");
    auto m = manager({.claude = claude.string(), .codex = codex.string()});
    ASSERT_TRUE(start(*m, profile("x", RuntimeKind::codex)));
    ASSERT_TRUE(reaches(*m, "x", LoginState::needs_approval));
    EXPECT_EQ(m->get("x")->user_code, "ABCD-EFGHI");
    EXPECT_EQ(m->get("x")->url, kCodexUrl);
    EXPECT_EQ(error_of(loop_.run(m->send_code("x", "abc"))), "这个账号没有在等授权码");
    EXPECT_EQ(error_of(loop_.run(m->send_code("nobody", "abc"))), "这个账号没有在等授权码");
    EXPECT_EQ(m->get("x")->state, LoginState::needs_approval);

    ASSERT_TRUE(start(*m, profile("y", RuntimeKind::claude)));
    ASSERT_TRUE(reaches(*m, "y", LoginState::needs_code));
    EXPECT_EQ(error_of(loop_.run(m->send_code("y", "  \n"))), "授权码是空的");
    EXPECT_EQ(m->get("y")->state, LoginState::needs_code);
    // A line break inside a code would reach the command as two lines; no control character passes.
    const std::vector<std::string> codes{"abc\ndef", "abc\r\ndef",  "ab\tc",         std::string("ab\0c", 4),
                                         "ab\x1b[Ac", "a\x7f" "b", "a\xc2\x85" "b"};
    for (const auto& code : codes) {
        EXPECT_EQ(error_of(loop_.run(m->send_code("y", code))), "授权码里有换行或其他控制字符，请只粘贴授权码本身")
            << code;
        EXPECT_EQ(m->get("y")->state, LoginState::needs_code);
    }
    EXPECT_FALSE(fs::exists(profile("y", RuntimeKind::claude).home / "got"));
    m->stop_all();
    EXPECT_EQ(m->get("x")->state, LoginState::cancelled);
    EXPECT_EQ(m->get("y")->state, LoginState::cancelled);
    EXPECT_EQ(m->get("x")->user_code, "ABCD-EFGHI");
    EXPECT_FALSE(m->get("y")->error);
}

TEST_F(Logins, FailedCommandsSayWhy) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {"exit 2\n", "登录命令退出（2）"},
        {"kill -9 $$\n", "登录命令退出（signal）"},
        {"echo one; echo two; echo; echo three; echo four; echo five\nexit 1\n", "two\nthree\nfour\nfive"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto path = script("codex" + std::to_string(n), c.body);
        auto m = manager({.claude = "claude", .codex = path.string()});
        const std::string id = "f" + std::to_string(n++);
        ASSERT_TRUE(start(*m, profile(id, RuntimeKind::codex)));
        ASSERT_TRUE(reaches(*m, id, LoginState::failed)) << c.body;
        EXPECT_EQ(m->get(id)->error, c.error);
    }
    auto m = manager({.claude = (temp_.path() / "missing").string(), .codex = "codex"});
    auto job = start(*m, profile("nope", RuntimeKind::claude));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, LoginState::failed);
    EXPECT_EQ(job->error, "无法运行登录命令：No such file or directory");
    EXPECT_EQ(m->get("nope")->state, LoginState::failed);
    EXPECT_EQ(events(), 1u);
}

TEST_F(Logins, TheTimeLimitEndsTheCommand) {
    auto claude = script("claude",
                         "trap 'echo term > \"$CLAUDE_CONFIG_DIR/term\"; exit 0' TERM\n"
                         "echo > \"$CLAUDE_CONFIG_DIR/ready\"\nwhile :; do sleep 1; done\n");
    auto m = manager({.claude = claude.string(), .codex = "codex"});
    auto p = profile("slow", RuntimeKind::claude);
    ASSERT_TRUE(start(*m, p));
    // The command is ready for the signal before the time runs out.
    ASSERT_TRUE(loop_.until([&] { return !time_.waits().empty() && fs::exists(p.home / "ready"); }));
    time_.advance(std::chrono::minutes(1));
    ASSERT_TRUE(reaches(*m, "slow", LoginState::failed));
    EXPECT_EQ(m->get("slow")->error, "15 分钟内没有完成登录，已取消。");
    EXPECT_TRUE(loop_.until([&] { return fs::exists(p.home / "term"); }));
}

// A command that ignores SIGTERM, with a child that does too: a cancel, and the station's stop,
// end its whole group, the stop before its shutdown answers.
TEST_F(Logins, AnEndedCommandsWholeGroupEnds) {
    auto codex = script("codex",
                        "trap '' TERM\n"
                        "sh -c 'while :; do sleep 1; done' &\n"
                        "echo $$ > \"$CODEX_HOME/pid\"\n"
                        "while :; do sleep 1; done\n");
    for (const bool at_stop : {false, true}) {
        // Nothing here ends on SIGTERM: a short grace, then SIGKILL.
        auto m = manager({.claude = "claude", .codex = codex.string()}, std::chrono::milliseconds(200));
        const std::string id = at_stop ? "stopped" : "cancelled";
        auto p = profile(id, RuntimeKind::codex);
        ASSERT_TRUE(start(*m, p));
        ASSERT_TRUE(loop_.until([&] { return !orvane::testing::slurp((p.home / "pid").string()).empty(); }));
        const pid_t group = std::stoi(orvane::testing::slurp((p.home / "pid").string()));
        ASSERT_TRUE(loop_.until([&] { return orvane::testing::group_members(group).size() >= 2; })) << id;
        if (at_stop) {
            m->stop_all();
            loop_.run(m->shutdown(std::chrono::seconds(10)));
            EXPECT_FALSE(orvane::testing::group_runs(group)) << id;
        } else {
            m->cancel(id);
            EXPECT_TRUE(loop_.until([&] { return !orvane::testing::group_runs(group); })) << id;
        }
        EXPECT_EQ(m->get(id)->state, LoginState::cancelled);
        ::kill(-group, SIGKILL);
    }
}

TEST_F(Logins, ASecondStartReplacesTheFirst) {
    auto codex = script("codex", "read x\n");
    auto m = manager({.claude = "claude", .codex = codex.string()});
    ASSERT_TRUE(start(*m, profile("r", RuntimeKind::codex)));
    ASSERT_TRUE(start(*m, profile("r", RuntimeKind::codex)));
    EXPECT_EQ(m->get("r")->state, LoginState::starting);
    // The first job's output, coming late, changes nothing of the second.
    m->read_output("r", 1, "Open " + std::string(kCodexUrl) + " ABCD-EFGH\n");
    EXPECT_EQ(m->get("r")->state, LoginState::starting);
    m->read_output("r", 2, "Open " + std::string(kCodexUrl) + " ABCD-EFGH\n");
    EXPECT_EQ(m->get("r")->state, LoginState::needs_approval);
    // Started, cancelled, started, needs approval.
    EXPECT_EQ(events(), 4u);
    m->cancel("r");
    m->cancel("r");
    EXPECT_EQ(events(), 1u);
    m->stop_all();
    EXPECT_EQ(events(), 0u);
    EXPECT_EQ(m->get("r")->state, LoginState::cancelled);
    EXPECT_FALSE(m->get("never"));
    loop_.run(m->shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvane::login
