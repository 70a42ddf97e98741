#pragma once
// The calling side of remote tasks as its tests use it: one service that is at once station A,
// which calls, and station B, which answers (its allow-list names A), both of workspace w1. The
// mesh's caller is scripted: it records every request, answers "peers" from a roster of B, lets a
// test answer or fail any request, and otherwise hands the request to the service as B would get
// it, a refusal tagged as the target's own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "data_dir.hpp"
#include "jobs/jobs_fixture.hpp"
#include "mcp.hpp"
#include "remote/remote.hpp"
#include "settings.hpp"

namespace orvane::remote::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;

struct Script {
    // Every request the caller was given: (station, request).
    std::vector<std::pair<std::string, bj::value>> sent;
    // A test's own answer to a request; none lets it through to B.
    std::function<std::optional<Result<bj::value>>(const std::string& station, const bj::value& request)> answer;
    std::weak_ptr<Remote> target;

    std::size_t count(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& [station, request] : sent) n += text(request, "method") == method ? 1 : 0;
        return n;
    }
};

inline boost::asio::awaitable<Result<bj::value>> scripted_call(std::shared_ptr<Script> script, std::string station,
                                                              bj::value request) {
    script->sent.emplace_back(station, request);
    if (script->answer)
        if (auto given = script->answer(station, request)) co_return std::move(*given);
    if (station.empty() && text(request, "method") == "peers")
        co_return bj::value(bj::object{{"workspace", "w1"}, {"stations", bj::array{bj::object{{"id", "B"}}}},
                                       {"current", true}});
    if (station != "B") {
        Error outside("peer is not another station in this workspace");
        outside.tag(kOutside);
        co_return fail(std::move(outside));
    }
    auto target = script->target.lock();
    if (!target) co_return fail("peer unavailable or does not support station RPC");
    auto answering = target->answer(std::move(request), "w1", "A");
    auto answer = co_await std::move(answering);
    if (!answer) {
        Error refused(answer.error().message());
        refused.tag(kRefused);
        co_return fail(std::move(refused));
    }
    co_return answer;
}

class RemoteCallerTest : public jobs::testing::JobsTest {
protected:
    RemoteCallerTest() {
        auto s = settings::Settings::open(data() / "config.json", data());
        EXPECT_TRUE(s) << s.error().full();
        settings = *s;
        auto edited = settings->edit([](config::RawConfig& raw) -> Status {
            raw.other_keys["remoteTasks"] = bj::object{{"allow", bj::array{"A"}}};
            return {};
        });
        EXPECT_TRUE(edited) << edited.error().full();
        const fs::path cloud = data_dir::Layout{data()}.cloud_json();
        fs::create_directories(cloud.parent_path());
        std::ofstream(cloud) << R"({"workspace":"w1","station":"A"})";
        workspace = dir.path() / "ws";
        fs::create_directories(workspace);
        auto row = orvane::testing::session_row("sa");
        row.workspace = workspace.string();
        row.created_by = "U1";
        EXPECT_TRUE(store->insert_session(row));
        remote = make_service();
    }
    ~RemoteCallerTest() override {
        if (remote) loop.run(remote->shutdown());
    }

    // A service over the fixture's data directory, as a station process makes it.
    std::shared_ptr<Remote> make_service() {
        auto made = Remote::create(
            loop.io.get_executor(), settings, store, jobs,
            [this](std::string_view session, std::string_view text) -> Status {
                ++tell_calls;
                if (tell_fails) return fail("unknown session");
                tells.push_back(std::string(session) + ": " + std::string(text));
                return {};
            },
            pool);
        EXPECT_TRUE(made) << made.error().full();
        (*made)->set_delivery_pass(std::chrono::milliseconds(10));
        script->target = *made;
        return *made;
    }
    void attach() {
        remote->attach([script = script](std::string station, bj::value request) {
            return scripted_call(script, std::move(station), std::move(request));
        });
    }

    // A call of the station tool `name` as the endpoint makes it, its answer read back as JSON.
    Result<bj::value> tool(std::string_view name, std::string_view args, std::string session = "sa") {
        for (const auto& t : Remote::tools(remote)) {
            if (t.name != name) continue;
            auto answer = loop.run(t.handler(std::move(session), json::parse(args).value().as_object()));
            if (!answer) return fail(std::move(answer.error()));
            return json::parse(*answer);
        }
        ADD_FAILURE() << "no tool " << name;
        return fail("no tool");
    }
    bj::value ok(std::string_view name, std::string_view args) {
        auto r = tool(name, args);
        EXPECT_TRUE(r) << name << " " << args << ": " << r.error().full();
        return r ? *r : bj::value();
    }
    std::string error(std::string_view name, std::string_view args, std::string session = "sa") {
        auto r = tool(name, args, std::move(session));
        return r ? "(answered " + json::write(*r) + ")" : r.error().message();
    }

    // B's side of the task `key` called by A for session sa.
    std::string task_id(std::string_view key) const { return hash(bj::array{"w1", "A", "sa", key}); }
    fs::path task_work(std::string_view key) const { return remote->dir().work(task_id(key)); }
    bj::value task_record(std::string_view key) const {
        return read(remote->dir().task_json(task_id(key))).value_or(bj::value());
    }
    // A's outgoing record of the task `key` on B.
    fs::path record_path(std::string_view key) const { return remote->outgoing("w1", "sa", "B", key); }
    bj::value record(std::string_view key) const { return read(record_path(key)).value_or(bj::value()); }

    void prepare(std::string_view key, std::string_view command) {
        bj::object args{{"station", "B"}, {"key", key}, {"action", "prepare"}, {"command", command}, {"name", key}};
        ok("station_task", json::write(args));
    }

    std::shared_ptr<settings::Settings> settings;
    fs::path workspace;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::vector<std::string> tells;
    std::size_t tell_calls = 0;
    bool tell_fails = false;
    std::shared_ptr<Remote> remote;
};

}  // namespace orvane::remote::testing
