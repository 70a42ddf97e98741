#pragma once
// A running station's Slack connect meeting the loopback Slack, as the tests of a mention that
// reaches a session set it up: the bot, the person who writes and the channel primed, the
// station launched against the fake, and the mention's two envelopes (tests only; the target
// links the fakes).
#include <boost/json.hpp>

#include "fake_slack.hpp"
#include "process_run.hpp"
#include "station_dir.hpp"

namespace orvane::testing::slack_mention {

inline constexpr const char* kChannel = "C1";
inline constexpr const char* kTs = "1700000000.000100";
inline constexpr const char* kAsk = "<@UBOT> please wrap up the release";
inline constexpr const char* kBotToken = "xoxb-proof";

// The bot, the person who writes and the channel; the posts' own ts (the session's link and the
// agent's answer).
inline void prime(fakes::FakeSlack& slack) {
    slack.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"}, {"user_id", "UBOT"},
                                                     {"bot_id", "BBOT"}}));
    slack.person("UBOT", {{"id", "UBOT"}, {"name", "orvane"}, {"real_name", "Orvane"}});
    slack.person("U1", {{"id", "U1"}, {"name", "ann"}, {"real_name", "Ann Lee"}});
    slack.channel(kChannel, {{"id", kChannel}, {"name", "release"}});
    for (const char* ts : {"1700000000.000200", "1700000000.000300"})
        slack.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", ts}, {"channel", kChannel}}));
}

// `orvane-station run` of the directory, speaking to the loopback Slack.
inline Launch launch(const StationDir& station, const fakes::FakeSlack& slack) {
    auto launch = station.launch({"--port", "0"});
    launch.env["ORVANE_SLACK_API"] = slack.base();
    launch.env["TOVIK_SLACK_API"] = std::nullopt;
    return launch;
}

// Slack sends a mention in a channel twice: as the mention and as a channel message.
inline void mention(fakes::FakeSlackSocket& socket) {
    boost::json::object mentioned{{"type", "app_mention"}, {"channel", kChannel}, {"user", "U1"}, {"text", kAsk},
                                  {"ts", kTs}, {"event_ts", kTs}, {"team", "T1"}};
    boost::json::object message{{"type", "message"}, {"channel", kChannel}, {"channel_type", "channel"},
                                {"user", "U1"}, {"text", kAsk}, {"ts", kTs}, {"event_ts", kTs}, {"team", "T1"}};
    socket.envelope(R"("env-mention")", mentioned);
    socket.envelope(R"("env-message")", message);
}

}  // namespace orvane::testing::slack_mention
