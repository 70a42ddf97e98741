// Quota probes against loopback stand-ins of the Anthropic usage endpoint, the Claude token
// endpoint, the ChatGPT usage endpoint and OpenCode Go, and the small rules they share.
#include "quota.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <mutex>

#include "asio_test.hpp"
#include "base/clock.hpp"
#include "claude_oauth.hpp"
#include "config.hpp"
#include "fake_http.hpp"
#include "temp_dir.hpp"

namespace orvane::quota {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::Answer;
using fakes::FakeHttp;

void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Quota, PercentIsAWholeShareFromZeroToHundred) {
    struct Case {
        const char* json;
        std::int64_t want;
    };
    for (const Case& c : std::initializer_list<Case>{{"-3", 0},
                                                     {"100.4", 100},
                                                     {"\"42.5\"", 43},
                                                     {"\" 7 \"", 7},
                                                     {"\"n/a\"", 0},
                                                     {"37.5", 38},
                                                     {"null", 0},
                                                     {"1e308", 100}}) {
        auto v = bj::parse(c.json);
        EXPECT_EQ(percent(&v), c.want) << c.json;
    }
    EXPECT_EQ(percent(nullptr), 0);
}

TEST(Quota, AtTakesSecondsMillisecondsAndIsoText) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> want;
    };
    for (const Case& c : std::initializer_list<Case>{{"1700000000", 1'700'000'000'000},
                                                     {"1700000000001", 1'700'000'000'001},
                                                     {"1767225600", 1'767'225'600'000},
                                                     {"\"2026-01-01T00:00:00.000Z\"", 1'767'225'600'000},
                                                     {"\"\"", std::nullopt},
                                                     {"\"soon\"", std::nullopt},
                                                     {"1e300", std::nullopt},
                                                     {"true", std::nullopt}}) {
        auto v = bj::parse(c.json);
        EXPECT_EQ(at(&v), c.want) << c.json;
    }
}

TEST(Quota, WindowLabelsByLength) {
    struct Case {
        std::optional<double> minutes;
        const char* want;
    };
    for (const Case& c : std::initializer_list<Case>{{300, "5 小时"},
                                                     {360, "6 小时"},
                                                     {2'880, "2 天"},
                                                     {10'080, "每周"},
                                                     {43'200, "每月"},
                                                     {0, "备用"},
                                                     {-5, "备用"},
                                                     {std::nullopt, "备用"}})
        EXPECT_EQ(window_label(c.minutes, "备用"), c.want) << c.minutes.value_or(-1);
}

TEST(Quota, RefusalsByStatusAndBody) {
    struct Case {
        unsigned status;
        std::string body;
        const char* state;
        const char* detail;
    };
    const std::string long_body = R"({"error":"account suspended"})" + std::string(480, ' ');
    const std::string cut_body = R"({"error":"nope")" + std::string(490, ' ') + "}";
    for (const Case& c : std::initializer_list<Case>{
             {403, "", "blocked", "Anthropic 拒绝了这个账号（403）"},
             {403, R"({"error":{"message":"no access"}})", "blocked", "Anthropic 拒绝了这个账号（403）：no access"},
             {500, "Account Suspended", "blocked", "Anthropic 拒绝了这个账号（500）"},
             {401, "", "unavailable", "登录过期或失效了"},
             {429, R"({"error":"slow down"})", "unavailable", "Anthropic 返回 429"},
             // Only the first 500 characters are read: the JSON is cut and gives no message.
             {403, cut_body, "blocked", "Anthropic 拒绝了这个账号（403）"},
             {400, long_body, "blocked", "Anthropic 拒绝了这个账号（400）：account suspended"}}) {
        http_client::Response answer;
        answer.status = c.status;
        answer.body = c.body;
        auto q = refusal(answer, "Anthropic ");
        EXPECT_EQ(q.state, c.state) << c.status << c.body;
        EXPECT_EQ(q.detail.value_or(""), c.detail) << c.status << c.body;
        EXPECT_TRUE(q.windows.empty());
    }
    http_client::Response busy;
    busy.status = 429;
    EXPECT_EQ(refusal(busy, "ChatGPT ").detail, "ChatGPT 返回 429");
}

TEST(Quota, MessageKeepsTwoHundredCharacters) {
    EXPECT_EQ(message(R"({"detail":")" + std::string(300, 'x') + "\"}"), "：" + std::string(200, 'x'));
    EXPECT_EQ(message(R"({"message":"m","detail":"d"})"), "：d");
    EXPECT_EQ(message("not json"), "");
    EXPECT_EQ(message(R"({"other":1})"), "");
}

TEST(Quota, FailedCarriesTheCausesAndSpotsBlockedAccounts) {
    auto plain = failed(Error("reading usage").context("probe"));
    EXPECT_EQ(plain.state, "unavailable");
    EXPECT_EQ(plain.detail, "probe: reading usage");
    EXPECT_EQ(failed(Error("organization disabled")).state, "blocked");
}

TEST(Quota, CodexWindowsFromTheRateLimitsAnswer) {
    auto answer = bj::parse(R"({"rateLimits":{"primary":{"usedPercent":12.4,"windowDurationMins":300,"resetsAt":1767225600},
        "secondary":{"usedPercent":"80","resetsAt":1767225600000},"other":{"usedPercent":1}}})");
    auto windows = codex_windows(answer);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], (QuotaWindow{"5 小时", 12, 1'767'225'600'000}));
    EXPECT_EQ(windows[1], (QuotaWindow{"每周", 80, 1'767'225'600'000}));
    // The answer itself when it has no `rateLimits` object; other shapes give nothing.
    EXPECT_EQ(codex_windows(bj::parse(R"({"primary":{"windowDurationMins":10080}})")).at(0).label, "每周");
    EXPECT_TRUE(codex_windows(bj::parse(R"({"rateLimits":{"primary":3}})")).empty());
    EXPECT_EQ(ok_or_unavailable({}, "none").state, "unavailable");
}

TEST(Quota, SerializesEveryKeyInOrder) {
    ProfileQuota q{.state = "ok", .windows = {{"5 小时", 38, std::nullopt}}, .detail = std::nullopt, .checked_at = 5};
    EXPECT_EQ(bj::serialize(q.serialize()),
              R"({"state":"ok","windows":[{"label":"5 小时","usedPercent":38,"resetsAt":null}],"detail":null,"checkedAt":5})");
}

TEST(Quota, ReadsItsStoredFormsAndRefusesOthers) {
    ProfileQuota q{.state = "ok", .windows = {{"每周", 12, 99}}, .detail = "d", .checked_at = 5};
    auto back = ProfileQuota::read(q.serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serialize(), q.serialize());

    auto array = ProfileQuota::read(bj::parse(R"(["ok",[["5 小时",37.6,null]],null,4])"));
    ASSERT_TRUE(array);
    ASSERT_EQ(array->windows.size(), 1u);
    EXPECT_EQ(array->windows[0].used_percent, 38);
    EXPECT_FALSE(array->detail);
    auto extra = ProfileQuota::read(bj::parse(R"({"state":"blocked","windows":[{"label":"x","usedPercent":250,"z":1}],)"
                                              R"("checkedAt":9,"more":true})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->windows[0].used_percent, 100);

    for (std::string_view bad : {R"("ok")", R"({"state":"ok","checkedAt":1})",
                                 R"({"state":"ok","windows":[{"label":"x"}],"checkedAt":1})",
                                 R"({"state":"ok","windows":[],"detail":3,"checkedAt":1})",
                                 R"({"state":"ok","windows":[],"checkedAt":1.5})"})
        EXPECT_FALSE(ProfileQuota::read(bj::parse(bad))) << bad;
}

// The vendors' endpoints on one loopback server: each path answers what the test set.
class Vendors : public ::testing::Test {
protected:
    void answer(std::string path, unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        answers_[std::move(path)] = {status, std::move(body)};
    }
    std::vector<fakes::Request> calls(std::string_view path) const {
        std::vector<fakes::Request> out;
        for (auto& r : server_.requests())
            if (std::string_view(r.target()).starts_with(path)) out.push_back(r);
        return out;
    }
    Probes probes() {
        return Probes{.pool = &pool_,
                      .renewals = renewals_,
                      .origins = origins::Origins::at(server_.origin()),
                      .rate_limits = {},
                      .request_limit = std::chrono::seconds(15)};
    }
    // A Claude directory holding a login with a token valid for an hour.
    fs::path claude_dir() {
        auto dir = temp_.path() / "claude";
        fs::create_directories(dir);
        const auto expires = std::to_string(clock::now_ms() + 3'600'000);
        put(
            dir / ".credentials.json",
            R"({"claudeAiOauth":{"accessToken":"old","refreshToken":"r1","expiresAt":)" + expires + "}}");
        return dir;
    }

    orvane::testing::TempDir temp_;
    // The loop outlives the pool: work the pool finishes resumes on the loop.
    orvane::testing::Loop loop_;
    asio::thread_pool pool_{2};
    std::shared_ptr<claude_oauth::Renewals> renewals_ = std::make_shared<claude_oauth::Renewals>(pool_);
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<unsigned, std::string>> answers_;
    FakeHttp server_{[this](const fakes::Request& r) {
        std::string path(r.target());
        std::lock_guard lock(mutex_);
        auto it = answers_.find(path);
        if (it == answers_.end()) return Answer{FakeHttp::json(404, "{}")};
        return Answer{FakeHttp::json(it->second.first, it->second.second)};
    }};
};

TEST_F(Vendors, KeyProfilesWithoutQuotaMakeNoRequest) {
    config::Profile profile;
    profile.access = AccessKind::anthropic_api;
    ProfileQuota got;
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.state, "unsupported");
    EXPECT_EQ(got.detail, "按量计费，没有额度上限");
    profile.access = AccessKind::env;
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.detail, "自定义环境变量的账号查不了额度");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Vendors, ClaudeUsageWindows) {
    answer("/api/oauth/usage", 200,
           R"({"five_hour":{"utilization":37.5,"resets_at":1767225600},"seven_day":null,"extra":5,
               "seven_day_opus":{"utilization":"2","resets_at":"2026-01-01T00:00:00Z"}})");
    Result<Usage> got = fail("not run");
    got = loop_.run(claude_usage(probes(), server_.origin(), "tok"));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_FALSE(got->refused);
    EXPECT_EQ(got->quota.state, "ok");
    ASSERT_EQ(got->quota.windows.size(), 2u);
    EXPECT_EQ(got->quota.windows[0], (QuotaWindow{"5 小时", 38, 1'767'225'600'000}));
    EXPECT_EQ(got->quota.windows[1], (QuotaWindow{"每周 · Opus", 2, 1'767'225'600'000}));
    auto sent = calls("/api/oauth/usage").at(0);
    EXPECT_EQ(sent["authorization"], "Bearer tok");
    EXPECT_EQ(sent["anthropic-beta"], "oauth-2025-04-20");
}

TEST_F(Vendors, ClaudeRenewsOnceAfterARefusal) {
    answer("/api/oauth/usage", 401, R"({"error":"expired"})");
    answer("/v1/oauth/token", 200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})");
    Result<ProfileQuota> got = fail("not run");
    auto dir = claude_dir();
    got = loop_.run(claude(probes(), dir, server_.origin(), profiles::Env{}));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->state, "unavailable");
    EXPECT_EQ(got->detail, "登录过期或失效了");
    EXPECT_EQ(calls("/v1/oauth/token").size(), 1u);
    auto usage = calls("/api/oauth/usage");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0]["authorization"], "Bearer old");
    EXPECT_EQ(usage[1]["authorization"], "Bearer new");
}

TEST_F(Vendors, ProfileProbeErrorsBecomeStates) {
    // No login in the directory: the renewal's text for people is the detail.
    config::Profile profile;
    profile.access = AccessKind::subscription;
    profile.runtime = RuntimeKind::claude;
    profile.home = temp_.path() / "empty";
    ProfileQuota got;
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.state, "unavailable");
    EXPECT_FALSE(got.detail.value_or("").empty());
    // A Codex profile without a driver to ask.
    profile.runtime = RuntimeKind::codex;
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.state, "unavailable");
}

TEST_F(Vendors, CodexProfileAsksTheDriver) {
    config::Profile profile;
    profile.id = "cx";
    profile.access = AccessKind::subscription;
    profile.runtime = RuntimeKind::codex;
    auto with = probes();
    std::string asked;
    with.rate_limits = [&](const config::Profile& p) -> asio::awaitable<Result<bj::value>> {
        asked = p.id;
        co_return bj::parse(R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":300}}})");
    };
    ProfileQuota got;
    got = loop_.run(read_profile(with, profile));
    EXPECT_EQ(asked, "cx");
    ASSERT_EQ(got.windows.size(), 1u);
    EXPECT_EQ(got.windows[0].label, "5 小时");
    with.rate_limits = [](const config::Profile&) -> asio::awaitable<Result<bj::value>> {
        co_return bj::parse(R"({"rateLimits":{}})");
    };
    got = loop_.run(read_profile(with, profile));
    EXPECT_EQ(got.detail, "ChatGPT 没有返回额度信息");
}

TEST_F(Vendors, OpencodeGoUsage) {
    config::Profile profile;
    profile.access = AccessKind::opencode_go;
    profile.key = "sk-oc";
    answer("/zen/go/v1/usage", 200,
           R"({"usage":{"rolling":{"percent":10,"resetsAt":1767225600},"weekly":{"percent":"20"},"burst":{}}})");
    ProfileQuota got;
    got = loop_.run(read_profile(probes(), profile));
    ASSERT_EQ(got.state, "ok");
    ASSERT_EQ(got.windows.size(), 3u);
    EXPECT_EQ(got.windows[0], (QuotaWindow{"5 小时", 10, 1'767'225'600'000}));
    EXPECT_EQ(got.windows[1], (QuotaWindow{"每周", 20, std::nullopt}));
    EXPECT_EQ(got.windows[2].label, "burst");
    EXPECT_EQ(calls("/zen/go/v1/usage").at(0)["authorization"], "Bearer sk-oc");

    answer("/zen/go/v1/usage", 200, R"({"plan":"go"})");
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.state, "ok");
    EXPECT_TRUE(got.windows.empty());

    answer("/zen/go/v1/usage", 502, "");
    got = loop_.run(read_profile(probes(), profile));
    EXPECT_EQ(got.state, "unavailable");
    EXPECT_EQ(got.detail, "OpenCode Go 返回 502");
}

TEST_F(Vendors, MachineCodexUsage) {
    auto home = temp_.path() / "codex";
    fs::create_directories(home);
    profiles::Env env{{"CODEX_HOME", home.string()}};
    std::optional<bj::value> got;
    // No login file, or one without a token: no quota at all, and no request.
    got = loop_.run(read_machine(probes(), RuntimeKind::codex, env));
    EXPECT_FALSE(got);
    put(home / "auth.json", R"({"tokens":{"access_token":""}})");
    got = loop_.run(read_machine(probes(), RuntimeKind::codex, env));
    EXPECT_FALSE(got);
    EXPECT_TRUE(server_.requests().empty());

    put(home / "auth.json", R"({"tokens":{"access_token":"at","account_id":"acc-1"}})");
    answer("/backend-api/wham/usage", 200,
           R"({"rate_limit":{"allowed":true,"limit_reached":false,
               "primary_window":{"used_percent":41,"limit_window_seconds":18000,"reset_after_seconds":60,"reset_at":1767225600},
               "secondary_window":{"used_percent":3,"limit_window_seconds":604800,"reset_at":1767225600}}})");
    got = loop_.run(read_machine(probes(), RuntimeKind::codex, env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("state"), "ok");
    EXPECT_EQ(bj::serialize(got->at("windows")),
              R"([{"label":"5 小时","usedPercent":41,"resetsAt":1767225600000},{"label":"每周","usedPercent":3,"resetsAt":1767225600000}])");
    auto sent = calls("/backend-api/wham/usage").at(0);
    EXPECT_EQ(sent["authorization"], "Bearer at");
    EXPECT_EQ(sent["user-agent"], "codex_cli_rs");
    EXPECT_EQ(sent["chatgpt-account-id"], "acc-1");

    answer("/backend-api/wham/usage", 200, R"({"plan_type":"plus"})");
    got = loop_.run(read_machine(probes(), RuntimeKind::codex, env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("state"), "unavailable");
    EXPECT_EQ(got->at("detail"), "ChatGPT 没有返回额度信息");
}

}  // namespace
}  // namespace orvane::quota
