#include "keep.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "relay_process.hpp"

using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::kEventuallyLimit;

namespace {

class KeepTest : public ::testing::Test {
protected:
    static mesh::TransportConfig quick() {
        auto c = mesh::mesh_transport_config();
        c.relay_retry_first = 20ms;
        c.relay_retry_max = 200ms;
        c.close_limit = 1s;
        return c;
    }
    keep::Settings settings() {
        keep::Settings s;
        s.transport = quick();
        return s;
    }
    mesh::MeshEndpoint station() {
        mesh::EndpointOptions o;
        o.secret = *mesh::random_seed();
        o.alpns = {"orvane/station/1"};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        o.transport = quick();
        auto e = mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
        if (!e) throw std::runtime_error(e.error().full());
        endpoints.push_back(*e);
        return *e;
    }
    std::size_t count(std::string_view part) {
        auto lines = logs.lines();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), kEventuallyLimit); }
    void TearDown() override {
        keepers.reset();
        loop.run_for(50ms);
        for (auto& e : endpoints) loop.run(e.close());
    }

    orvane::testing::LogCapture logs;
    orvane::testing::Loop loop;
    std::vector<mesh::MeshEndpoint> endpoints;
    std::unique_ptr<keep::Keepers> keepers;
};

TEST_F(KeepTest, HeldOnALiveRelayUntilItDies) {
    orvane::testing::RelayProcess relay;
    auto url = *mesh::RelayUrl::parse(relay.url());
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), settings());
    keep::follow(*keepers, station(), {url});
    ASSERT_TRUE(until([&] { return count("info held on this relay relay=" + url.text()) == 1; }));
    relay.kill();
    ASSERT_TRUE(until([&] { return count("info not held on this relay") == 1; }));
    EXPECT_EQ(count("error=\"connection through the relay ended: "), 1u) << logs.lines().back();
}

TEST_F(KeepTest, FailedAttemptsBackOffToAMinute) {
    orvane::testing::ManualTime clock;
    auto s = settings();
    s.time = clock.time();
    // Nothing listens there: the keeper endpoint never comes online.
    s.online_limit = 10ms;
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), s);
    keep::follow(*keepers, station(), {*mesh::RelayUrl::parse("http://127.0.0.1:9")});
    for (auto d : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        ASSERT_TRUE(until([&] { return clock.waits() == std::vector<std::chrono::milliseconds>{d}; })) << d.count();
        clock.advance(d);
    }
    EXPECT_EQ(count("info not held on this relay relay=http://127.0.0.1:9 error=\"keeper not on the relay after 0s\""), 8u);
}

TEST_F(KeepTest, FollowKeepsOneKeeperPerRelayOfTheList) {
    orvane::testing::ManualTime clock;
    auto s = settings();
    s.time = clock.time();
    s.online_limit = 10ms;
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), s);
    auto me = station();
    auto a = *mesh::RelayUrl::parse("http://127.0.0.1:9");
    auto b = *mesh::RelayUrl::parse("http://127.0.0.1:7");
    using V = std::vector<std::string>;
    keep::follow(*keepers, me, {a, a});
    EXPECT_EQ(keepers->relays(), V{a.text()});
    ASSERT_TRUE(until([&] { return clock.waits().size() == 1; }));
    keep::follow(*keepers, me, {a});
    keep::follow(*keepers, me, {a, b});
    EXPECT_EQ(keepers->relays(), (V{b.text(), a.text()}));
    ASSERT_TRUE(until([&] { return clock.waits().size() == 2; }));
    // The keeper of a that stayed is the same one: still in its first delay.
    EXPECT_EQ(clock.waits(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
    keep::follow(*keepers, me, {b});
    EXPECT_EQ(keepers->relays(), V{b.text()});
    ASSERT_TRUE(until([&] { return clock.waits().size() == 1; }));
    keep::follow(*keepers, me, {});
    EXPECT_TRUE(keepers->relays().empty());
    ASSERT_TRUE(until([&] { return clock.waits().empty(); }));
}

}  // namespace
