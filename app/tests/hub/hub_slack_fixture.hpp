#pragma once
// A hub whose connect "c1" is a real Slack surface speaking to the loopback Slack: started, its
// Socket Mode connection open, and every event it receives handed to the hub.
#include <stdlib.h>

#include <memory>

#include "chat/names.hpp"
#include "chat/slack.hpp"
#include "fake_slack.hpp"
#include "hub_fixture.hpp"

namespace orvane::testing {

class SlackHubFixture : public HubFixture {
protected:
    void SetUp() override {
        ::unsetenv("TOVIK_SLACK_API");
        ::setenv("ORVANE_SLACK_API", fake.base().c_str(), 1);
        HubFixture::SetUp();
        fake.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"}, {"user_id", "UBOT"},
                                                        {"bot_id", "BBOT"}}));
        surface = ok(chat::slack::SlackSurface::create(io.get_executor(), pool, "xapp-1", "xoxb-1", names));
        c1_chat = surface;
        hub = make(true);
        auto handler = std::make_shared<const chat::InboundFn>(
            [weak = std::weak_ptr<hub::Hub>(hub)](chat::ChatEvent event) -> boost::asio::awaitable<Status> {
                auto held = weak.lock();
                if (!held) co_return fail("the hub is gone");
                // Named: see base/gcc12_await.hpp.
                auto op = held->inbound("c1", std::move(event));
                co_return co_await std::move(op);
            });
        ok(run(surface->start(surface, handler)));
        // Both ends: the loopback Slack sends envelopes to the connection it has taken.
        ASSERT_TRUE(until([&] { return fake.socket().opened() == 1 && surface->socket().connected; }));
    }
    void TearDown() override {
        if (surface) run(surface->stop());
        HubFixture::TearDown();
        ::unsetenv("ORVANE_SLACK_API");
    }

    // Whether Slack received `count` acknowledgements (text frames) by now or soon.
    bool acknowledged(std::size_t count) {
        return until([&] { return fake.socket().frames().size() >= count; });
    }

    fakes::FakeSlack fake;
    // The surface's names book, when a test sets one before SetUp.
    std::shared_ptr<chat::names::NameBook> names;
    std::shared_ptr<chat::slack::SlackSurface> surface;
};

}  // namespace orvane::testing
