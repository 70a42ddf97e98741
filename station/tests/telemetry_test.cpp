// Error reports as an object: the scrubbing, the event, the switch and the sender against a
// loopback capture service. (The process's slot is filled by the real `run` only.)
#include "telemetry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <fstream>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "fake_capture.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace orvane;
using namespace std::chrono_literals;
using orvane::testing::eventually;

TEST(ScrubPaths, HomeAndUserDirectoriesBecomeATilde) {
    struct Case {
        std::string_view text;
        std::string_view home;
        std::string_view want;
    };
    const Case cases[] = {
        {"/Users/me/work/a.txt", "", "~/work/a.txt"},
        {"x/home/me", "", "x~"},
        {"/Users/", "", "/Users/"},
        {"file:///Users/me/x", "", "file://~/x"},
        {"/Users/a/home/b", "", "~~"},
        {"/Users//x", "", "/Users//x"},
        {"at /Users/me", "", "at ~"},
        {"open /Users/me (x)", "", "open ~ (x)"},
        // The home itself, anywhere; "/" as home: only the prefix rule.
        {"/srv/me/a and /srv/me/b", "/srv/me", "~/a and ~/b"},
        {"/srv/me/a /home/you/b", "/", "/srv/me/a ~/b"},
        {"/home/名前/x", "", "~/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry::scrub_paths(c.text, c.home), c.want) << c.text;
}

TEST(ScrubMessage, QuotedPassagesBecomeAnEllipsis) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"open \"/Users/me/x\" failed", "open \"…\" failed"},
        {"\"\"", "\"…\""},
        {"can't find 'x'", "can'…'x'"},
        {"「a」", "「…」"},
        {"a lone ” stays", "a lone ” stays"},
        {"“quoted” and `code`", "“…” and `…`"},
        {"an \"open quote stays", "an \"open quote stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry::scrub_message(c.text, ""), c.want) << c.text;
}

TEST(BatchUrl, OneSlashBeforeBatch) {
    EXPECT_EQ(telemetry::batch_url("http://h//"), "http://h/batch/");
    EXPECT_EQ(telemetry::batch_url("http://h"), "http://h/batch/");
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(BuiltKey, TheThreeTextsOrNothing) {
    orvane::testing::TempDir dir;
    EXPECT_FALSE(telemetry::built_key(dir.path()));
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"key":"k","host":"http://h/","release":"r","other":1})", true},
        {R"({"key":"k","host":"http://h/"})", false},
        {R"({"key":"k","host":"http://h/","release":5})", false},
        {R"(["k"])", false},
        {"not json", false},
    };
    for (const auto& [text, usable] : cases) {
        put(dir.path() / "posthog.json", text);
        auto key = telemetry::built_key(dir.path());
        ASSERT_EQ(key.has_value(), usable) << text;
        if (key) {
            EXPECT_EQ(key->key, "k");
            EXPECT_EQ(key->host, "http://h/");
            EXPECT_EQ(key->release, "r");
        }
    }
}

TEST(ErrorsSwitch, OnlyTheJsonTrueAtTelemetryErrors) {
    orvane::testing::TempDir dir;
    const auto config = dir.path() / "config.json";
    EXPECT_FALSE(telemetry::errors_on(config));
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"telemetry":{"errors":true}})", true},
        {R"({"telemetry":{"errors":false}})", false},
        {R"({"telemetry":{"errors":"true"}})", false},
        {R"({"telemetry":{}})", false},
        {R"({"telemetry":true})", false},
        {R"({"telemetry":{"errors":true})", false},
    };
    for (const auto& [text, on] : cases) {
        put(config, text);
        EXPECT_EQ(telemetry::errors_on(config), on) << text;
    }
}

// A sink with its asked queries counted.
struct Queries {
    std::atomic<bool> on{true};
    std::atomic<int> enabled_asked{0};
    std::atomic<int> station_asked{0};
    std::optional<std::string> station;
};

telemetry::ReportSetup setup_for(const std::shared_ptr<Queries>& q, std::optional<telemetry::ProjectKey> key,
                                 asio::thread_pool* pool) {
    telemetry::ReportSetup s;
    s.key = std::move(key);
    s.home = "/home/ann";
    s.enabled = [q] {
        ++q->enabled_asked;
        return q->on.load();
    };
    s.station = [q] {
        ++q->station_asked;
        return q->station;
    };
    s.pool = pool;
    return s;
}

TEST(ErrorEvent, CarriesTheCaptureFormatScrubbedWithoutQuotedValues) {
    asio::io_context io;
    auto q = std::make_shared<Queries>();
    auto sink = telemetry::ErrorReports::create(io.get_executor(),
                                                setup_for(q, telemetry::ProjectKey{"k", "http://h", "r1"}, nullptr));
    // A configuration error that quotes a token written into the wrong field.
    const std::string token = "xoxb-1111-secret-token";
    const std::string text = "config not read (path=/home/ann/.orvane/config.json: invalid type: string \"" + token +
                             "\", expected a boolean)";
    auto event = sink->event(text, "invalid type: string \"" + token + "\" at line 3");
    const std::string written = bj::serialize(event);
    EXPECT_EQ(written.find(token), std::string::npos);
    EXPECT_EQ(written.find("/home/ann"), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& kv : event.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "distinct_id", "timestamp", "properties"}));
    EXPECT_EQ(event.at("event"), "$exception");
    EXPECT_EQ(event.at("distinct_id"), bj::value(sink->id()));
    const auto& p = event.at("properties").as_object();
    keys.clear();
    for (const auto& kv : p) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"$exception_list", "log", "station", "release",
                                              "$process_person_profile", "$lib"}));
    EXPECT_EQ(bj::serialize(p.at("$exception_list")),
              R"([{"type":"Error","value":"invalid type: string \"…\" at line 3",)"
              R"("mechanism":{"handled":true,"synthetic":false}}])");
    EXPECT_EQ(p.at("log"), "config not read (path=~/.orvane/config.json: invalid type: string \"…\", expected a boolean)");
    EXPECT_TRUE(p.at("station").is_null());
    EXPECT_EQ(p.at("release"), "r1");
    EXPECT_EQ(p.at("$lib"), "orvane-station");
    EXPECT_EQ(p.at("$process_person_profile"), false);

    // In a workspace the station names the event; without an error the text is the value.
    q->station = "s1";
    auto named = sink->event("a \"b\"", std::nullopt);
    EXPECT_EQ(named.at("distinct_id"), "station:s1");
    EXPECT_EQ(named.at("properties").at("station"), "s1");
    EXPECT_EQ(named.at("properties").at("$exception_list").at(0).at("value"), "a \"…\"");
}

TEST(ErrorReports, WithoutAKeyNothingIsAskedOrQueued) {
    asio::io_context io;
    auto q = std::make_shared<Queries>();
    auto sink = telemetry::ErrorReports::create(io.get_executor(), setup_for(q, std::nullopt, nullptr));
    EXPECT_FALSE(sink->active());
    sink->report("x", std::nullopt);
    EXPECT_EQ(q->enabled_asked, 0);
    EXPECT_EQ(q->station_asked, 0);
    // The stop does not wait for anything.
    orvane::testing::run_async(io, [&](auto&) { return sink->flush(); }, 1s);
}

// A sender on a loop of the test's thread, its POSTs on a pool of its own.
struct Sending {
    fakes::FakeCapture capture;
    asio::thread_pool pool{1};
    asio::io_context io;
    std::shared_ptr<Queries> q = std::make_shared<Queries>();
    std::shared_ptr<telemetry::ErrorReports> sink;

    explicit Sending(std::chrono::milliseconds flush_limit = 5s) {
        auto s = setup_for(q, telemetry::ProjectKey{"k", capture.origin() + "//", "r"}, &pool);
        s.flush_limit = flush_limit;
        sink = telemetry::ErrorReports::create(io.get_executor(), std::move(s));
    }
    ~Sending() {
        capture.hold(false);
        pool.join();
    }
    // Runs the loop until `ready` holds.
    bool until(std::function<bool()> ready) {
        bool ok = false;
        orvane::testing::run_async(io, [&](auto&) -> asio::awaitable<void> {
            ok = co_await eventually(ready, 20s, asio::use_awaitable);
        });
        return ok;
    }
    std::vector<std::vector<std::string>> logs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& body : capture.bodies()) {
            auto v = bj::parse(body);
            EXPECT_EQ(v.at("api_key"), "k");
            std::vector<std::string> batch;
            for (const auto& e : v.at("batch").as_array()) batch.emplace_back(e.at("properties").at("log").as_string());
            out.push_back(std::move(batch));
        }
        return out;
    }
};

TEST(ErrorReports, SendsWhileSwitchedOnAndNothingOnceSwitchedOff) {
    Sending s;
    s.sink->report("first", std::nullopt);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 1; }));
    EXPECT_EQ(s.capture.paths(), (std::vector<std::string>{"/batch/"}));
    EXPECT_EQ(s.logs(), (std::vector<std::vector<std::string>>{{"first"}}));
    s.q->on = false;
    const int asked_station = s.q->station_asked;
    s.sink->report("second", std::nullopt);
    // Switched off: no event is even built.
    EXPECT_EQ(s.q->station_asked, asked_station);
    s.q->on = true;
    s.sink->report("third", std::nullopt);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 2; }));
    EXPECT_EQ(s.logs(), (std::vector<std::vector<std::string>>{{"first"}, {"third"}}));
    orvane::testing::run_async(s.io, [&](auto&) { return s.sink->flush(); });
}

TEST(ErrorReports, WhatWaitsDuringAPostGoesInTheNextBatchInOrder) {
    Sending s;
    s.capture.hold(true);
    s.sink->report("one", std::nullopt);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 1; }));
    // The first that waits opens the next batch; the rest join it all at once.
    s.sink->report("two", std::nullopt);
    s.sink->report("three", std::nullopt);
    s.sink->report("four", std::nullopt);
    s.capture.hold(false);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 2; }));
    EXPECT_EQ(s.logs(), (std::vector<std::vector<std::string>>{{"one"}, {"two", "three", "four"}}));
    orvane::testing::run_async(s.io, [&](auto&) { return s.sink->flush(); });
}

TEST(ErrorReports, ARefusedBatchIsWarnedAboutAndDropped) {
    orvane::testing::LogCapture log;
    Sending s;
    s.capture.answer(500);
    s.sink->report("lost", std::nullopt);
    ASSERT_TRUE(s.until([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(),
                         "warning error reports not sent error=\"capture service answered 500 Internal Server Error\"") !=
               lines.end();
    }));
    s.capture.answer(200);
    s.sink->report("next", std::nullopt);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 2; }));
    // No retry: the refused batch is not sent again.
    EXPECT_EQ(s.logs(), (std::vector<std::vector<std::string>>{{"lost"}, {"next"}}));
    orvane::testing::run_async(s.io, [&](auto&) { return s.sink->flush(); });
}

TEST(ErrorReports, FlushGivesUpOnAServiceThatNeverAnswersAndDropsLaterReports) {
    Sending s(500ms);
    s.capture.hold(true);
    s.sink->report("hanging", std::nullopt);
    ASSERT_TRUE(s.until([&] { return s.capture.bodies().size() == 1; }));
    // The flush ends although the POST has no answer; the request is told to give up.
    orvane::testing::run_async(s.io, [&](auto&) { return s.sink->flush(); });
    EXPECT_FALSE(s.sink->active());
    const int asked = s.q->enabled_asked;
    s.sink->report("after", std::nullopt);
    EXPECT_EQ(s.q->enabled_asked, asked);
    s.capture.hold(false);
    // Let the cancelled request end on the loop; nothing else was sent.
    s.pool.join();
    s.io.restart();
    s.io.poll();
    EXPECT_EQ(s.capture.bodies().size(), 1u);
}

// A process that ends at once on an error runs no loop again: what waits goes out on the calling
// thread, and nothing is taken afterwards.
TEST(ErrorReports, FlushNowSendsWhatWaitsWithoutTheLoop) {
    Sending s;
    s.sink->report("one", std::nullopt);
    s.sink->report("the last", std::nullopt);
    s.sink->flush_now();
    EXPECT_EQ(s.logs(), (std::vector<std::vector<std::string>>{{"one", "the last"}}));
    EXPECT_FALSE(s.sink->active());
    s.sink->flush_now();
    EXPECT_EQ(s.capture.bodies().size(), 1u);
    orvane::testing::run_async(s.io, [&](auto&) { return s.sink->flush(); });
}

}  // namespace
