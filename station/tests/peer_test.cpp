#include "peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "endpoint_id.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "mesh.hpp"
#include "quick_transport.hpp"
#include "relay_process.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::kEventuallyLimit;

namespace {

// One station of the test: an endpoint registered at the test's relay, its shared state, and (for
// the answering side) an accept loop that serves what comes as the station does.
struct Station {
    mesh::MeshEndpoint endpoint;
    std::shared_ptr<SharedCloud> cloud;
    PeerAnswerSlot answer = std::make_shared<PeerAnswer>();
    int accepted = 0;

    std::string id() const { return endpoint.id_text(); }
};

// What B's remote-task service does with a request, by its "method": "echo" answers who asked
// and what; "size" the length of "text"; "big" answers 2 MiB; "fail" refuses; "hang" never answers.
PeerAnswer test_answer(int& calls) {
    return [&calls](std::string caller, std::string workspace, bj::value request) -> asio::awaitable<Result<bj::value>> {
        ++calls;
        const auto* o = request.if_object();
        const auto* m = o ? o->if_contains("method") : nullptr;
        const std::string method = m && m->is_string() ? std::string(m->as_string()) : "";
        if (method == "fail") co_return fail(Error("no such task").context("task refused"));
        if (method == "hang") {
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (method == "big") co_return bj::value(std::string(2u << 20, 'y'));
        if (method == "size") co_return bj::value(o->at("text").as_string().size());
        bj::object out;
        out["caller"] = caller;
        out["workspace"] = workspace;
        out["request"] = request;
        co_return bj::value(std::move(out));
    };
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* s : {&a, &b}) {
            s->cloud = std::make_shared<SharedCloud>(std::filesystem::path("/nonexistent"), links(*s), record(*s));
            roster(*s, {a.id(), b.id()});
        }
        *b.answer = test_answer(calls);
        serve(b);
        caller.emplace(a.endpoint, a.cloud, limits);
    }

    void TearDown() override {
        caller.reset();
        loop.run(group.shutdown(TaskGroup::kStopLimit));
        for (auto& e : endpoints) loop.run(e.close());
    }

    Station make_station() {
        mesh::EndpointOptions o;
        o.secret = *mesh::random_seed();
        o.alpns = {std::string(kStationAlpn)};
        o.relays = {*mesh::RelayUrl::parse(relay.url())};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        o.transport = orvane::testing::quick_transport();
        auto e = mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
        if (!e) throw std::runtime_error(e.error().full());
        endpoints.push_back(*e);
        return Station{*e, nullptr};
    }

    StationLinks links(const Station& s) {
        StationLinks l;
        l.peer_answer = s.answer;
        return l;
    }

    CloudState record(const Station& s) {
        CloudState r;
        r.station = s.id();
        r.workspace = "w1";
        r.relay_urls = {relay.url()};
        return r;
    }

    // A state event of the cloud with these stations as the roster: the roster becomes current.
    static void roster(Station& s, std::vector<std::string> ids) {
        bj::array peers;
        for (auto& id : ids) peers.push_back(bj::object{{"id", id}, {"name", "n"}});
        s.cloud->apply_event(json::write(bj::object{{"type", "state"}, {"workspace", "w1"}, {"peers", peers}}));
    }

    void serve(Station& s) {
        auto loop_of = [](Station& s, TaskGroup& group, PeerLimits limits) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await s.endpoint.accept();
                if (!incoming) co_return;
                ++s.accepted;
                group.spawn(peer_connection(std::move(*incoming), s.cloud, limits));
            }
        };
        group.spawn(loop_of(s, group, limits));
        ASSERT_TRUE(loop.run(s.endpoint.online(kEventuallyLimit)));
    }

    Result<bj::value> call(std::string target, bj::value request) {
        return loop.run(caller->call(std::move(target), std::move(request)));
    }
    static bj::value method(std::string_view m) { return bj::object{{"method", m}}; }

    std::size_t count(std::string_view part) {
        auto lines = logs.lines();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), kEventuallyLimit); }

    orvane::testing::LogCapture logs;
    orvane::testing::RelayProcess relay;
    orvane::testing::Loop loop;
    TaskGroup group{loop.io.get_executor(), "peers"};
    std::vector<mesh::MeshEndpoint> endpoints;
    // Wide enough for a mebibyte through the relay on a slow machine; PeerQuickTest narrows them.
    PeerLimits limits{.next_stream = 60s, .envelope = 60s, .taken = 60s, .call = 60s};
    std::vector<Station> made{make_station(), make_station()};
    Station& a = made[0];
    Station& b = made[1];
    int calls = 0;
    std::optional<PeerCaller> caller;
};

TEST_F(PeerTest, AnswersAndReusesTheConnection) {
    auto first = call(b.id(), method("echo"));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(*first, bj::value(bj::object{{"caller", a.id()}, {"workspace", "w1"}, {"request", method("echo")}}));
    auto second = call(b.id(), method("echo"));
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(b.accepted, 1);
    EXPECT_EQ(calls, 2);
}

TEST_F(PeerTest, TheRosterMustBeCurrentOnBothSides) {
    const std::string stale = "workspace peer roster is not current; waiting for the control plane";
    a.cloud->set_roster_current_for_test(false);
    auto refused = call(b.id(), method("echo"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), stale);
    EXPECT_EQ(b.accepted, 0);
    // The local roster still answers, and says it is not current.
    auto peers = call("", method("peers"));
    ASSERT_TRUE(peers) << peers.error().full();
    EXPECT_EQ(peers->at("workspace"), "w1");
    EXPECT_EQ(peers->at("stations").as_array().size(), 2u);
    EXPECT_EQ(peers->at("current"), false);

    // B's roster stale: it serves nothing on A's connection.
    a.cloud->set_roster_current_for_test(true);
    b.cloud->set_roster_current_for_test(false);
    auto failed = call(b.id(), method("echo"));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().is(kPeerRefused));
    ASSERT_TRUE(until([&] { return count("info connection ended error=\"" + stale + "\"") == 1; }));
    EXPECT_EQ(calls, 0);
}

TEST_F(PeerTest, OnlyAnotherStationOfTheWorkspaceIsCalled) {
    const std::string stranger = mesh::to_text(mesh::public_key_of(*mesh::random_seed()));
    struct Case {
        std::string target;
        bj::value request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {a.id(), method("echo"), "peer is not another station in this workspace"},
        {stranger, method("echo"), "peer is not another station in this workspace"},
        {b.id(), bj::object{{"method", "echo"}, {"workspace", "w2"}}, "station is outside this workspace"},
    };
    for (const auto& c : cases) {
        auto r = call(c.target, c.request);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error().full(), c.error) << c.target;
    }
    auto removed = record(a);
    removed.removed_at = 1;
    a.cloud = std::make_shared<SharedCloud>(std::filesystem::path("/nonexistent"), removed);
    roster(a, {a.id(), b.id()});
    caller.emplace(a.endpoint, a.cloud, limits);
    auto r = call(b.id(), method("echo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "station is outside this workspace");
    EXPECT_EQ(b.accepted, 0);

    // Once the state is gone, the caller says so.
    a.cloud.reset();
    auto stopped = call(b.id(), method("echo"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().full(), "station stopped");
}

TEST_F(PeerTest, AnEnvelopeOfOneMebibyteAndNoMore) {
    // {"workspace":"w1","request":{"method":"size","text":"…"}}
    const std::size_t frame = json::write(bj::object{{"workspace", "w1"}, {"request", {{"method", "size"}, {"text", ""}}}}).size();
    auto request = [&](std::size_t envelope) {
        return bj::value(bj::object{{"method", "size"}, {"text", std::string(envelope - frame, 'x')}});
    };
    auto exact = call(b.id(), request(kPeerMessageLimit));
    ASSERT_TRUE(exact) << exact.error().full();
    EXPECT_EQ(exact->to_number<std::size_t>(), kPeerMessageLimit - frame);
    auto over = call(b.id(), request(kPeerMessageLimit + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), "peer request too large");
    EXPECT_EQ(calls, 1);
}

// For the tests that wait for a limit to pass.
class PeerQuickTest : public PeerTest {
protected:
    void SetUp() override {
        limits.envelope = 300ms;
        limits.call = 5s;
        PeerTest::SetUp();
    }
};

TEST_F(PeerQuickTest, ARefusalKeepsTheConnectionATimeOutDropsIt) {
    auto refused = call(b.id(), method("fail"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kPeerRefused));
    // The target's own text, without its causes.
    EXPECT_EQ(refused.error().full(), "task refused");
    ASSERT_TRUE(call(b.id(), method("echo")));
    EXPECT_EQ(b.accepted, 1);

    auto late = call(b.id(), method("hang"));
    ASSERT_FALSE(late);
    EXPECT_FALSE(late.error().is(kPeerRefused));
    EXPECT_EQ(late.error().full(), "peer request timed out; execution may have happened \u2014 query the same task key");
    ASSERT_TRUE(call(b.id(), method("echo")));
    EXPECT_EQ(b.accepted, 2);
}

TEST_F(PeerTest, AnApplicationNotStartedAnswersThatItIsStarting) {
    // No answer yet, and the station's own answer while its application slot is empty.
    for (auto answer : {PeerAnswer(nullptr), answer_by_app(std::make_shared<std::shared_ptr<server::App>>())}) {
        *b.answer = answer;
        auto r = call(b.id(), method("echo"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(kPeerRefused));
        EXPECT_EQ(r.error().full(), "station is starting");
    }
}

TEST_F(PeerQuickTest, AServerTakesRequestsWholeAndOneAtATime) {
    auto dial = [&] {
        mesh::EndpointAddr addr{b.endpoint.id(), {*mesh::RelayUrl::parse(relay.url())}, {}};
        auto c = loop.run(a.endpoint.connect(std::move(addr), std::string(kStationAlpn)));
        if (!c) throw std::runtime_error(c.error().full());
        return *c;
    };
    // A request without "request" is passed on as null; one that is not JSON is answered.
    auto c = dial();
    auto ask = [&](std::string body) {
        auto s = loop.run(c.open_bi());
        EXPECT_TRUE(s);
        EXPECT_TRUE(loop.run(s->send.write_all(body)));
        EXPECT_TRUE(s->send.finish());
        auto answer = loop.run(s->recv.read_to_end(kPeerMessageLimit));
        return answer ? *answer : answer.error().full();
    };
    EXPECT_EQ(ask(R"({"workspace":"w1"})"),
              json::write(bj::object{{"result", {{"caller", a.id()}, {"workspace", "w1"}, {"request", nullptr}}}}));
    EXPECT_EQ(ask(R"({"request":1})"), R"({"error":"workspace missing"})");
    EXPECT_NE(ask("{").find(R"({"error":")"), std::string::npos);

    // A stream that stays silent ends the whole connection.
    auto silent = loop.run(c.open_bi());
    ASSERT_TRUE(silent);
    ASSERT_TRUE(loop.run(silent->send.write_all("{")));
    auto reason = loop.run(c.closed());
    EXPECT_NE(reason.text().find("closed by the peer"), std::string::npos) << reason.text();
    ASSERT_TRUE(until([&] { return count("info connection ended error=\"no whole request within 0s\"") == 1; }));
}

TEST_F(PeerTest, TheNextRequestWaitsUntilTheAnswerIsTaken) {
    mesh::EndpointAddr addr{b.endpoint.id(), {*mesh::RelayUrl::parse(relay.url())}, {}};
    auto c = loop.run(a.endpoint.connect(std::move(addr), std::string(kStationAlpn)));
    ASSERT_TRUE(c) << c.error().full();
    auto send = [&](const bj::value& request) {
        auto s = loop.run(c->open_bi());
        EXPECT_TRUE(s);
        EXPECT_TRUE(loop.run(s->send.write_all(json::write(bj::object{{"workspace", "w1"}, {"request", request}}))));
        EXPECT_TRUE(s->send.finish());
        return std::move(*s);
    };
    // An answer larger than the stream's window is taken only as the caller reads it.
    auto first = send(method("big"));
    auto second = send(method("echo"));
    std::optional<Result<std::string>> second_answer;
    asio::co_spawn(
        loop.io, [&]() -> asio::awaitable<void> { second_answer = co_await second.recv.read_to_end(kPeerMessageLimit); },
        asio::detached);
    ASSERT_TRUE(until([&] { return calls == 1; }));
    loop.run_for(200ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(second_answer);
    auto taken = loop.run(first.recv.read_to_end(4u << 20));
    ASSERT_TRUE(taken) << taken.error().full();
    ASSERT_TRUE(until([&] { return second_answer.has_value(); }));
    ASSERT_TRUE(*second_answer) << second_answer->error().full();
    EXPECT_EQ(calls, 2);
}

}  // namespace
