// A Slack surface's Socket Mode connection against the loopback Slack: acknowledgements after
// the handler, pings beside slow handlers, reconnecting with its back-off, silence and stop; over
// TLS (wss) too, where a server whose certificate is not trusted for the address is refused.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "chat/slack.hpp"
#include "log_capture.hpp"
#include "slack_fixture.hpp"
#include "tls_authority.hpp"

namespace orvane::chat::slack {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using fakes::SlackAnswer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class SlackSocketTest : public testing::SlackTest {
protected:
    ~SlackSocketTest() override {
        if (surface) loop.run(surface->stop());
    }

    // Starts the surface with `times` and waits for its first connection.
    void start(SocketTimes times = {}, bool wait = true) {
        slack.queue("auth.test", SlackAnswer::ok({{"team_id", "T1"}, {"user_id", "UBOT"}, {"bot_id", "BBOT"}}));
        surface = *SlackSurface::create(loop.io.get_executor(), pool, "xapp-1", "xoxb-1", nullptr, times);
        ASSERT_TRUE(loop.run(surface->start(surface, handler)));
        if (wait) {
            ASSERT_TRUE(connected(1));
        }
    }
    bool connected(std::size_t openings, std::chrono::milliseconds limit = 10s) {
        return loop.until([&] { return socket().opened() >= openings && surface->socket().connected; }, limit);
    }
    fakes::FakeSlackSocket& socket() { return slack.socket(); }
    bool frames(std::size_t n, std::chrono::milliseconds limit = 10s) {
        return loop.until([&] { return socket().frames().size() >= n; }, limit);
    }
    bool logged(std::string_view text, std::chrono::milliseconds limit = 10s) {
        return loop.until([&] { return std::ranges::any_of(log.lines(), [&](auto& l) { return l.find(text) != l.npos; }); },
                          limit);
    }
    std::size_t handled() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    static bj::object mention(std::string ts) {
        return {{"type", "app_mention"}, {"channel", "C1"}, {"user", "U1"}, {"text", "<@UBOT> go"}, {"ts", ts}};
    }

    orvane::testing::LogCapture log;
    std::mutex mutex;
    std::vector<ChatEvent> events;
    bool refuse = false;
    std::chrono::milliseconds takes{0};
    // Slow handlers: how many ran at once at most, when that many first ran, and when the first
    // one ended (under `mutex`).
    std::size_t running = 0;
    std::size_t most_running = 0;
    Clock::time_point most_running_at{};
    Clock::time_point first_done_at{};
    InboundHandler handler = std::make_shared<const InboundFn>([this](ChatEvent event) -> boost::asio::awaitable<Status> {
        if (takes.count() > 0) {
            {
                std::lock_guard lock(mutex);
                if (++running > most_running) {
                    most_running = running;
                    most_running_at = Clock::now();
                }
            }
            co_await orvane::testing::sleep_for(takes);
            std::lock_guard lock(mutex);
            if (first_done_at == Clock::time_point{}) first_done_at = Clock::now();
            --running;
        }
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        if (refuse) co_return fail("hub is full");
        co_return Status{};
    });
    std::shared_ptr<SlackSurface> surface;
};

// The authority this test process trusts; every TLS test asks for it before it starts a surface.
const fakes::TlsAuthority& trusted() { return fakes::trusted_authority(); }

// How the loopback Slack speaks Socket Mode: plain, or TLS with a trusted certificate for the
// name in its address (an IP address or a host name).
struct Transport {
    std::string name;
    bool tls = false;
    std::string host = "127.0.0.1";
    // The name the client tells the TLS server (none for an address).
    std::string server_name;

    friend void PrintTo(const Transport& t, std::ostream* out) { *out << t.name; }
};

class SlackSocketOverTest : public SlackSocketTest, public ::testing::WithParamInterface<Transport> {
protected:
    SlackSocketOverTest() {
        if (GetParam().tls) socket().tls(trusted().issue(GetParam().host), GetParam().host);
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SlackSocketOverTest,
                         ::testing::Values(Transport{"plain"}, Transport{"tls_address", true},
                                           Transport{"tls_name", true, "localhost", "localhost"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SlackSocketTest, AcknowledgesEachEnvelopeOnlyAfterTheHandlerTookIt) {
    start();
    socket().envelope(R"("e1")", mention("5.0"));
    ASSERT_TRUE(frames(1));
    EXPECT_EQ(socket().frames().at(0), R"({"envelope_id":"e1"})");
    ASSERT_EQ(handled(), 1u);
    EXPECT_EQ(events.at(0), ChatEvent(InboundMessage{"C1", "5.0", "5.0", "U1", "<@UBOT> go", true}));

    // An event that is no chat event is acknowledged at once; an id that is not a text is copied.
    socket().envelope("42", {{"type", "reaction_added"}, {"user", "U1"}});
    ASSERT_TRUE(frames(2));
    EXPECT_EQ(socket().frames().at(1), R"({"envelope_id":42})");
    EXPECT_EQ(handled(), 1u);

    // A frame that is not JSON changes nothing; a refused event stays unacknowledged.
    socket().send("this is not JSON");
    refuse = true;
    socket().envelope(R"("e3")", mention("6.0"));
    ASSERT_TRUE(logged("failed to accept slack event error=\"hub is full\""));
    refuse = false;
    socket().envelope(R"("e4")", mention("7.0"));
    ASSERT_TRUE(frames(3));
    EXPECT_THAT(socket().frames(), ::testing::ElementsAre(R"({"envelope_id":"e1"})", R"({"envelope_id":42})",
                                                          R"({"envelope_id":"e4"})"));
    EXPECT_EQ(handled(), 3u);
    EXPECT_EQ(socket().opened(), 1u);
}

TEST_F(SlackSocketTest, SlowHandlersDelayNoPingAndNoOtherEnvelope) {
    takes = 1000ms;
    start({.ping = 100ms, .silence = 20s});
    for (int i = 0; i < 3; ++i) socket().envelope("\"e" + std::to_string(i) + "\"", mention(std::to_string(i) + ".0"));
    ASSERT_TRUE(frames(3));
    ASSERT_TRUE(loop.until([&] { return handled() == 3; }));
    // The three ran side by side, and the pings went on while all three were running (a loop held
    // by the handlers would send none then; a busy machine may delay some, so a few are enough).
    std::lock_guard lock(mutex);
    EXPECT_EQ(most_running, 3u);
    const auto pings = socket().pings();
    const auto during =
        std::ranges::count_if(pings, [&](auto at) { return at > most_running_at && at < first_done_at; });
    EXPECT_GE(during, 2);
}

TEST_P(SlackSocketOverTest, OpensAcknowledgesAndIsKeptAliveByPongs) {
    start({.ping = 100ms, .silence = 1000ms});
    EXPECT_THAT(slack.socket().url(), ::testing::StartsWith(GetParam().tls ? "wss://" : "ws://"));
    socket().envelope(R"("e1")", mention("5.0"));
    ASSERT_TRUE(frames(1));
    EXPECT_EQ(socket().frames().at(0), R"({"envelope_id":"e1"})");
    EXPECT_EQ(handled(), 1u);
    // Nothing but pongs comes back now; pings well past the silence limit prove they arrive.
    const auto acknowledged = Clock::now();
    ASSERT_TRUE(loop.until([&] {
        return std::ranges::count_if(socket().pings(), [&](auto at) { return at > acknowledged; }) >= 20;
    }));
    EXPECT_EQ(surface->socket(), (chat::SocketState{true, std::nullopt}));
    EXPECT_EQ(socket().opened(), 1u);
    EXPECT_FALSE(logged("slack socket failed", 0ms));
    if (GetParam().tls) {
        EXPECT_THAT(socket().server_names(), ::testing::ElementsAre(GetParam().server_name));
    }
}

TEST_P(SlackSocketOverTest, CleanEndsReconnectAtOnce) {
    start();
    struct Case {
        std::string name;
        std::function<void(fakes::FakeSlackSocket&)> end;
    };
    const std::vector<Case> cases = {
        {"close frame", [](auto& s) { s.close(); }},
        {"disconnect", [](auto& s) { s.disconnect("refresh_requested"); }},
        {"dropped stream", [](auto& s) { s.drop(); }},
    };
    std::size_t openings = 1;
    for (const auto& c : cases) {
        const auto ended = Clock::now();
        c.end(socket());
        ASSERT_TRUE(connected(++openings)) << c.name;
        EXPECT_LT(Clock::now() - ended, 900ms) << c.name;
        EXPECT_EQ(surface->socket(), (chat::SocketState{true, std::nullopt})) << c.name;
    }
    EXPECT_TRUE(logged("slack asked to reconnect reason=refresh_requested"));
    EXPECT_FALSE(logged("slack socket failed", 0ms));
}

// A server that cannot prove it is the address's host: the TLS handshake fails, the connection
// never opens, and the surface retries; once the server shows a trusted certificate it connects.
struct Impostor {
    std::string name;
    // The certificate the server shows, for the address's host `host`.
    std::function<fakes::TlsIdentity()> identity;
    std::string host = "127.0.0.1";

    friend void PrintTo(const Impostor& i, std::ostream* out) { *out << i.name; }
};

class SlackSocketImpostorTest : public SlackSocketTest, public ::testing::WithParamInterface<Impostor> {};

INSTANTIATE_TEST_SUITE_P(
    Certificates, SlackSocketImpostorTest,
    ::testing::Values(
        Impostor{"untrusted_authority", [] { return fakes::TlsAuthority().issue("127.0.0.1"); }},
        Impostor{"host_name_for_an_address", [] { return trusted().issue("localhost"); }},
        Impostor{"another_host_name", [] { return trusted().issue("slack.example"); }, "localhost"},
        Impostor{"another_address", [] { return trusted().issue("127.0.0.2"); }}),
    [](const auto& info) { return info.param.name; });

TEST_P(SlackSocketImpostorTest, IsRefusedAndRetried) {
    const std::string host = GetParam().host;
    const auto good = trusted().issue(host);
    socket().tls(GetParam().identity(), host);
    start({}, false);
    ASSERT_TRUE(logged("retry_in_ms=1000"));
    EXPECT_THAT(surface->socket().detail.value_or(""), HasSubstr("certificate verify failed"));
    EXPECT_FALSE(surface->socket().connected);
    EXPECT_EQ(socket().opened(), 0u);
    EXPECT_EQ(slack.calls("apps.connections.open").size(), 1u);

    socket().tls(good, host);
    ASSERT_TRUE(connected(1));
    EXPECT_EQ(slack.calls("apps.connections.open").size(), 2u);
    EXPECT_EQ(surface->socket(), (chat::SocketState{true, std::nullopt}));
}

TEST_F(SlackSocketTest, RefusedOpeningsBackOffOneTwoFourSeconds) {
    for (int i = 0; i < 3; ++i) slack.queue("apps.connections.open", SlackAnswer::error("invalid_auth"));
    start({}, false);
    ASSERT_TRUE(loop.until([&] { return slack.calls("apps.connections.open").size() == 2; }));
    EXPECT_EQ(surface->socket(), (chat::SocketState{false, "slack apps.connections.open: invalid_auth"}));
    ASSERT_TRUE(connected(1, 15s));
    auto opens = slack.calls("apps.connections.open");
    ASSERT_EQ(opens.size(), 4u);
    const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms};
    for (int i = 0; i < 3; ++i) {
        auto gap = opens[i + 1].at - opens[i].at;
        EXPECT_GE(gap, waits[i]) << i;
        EXPECT_LT(gap, waits[i] + 800ms) << i;
    }
    EXPECT_TRUE(logged("retry_in_ms=1000"));
    EXPECT_TRUE(logged("retry_in_ms=2000"));
    EXPECT_TRUE(logged("slack socket failed error=\"slack apps.connections.open: invalid_auth\" retry_in_ms=4000"));
    EXPECT_EQ(surface->socket(), (chat::SocketState{true, std::nullopt}));
}

TEST_F(SlackSocketTest, StopDuringTheBackOffEndsTheConnectLoop) {
    slack.queue("apps.connections.open", SlackAnswer::error("invalid_auth"));
    start({}, false);
    ASSERT_TRUE(logged("retry_in_ms=1000"));
    loop.run(surface->stop());
    // The loop, which holds the surface while it sleeps, is over once stop returns.
    EXPECT_EQ(surface.use_count(), 1);
    EXPECT_EQ(slack.calls("apps.connections.open").size(), 1u);
}

TEST_F(SlackSocketTest, ASilentConnectionFailsAndIsRetried) {
    socket().silent(true);
    // Taken before the start, so no delay in noticing the open can shorten what is measured.
    const auto started = Clock::now();
    start({.ping = 100ms, .silence = 400ms}, false);
    ASSERT_TRUE(loop.until([&] { return socket().opened() == 1; }));
    ASSERT_TRUE(logged("slack socket failed error=\"slack socket said nothing for 0."));
    EXPECT_GE(Clock::now() - started, 400ms);
    EXPECT_TRUE(logged("retry_in_ms=1000", 0ms));
    EXPECT_THAT(surface->socket().detail.value_or(""), HasSubstr("slack socket said nothing for 0."));
    ASSERT_TRUE(loop.until([&] { return socket().opened() == 2; }, 3s));
}

TEST_F(SlackSocketTest, ASilentConnectionFailsBetweenTwentyAndTwentyFiveSeconds) {
    socket().silent(true);
    start({}, false);
    ASSERT_TRUE(loop.until([&] { return socket().opened() == 1; }));
    const auto opened = Clock::now();
    ASSERT_TRUE(logged("slack socket said nothing for 2", 30s));
    auto after = Clock::now() - opened;
    EXPECT_GE(after, 19900ms);
    EXPECT_LT(after, 26s);
}

TEST_F(SlackSocketTest, StopEndsALiveConnectionAtOnce) {
    start();
    loop.run(surface->stop());
    EXPECT_TRUE(loop.until([&] { return !socket().open(); }, 1s));
    // Nothing opens again (this wait proves an absence).
    loop.run_for(1500ms);
    EXPECT_EQ(socket().opened(), 1u);
    EXPECT_EQ(slack.calls("apps.connections.open").size(), 1u);
}

}  // namespace
}  // namespace orvane::chat::slack
