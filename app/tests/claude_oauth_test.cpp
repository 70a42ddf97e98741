// Claude logins and their renewal against a loopback token endpoint, with a scripted keychain
// tool first on the given environment's PATH and the clock held still.
#include "claude_oauth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "asio_test.hpp"
#include "base/text.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "fake_http.hpp"
#include "manual_time.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::claude_oauth {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using orvane::testing::error_of;
using orvane::testing::slurp;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::chrono::milliseconds kLimit{20'000};

// A keychain tool that logs its arguments, finds the machine's login in `item` and keeps what
// interactive mode is given in `input`, failing then when `refuse` exists.
constexpr std::string_view kSecurity = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
case "$1" in
  find-generic-password) [ -f "$here/item" ] || exit 44; cat "$here/item"; exit 0 ;;
  -i) cat > "$here/input"; [ -f "$here/refuse" ] && exit 1; exit 0 ;;
esac
exit 1
)";

std::string login(std::string_view access, std::optional<std::int64_t> expires, std::string_view refresh = "r1",
                  std::string_view more = "") {
    std::string out = R"({"claudeAiOauth":{"accessToken":")" + std::string(access) + "\"";
    if (expires) out += ",\"expiresAt\":" + std::to_string(*expires);
    if (!refresh.empty()) out += R"(,"refreshToken":")" + std::string(refresh) + "\"";
    out += std::string(more) + "}}";
    return out;
}

class ClaudeOauth : public orvane::testing::InTempDir {
protected:
    ClaudeOauth()
        : endpoint([this](const fakes::Request& req) {
              std::function<fakes::Answer(const fakes::Request&)> answer;
              {
                  std::lock_guard lock(mutex);
                  bodies.push_back(req.body());
                  answer = answers;
              }
              return answer ? answer(req) : fakes::Answer{fakes::FakeHttp::json(500, "{}")};
          }) {}

    void SetUp() override {
        fs::create_directories(claude);
        fs::create_directories(bin);
        put(bin / "security", kSecurity);
        fs::permissions(bin / "security", fs::perms(0755));
        options.now = [] { return kNow; };
        env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    }

    // The token endpoint answers every request with `body` and `status`.
    void answer(unsigned status, std::string body) {
        std::lock_guard lock(mutex);
        answers = [status, body](const fakes::Request&) { return fakes::Answer{fakes::FakeHttp::json(status, body)}; };
    }
    void answer_with(std::function<fakes::Answer(const fakes::Request&)> f) {
        std::lock_guard lock(mutex);
        answers = std::move(f);
    }
    std::size_t requests() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }
    std::string token_url() const { return endpoint.origin() + "/v1/oauth/token"; }

    // access_token for `dir` (the machine's login when none), with these options.
    Result<Access> access(std::optional<fs::path> for_dir, std::optional<std::string> refused = std::nullopt) {
        Result<Access> out = fail("not run");
        Renewals renewals(pool, options);
        orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
            out = co_await access_token(renewals, for_dir, refused, token_url(), env);
        });
        return out;
    }
    Result<Access> own(std::optional<std::string> refused = std::nullopt) { return access(claude, std::move(refused)); }
    std::string stored() { return slurp((claude / ".credentials.json").string()); }

    fs::path claude = dir / "claude";
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    profiles::Env env;
    Options options;
    // One loop for the whole test, outliving the pool: a pool's task lets go of the loop's work
    // only after its answer was handed over.
    asio::io_context io;
    asio::thread_pool pool{2};
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::function<fakes::Answer(const fakes::Request&)> answers;
    fakes::FakeHttp endpoint;
};

// ---- When the stored token is used

TEST(ClaudeCredentials, UsableWhileMoreThanFiveMinutesAreLeftAndTheTokenWasNotRefused) {
    struct Case {
        std::string json;
        std::optional<std::string_view> refused;
        bool usable;
    } cases[] = {
        {login("a", std::nullopt), std::nullopt, true},
        {login("a", 0), std::nullopt, true},
        {login("a", kNow + 300'000), std::nullopt, false},
        {login("a", kNow + 300'001), std::nullopt, true},
        {login("a", kNow + 86'400'000), "a", false},
        {login("a", std::nullopt), "b", true},
        {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1.5}})", std::nullopt, true},
        {R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt, false},
        {R"({"other":{}})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Credentials credentials{std::make_shared<const bj::value>(bj::parse(c.json)), false};
        EXPECT_EQ(credentials.usable(c.refused, kNow), c.usable) << c.json;
    }
    Credentials none{std::make_shared<const bj::value>(bj::parse(R"({"claudeAiOauth":{}})")), false};
    EXPECT_EQ(error_of(none.access()), "没找到 Claude 登录凭据，请重新登录");
}

TEST_F(ClaudeOauth, AStoredTokenThatStaysUsableIsHandedOutWithoutARequest) {
    put(claude / ".credentials.json", login("fresh", kNow + 300'001));
    auto got = own();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "fresh");
    EXPECT_EQ(got->expires_at, kNow + 300'001);

    put(claude / ".credentials.json", login("forever", std::nullopt));
    EXPECT_EQ(own().value_or(Access{}).token, "forever");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(ClaudeOauth, ATokenWithFiveMinutesLeftOrRefusedIsRenewed) {
    answer(200, R"({"access_token":"new","expires_in":3600})");
    put(claude / ".credentials.json", login("old", kNow + 300'000));
    auto got = own();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "new");
    EXPECT_EQ(got->expires_at, kNow + 3'600'000);

    put(claude / ".credentials.json", login("far", kNow + 86'400'000));
    EXPECT_EQ(own("far").value_or(Access{}).token, "new");
    EXPECT_EQ(requests(), 2u);
}

TEST_F(ClaudeOauth, AFreshLoginWrittenWhileTheLocksWereAwaitedIsUsedWithoutARequest) {
    put(claude / ".credentials.json", login("refused", kNow + 86'400'000));
    orvane::testing::ManualTime manual;
    options.time = manual.time();
    Result<Access> got = fail("not run");
    orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
        Renewals renewals(pool, options);
        auto held = co_await RefreshLock::take(claude / ".oauth_refresh.lock", options);
        EXPECT_TRUE(held);
        bool done = false;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> awaitable<void> {
            got = co_await access_token(renewals, claude, std::string("refused"), token_url(), env);
            done = true;
        }, asio::detached);
        // The caller found the lock taken and waits to try again.
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return !manual.waits().empty(); }, kLimit,
                                                         asio::use_awaitable));
        // Another renewer finishes meanwhile.
        put(claude / ".credentials.json", login("theirs", kNow + 86'400'000));
        { auto release = std::move(*held); }
        manual.advance(std::chrono::milliseconds(100));
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return done; }, kLimit, asio::use_awaitable));
    });
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "theirs");
    EXPECT_EQ(requests(), 0u);
}

// ---- The renewal request and its answer

TEST_F(ClaudeOauth, TheRequestNamesTheRefreshTokenTheClientAndTheTextScopes) {
    answer(200, R"({"access_token":"new","expires_in":60})");
    struct Case {
        std::string more;
        std::string body;
    } cases[] = {
        {R"(,"scopes":["a",7,"b"])",
         R"({"grant_type":"refresh_token","refresh_token":"r1","client_id":"3f7a2c91-5b04-4e8d-a6c2-0d9e81b47f35","scope":"a b"})"},
        {R"(,"scopes":[])",
         R"({"grant_type":"refresh_token","refresh_token":"r1","client_id":"3f7a2c91-5b04-4e8d-a6c2-0d9e81b47f35"})"},
        {R"(,"clientId":"mine")", R"({"grant_type":"refresh_token","refresh_token":"r1","client_id":"mine"})"},
    };
    for (const auto& c : cases) {
        put(claude / ".credentials.json", login("old", 1, "r1", c.more));
        ASSERT_TRUE(own());
        std::lock_guard lock(mutex);
        EXPECT_EQ(bodies.back(), c.body);
    }
}

TEST_F(ClaudeOauth, ARefusedOrBrokenAnswerLeavesTheStoredLoginAsItWas) {
    struct Case {
        unsigned status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, "{}", "Claude 登录续期被拒绝（401），请重新登录"},
        {400, "{}", "Claude 登录续期被拒绝（400），请重新登录"},
        {429, "{}", "Claude 登录暂时无法续期（429），请稍后重试"},
        {200, "not json", "Claude 登录续期返回了无效响应"},
        {200, R"({"expires_in":60})", "Claude 续期响应缺少 access_token"},
        {200, R"({"access_token":"","expires_in":60})", "Claude 续期响应缺少 access_token"},
        {200, R"({"access_token":"n","expires_in":0})", "Claude 续期响应缺少有效期"},
        {200, R"({"access_token":"n","expires_in":-5})", "Claude 续期响应缺少有效期"},
        {200, R"({"access_token":"n","expires_in":1.5})", "Claude 续期响应缺少有效期"},
        {200, R"({"access_token":"n","expires_in":"x"})", "Claude 续期响应缺少有效期"},
        {200, R"({"access_token":"n"})", "Claude 续期响应缺少有效期"},
    };
    const std::string before = login("old", 1);
    for (const auto& c : cases) {
        put(claude / ".credentials.json", before);
        answer(c.status, c.body);
        auto got = own();
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().message(), c.error) << c.body;
        EXPECT_EQ(stored(), before) << c.body;
    }
}

TEST_F(ClaudeOauth, WhatCannotBeRenewedSaysWhy) {
    EXPECT_EQ(own().error().message(), "没找到 Claude 登录凭据，请重新登录");
    put(claude / ".credentials.json", "{");
    EXPECT_EQ(own().error().message(), "Claude 登录凭据无法解析");
    put(claude / ".credentials.json", login("old", 1, ""));
    EXPECT_EQ(own().error().message(), "Claude 登录已过期，且没有续期凭据，请重新登录");
    // Nothing listens on the discard port.
    put(claude / ".credentials.json", login("old", 1));
    Result<Access> got = fail("not run");
    orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
        Renewals renewals(pool, options);
        got = co_await access_token(renewals, claude, std::nullopt, "http://127.0.0.1:9/v1/oauth/token", env);
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Claude 登录续期请求失败，请稍后重试");
    EXPECT_GT(got.error().chain().size(), 1u) << "the transport's error is the cause";
}

TEST_F(ClaudeOauth, ARefusalWhileAnotherProcessWroteAFreshLoginGivesThatLogin) {
    put(claude / ".credentials.json", login("old", 1));
    answer_with([&](const fakes::Request&) {
        put(claude / ".credentials.json", login("theirs", kNow + 86'400'000, "r2"));
        return fakes::Answer{fakes::FakeHttp::json(401, "{}")};
    });
    auto got = own();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "theirs");
}

TEST_F(ClaudeOauth, TheRenewedLoginIsWrittenPrivatelyWithEveryOtherKeyKeptInOrder) {
    put(claude / ".credentials.json",
        R"({"before":1,"claudeAiOauth":{"accessToken":"old","extra":true,"refreshToken":"r1","expiresAt":1,"scopes":["x"]},"after":{"k":[1,2]}})");
    answer(200, R"({"access_token":"new","expires_in":60,"scope":"a  b","refresh_token_expires_in":100})");
    ASSERT_TRUE(own());
    EXPECT_EQ(stored(),
              R"({"before":1,"claudeAiOauth":{"accessToken":"new","extra":true,"refreshToken":"r1","expiresAt":1700000060000,"scopes":["a","b"],"refreshTokenExpiresAt":1700000100000},"after":{"k":[1,2]}})");
    struct stat st {};
    ASSERT_EQ(::stat((claude / ".credentials.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(claude))
        EXPECT_EQ(entry.path().filename(), ".credentials.json") << "no temporary file or lock is left";

    answer(200, R"({"access_token":"newer","expires_in":60,"refresh_token":"r2"})");
    ASSERT_TRUE(own("new"));
    EXPECT_NE(stored().find(R"("refreshToken":"r2")"), std::string::npos) << stored();
}

TEST_F(ClaudeOauth, ALoginThatMovedToTheKeychainDuringTheRenewalIsNotOverwritten) {
    fs::create_directories(home / ".claude");
    const std::string before = login("old", 1);
    put(home / ".claude" / ".credentials.json", before);
    answer_with([&](const fakes::Request&) {
        put(bin / "item", login("moved", kNow + 86'400'000, "r9"));
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"new","expires_in":60})")};
    });
    auto got = access(std::nullopt);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "moved");
    EXPECT_EQ(slurp((home / ".claude" / ".credentials.json").string()), before);
    EXPECT_FALSE(fs::exists(bin / "input")) << "nothing was written to the keychain";

    // Replaced by a login that is no better: the renewal is dropped with a message.
    fs::remove(bin / "item");
    answer_with([&](const fakes::Request&) {
        put(bin / "item", login("stale", 1, "r9"));
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"new","expires_in":60})")};
    });
    EXPECT_EQ(access(std::nullopt).error().message(), "Claude 登录在续期期间已更换，请重试");
}

// ---- The keychain

TEST_F(ClaudeOauth, TheMachinesLoginIsReadFromTheKeychainFirstAndFromItsFileWithoutOne) {
    fs::create_directories(home / ".claude");
    put(home / ".claude" / ".credentials.json", login("from-file", std::nullopt));
    EXPECT_EQ(access(std::nullopt).value_or(Access{}).token, "from-file");
    put(bin / "item", login("from-keychain", std::nullopt));
    EXPECT_EQ(access(std::nullopt).value_or(Access{}).token, "from-keychain");
    EXPECT_EQ(slurp((bin / "calls").string()),
              "find-generic-password -w -s Claude Code-credentials\nfind-generic-password -w -s Claude Code-credentials\n");
    // A profile's directory never asks the keychain.
    put(claude / ".credentials.json", login("own", std::nullopt));
    EXPECT_EQ(own().value_or(Access{}).token, "own");
    EXPECT_EQ(slurp((bin / "calls").string()),
              "find-generic-password -w -s Claude Code-credentials\nfind-generic-password -w -s Claude Code-credentials\n");

    put(bin / "item", "{not json");
    EXPECT_EQ(access(std::nullopt).error().message(), "Claude 钥匙串凭据无法解析");
}

TEST_F(ClaudeOauth, ARenewedKeychainLoginGoesBackAsOneHexadecimalLine) {
    const std::string item = login("old", 1, "r1", R"(,"scopes":["a"])");
    put(bin / "item", item);
    answer(200, R"({"access_token":"new","expires_in":60})");
    auto got = access(std::nullopt);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->token, "new");

    auto user = orvane::testing::run({{"/usr/bin/id", "-un"}, {}});
    std::string account(text::trim(user.out));
    const std::string saved =
        R"({"claudeAiOauth":{"accessToken":"new","expiresAt":1700000060000,"refreshToken":"r1","scopes":["a"]}})";
    EXPECT_EQ(slurp((bin / "input").string()), "add-generic-password -U -a \"" + account +
                                                   "\" -s \"Claude Code-credentials\" -X \"" +
                                                   text::hex(saved.data(), saved.size()) + "\"\n");
    EXPECT_FALSE(fs::exists(home / ".claude" / ".credentials.json")) << "a keychain login stays out of the file";
}

TEST_F(ClaudeOauth, AKeychainThatRefusesTheRenewedLoginFailsTheRenewalAndKeepsTheOldItem) {
    answer(200, R"({"access_token":"new","expires_in":60})");
    const std::string item = login("old", 1);
    put(bin / "item", item);
    put(bin / "refuse", "");
    EXPECT_EQ(error_of(access(std::nullopt)), "无法把续期后的 Claude 登录保存到钥匙串");
    EXPECT_EQ(slurp((bin / "item").string()), item);
    EXPECT_FALSE(fs::exists(home / ".claude" / ".credentials.json")) << "nor is it put into the file";
    std::string calls = slurp((bin / "calls").string());
    std::size_t saves = 0;
    for (auto at = calls.find("-i"); at != std::string::npos; at = calls.find("-i", at + 1)) ++saves;
    EXPECT_EQ(saves, 3u) << "three attempts\n" << calls;
}

TEST_F(ClaudeOauth, AnAccountNameHoldingAQuoteFailsBeforeTheKeychainToolRuns) {
    put(dir / "id", "#!/bin/sh\necho 'a\"b'\n");
    fs::permissions(dir / "id", fs::perms(0755));
    options.id_tool = dir / "id";
    put(bin / "item", login("old", 1));
    answer(200, R"({"access_token":"new","expires_in":60})");
    EXPECT_EQ(access(std::nullopt).error().message(), "无法确定 Claude 钥匙串的账号名");
    EXPECT_EQ(slurp((bin / "calls").string()).find("-i"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin / "input"));
}

// ---- The locks

TEST_F(ClaudeOauth, ALockKeptByAnotherPartyIsWaitedOnUntilTheLimit) {
    put(claude / ".credentials.json", login("old", 1));
    fs::create_directory(claude / ".oauth_refresh.lock");
    orvane::testing::ManualTime manual;
    options.time = manual.time();
    Result<Access> got = fail("not run");
    orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
        Renewals renewals(pool, options);
        bool done = false;
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
            got = co_await access_token(renewals, claude, std::nullopt, token_url(), env);
            done = true;
        }, asio::detached);
        const std::vector<std::chrono::milliseconds> retry{std::chrono::milliseconds(100)};
        auto retrying = [&] { return manual.waits() == retry; };
        EXPECT_TRUE(co_await orvane::testing::eventually(retrying, kLimit, asio::use_awaitable));
        // Still tried again a moment before the 40 s are over.
        manual.advance(std::chrono::milliseconds(39'900));
        EXPECT_TRUE(co_await orvane::testing::eventually(retrying, kLimit, asio::use_awaitable));
        EXPECT_FALSE(done);
        manual.advance(std::chrono::milliseconds(100));
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return done; }, kLimit, asio::use_awaitable));
    });
    EXPECT_EQ(error_of(got), "另一个 Claude 进程正在续期，稍后重试");
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(fs::exists(claude / ".oauth_refresh.lock")) << "another party's lock stays";
}

TEST_F(ClaudeOauth, ALockLastRefreshedMoreThanAMinuteAgoIsTakenAtOnce) {
    const fs::path lock = dir / "x.lock";
    options.lock_wait = std::chrono::milliseconds(0);
    auto aged = [&](std::chrono::seconds age) {
        fs::create_directory(lock);
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(::time(nullptr) - age.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    };
    auto take = [&] {
        Result<bool> got = fail("not run");
        orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
            auto held = co_await RefreshLock::take(lock, options);
            got = held ? Result<bool>(true) : fail(std::move(held.error()));
        });
        return got;
    };
    aged(std::chrono::seconds(61));
    EXPECT_TRUE(take()) << "a stale lock is taken over";
    EXPECT_FALSE(fs::exists(lock)) << "and released";
    aged(std::chrono::seconds(50));
    EXPECT_EQ(error_of(take()), "另一个 Claude 进程正在续期，稍后重试");
}

TEST_F(ClaudeOauth, AHeldLockIsKeptFreshAndItsHolderLeavesALockThatReplacedIt) {
    const fs::path lock = dir / "x.lock";
    options.heartbeat = std::chrono::milliseconds(20);
    orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
        auto held = co_await RefreshLock::take(lock, options);
        EXPECT_TRUE(held) << error_of(held);
        const timespec old[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(::time(nullptr) - 3600), 0}};
        ::utimensat(AT_FDCWD, lock.c_str(), old, 0);
        auto fresh = [&] {
            struct stat st {};
            return ::stat(lock.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - 60;
        };
        EXPECT_TRUE(co_await orvane::testing::eventually(fresh, std::chrono::seconds(10), asio::use_awaitable));

        // Another party judged it stale and put its own in its place.
        fs::remove(lock);
        fs::create_directory(lock);
        { auto release = std::move(*held); }
    });
    EXPECT_TRUE(fs::exists(lock)) << "the replacement stays";
}

TEST_F(ClaudeOauth, TwentyCallersOnOneExpiredLoginMakeOneRequest) {
    put(claude / ".credentials.json", login("old", 1));
    std::atomic<int> calls{0};
    answer_with([&](const fakes::Request&) {
        ++calls;
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"new","expires_in":3600})"),
                             std::chrono::milliseconds(50)};
    });
    std::vector<Result<Access>> got;
    orvane::testing::run_async(io, [&](asio::io_context& io) -> awaitable<void> {
        Renewals renewals(pool, options);
        int done = 0;
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(io, [&]() -> awaitable<void> {
                got.push_back(co_await access_token(renewals, claude, std::nullopt, token_url(), env));
                ++done;
            }, asio::detached);
        EXPECT_TRUE(co_await orvane::testing::eventually([&] { return done == 20; }, kLimit, asio::use_awaitable));
    });
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(got.size(), 20u);
    for (const auto& g : got) EXPECT_EQ(g.value_or(Access{}).token, "new") << error_of(g);
}

}  // namespace
}  // namespace orvane::claude_oauth
