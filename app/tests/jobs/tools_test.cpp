// The job tools as agents call them: their table, the arguments they take and refuse, and what
// they answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "error_of.hpp"
#include "jobs_fixture.hpp"
#include "mcp.hpp"

namespace orvane::jobs {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using orvane::testing::error_of;

class JobTools : public testing::JobsTest {
protected:
    JobTools() {
        EXPECT_TRUE(store->insert_session(orvane::testing::session_row("s2")));
        tools = jobs->tools(workspace_of());
    }

    // s1 and s2 work in `work`; every other session is unknown.
    WorkspaceFn workspace_of() {
        return [work = work](std::string_view session) -> std::optional<fs::path> {
            if (session == "s1" || session == "s2") return work;
            return std::nullopt;
        };
    }

    Result<std::string> call(std::string_view tool, std::string_view args, std::string session = "s1") {
        for (const auto& t : tools)
            if (t.name == tool) return loop.run(t.handler(session, json::parse(args).value().as_object()));
        ADD_FAILURE() << "no tool " << tool;
        return fail("no tool");
    }
    std::vector<store::JobRow> all() { return store->list_jobs(std::nullopt).value(); }

    // An ended job of `session` whose log holds `text`.
    store::JobRow logged(std::string id, const std::string& text, std::string session = "s1") {
        auto row = seeded(std::move(id), "exited");
        row.session = std::move(session);
        EXPECT_TRUE(store->insert_job(row));
        std::ofstream(row.log, std::ios::binary) << text;
        return row;
    }

    std::vector<mcp::Tool> tools;
};

TEST_F(JobTools, TheListIsTheWrittenTableByteForByte) {
    const mcp::McpEndpoint endpoint(store, jobs->tools(workspace_of()));
    auto answer = loop.run(endpoint.handle("POST", "Bearer token-s1", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_TRUE(answer.text);
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/job_tools.json");
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(*answer.text,
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + json::write(json::parse(golden.str()).value()) + "}}");
    ASSERT_EQ(tools.size(), 4u);
    // Only job_start acts outside the station.
    EXPECT_TRUE(tools[0].outward);
    EXPECT_FALSE(tools[1].outward || tools[2].outward || tools[3].outward);
}

TEST_F(JobTools, ARefusedStartStartsNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"command":"sleep 30","port":80})", "a service's port is 1024 or above"},
        {R"({"command":"sleep 30","port":70000})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":"3000"})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":-1})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":3000.5})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":1e300})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":18446744073709551615})", "port must be a number from 1024 to 65535"},
        {R"({"command":"sleep 30","port":4000,"watch":true})", "a watch is a job, not a web service: give it no port"},
        {R"({"command":"  "})", "command is empty"},
        {R"({"command":5})", "command is empty"},
        {R"({"command":"sleep 30","cwd":"missing/../../x"})",
         "no such directory: " + (work / "missing/../../x").string()},
        {R"({"command":"sleep 30","cwd":"/no/such/dir"})", "no such directory: /no/such/dir"},
        {R"({"command":"sleep 30","cwd":"/tmp\u0000/x"})", std::string("no such directory: /tmp\0/x", 26)},
        {R"({"command":"sleep 30\u0000; rm -rf x"})", "command holds a NUL character"},
    };
    for (const auto& [args, error] : cases) EXPECT_EQ(error_of(call("job_start", args)), error) << args;
    EXPECT_EQ(error_of(call("job_start", R"({"command":"sleep 30"})", "s9")), "unknown session");
    EXPECT_TRUE(all().empty());
}

TEST_F(JobTools, AStartRunsInTheWorkspaceOrTheGivenDirectory) {
    fs::create_directories(work / "sub");
    const auto other = dir.path() / "elsewhere";
    fs::create_directories(other);
    const std::pair<std::string, fs::path> cases[] = {
        {R"({"command":"pwd"})", work},
        {R"({"command":"pwd","cwd":" sub "})", work / "sub"},
        {fmt::format(R"({{"command":"pwd","cwd":"{}","port":null,"watch":"yes"}})", other.string()), other},
    };
    for (const auto& [args, where] : cases) {
        auto said = call("job_start", args);
        ASSERT_TRUE(said) << said.error().full();
        const auto row = json::parse(*said).value().as_object();
        // A plain job has no link, and "watch" counts only as true.
        EXPECT_FALSE(row.contains("link"));
        EXPECT_EQ(row.at("watch"), false);
        EXPECT_EQ(row.at("cwd"), bj::value(where.string()));
        const std::string id(row.at("id").as_string());
        ASSERT_TRUE(until([&] { return this->row(id).state == "exited"; })) << args;
        EXPECT_EQ(orvane::testing::slurp(this->row(id).log), fs::canonical(where).string() + "\n");
        // Pretty-printed, two spaces a level.
        EXPECT_EQ(*said, json::write_pretty(row));
        EXPECT_TRUE(said->starts_with("{\n  \"id\": \"job_")) << *said;
    }
}

TEST_F(JobTools, AServicesAnswerCarriesItsLinkOrNullOutOfAWorkspace) {
    auto said = call("job_start", R"({"command":"sleep 30","port":40123,"name":"web"})");
    ASSERT_TRUE(said) << said.error().full();
    auto row = json::parse(*said).value().as_object();
    EXPECT_EQ(row.at("link"), bj::value("s1?service=" + std::string(row.at("id").as_string())));
    EXPECT_EQ(row.at("port"), 40123);

    // A service of a station in no workspace: its link is null.
    auto out_of_workspace = Jobs::create(loop.io.get_executor(), store, pool, data(), told.fn(),
                                         [](std::string_view, std::string_view) { return std::nullopt; });
    ASSERT_TRUE(out_of_workspace);
    auto tool = (*out_of_workspace)->tools(workspace_of()).front();
    auto other = loop.run(tool.handler("s2", json::parse(R"({"command":"sleep 30","port":40124})").value().as_object()));
    ASSERT_TRUE(other) << other.error().full();
    EXPECT_EQ(json::parse(*other).value().as_object().at("link"), nullptr);
    loop.run((*out_of_workspace)->stop(std::string(json::parse(*other).value().as_object().at("id").as_string()))).value();
    loop.run(close_on_loop(*out_of_workspace));
    loop.run((*out_of_workspace)->settle(std::chrono::seconds(5)));
}

TEST_F(JobTools, TheListIsTheSessionsJobsNewestFirst) {
    EXPECT_EQ(call("job_list", "{}").value(), "No jobs.");
    auto older = seeded("job_old", "exited");
    older.started_at = 1000;
    auto newer = seeded("job_new", "stopped");
    newer.started_at = 2000;
    newer.port = 5000;
    // Texts that need escapes are written as the value form writes them.
    newer.name = "web \"ui\"\n服务\x01";
    auto others = seeded("job_theirs", "exited");
    others.session = "s2";
    for (const auto& r : {older, newer, others}) ASSERT_TRUE(store->insert_job(r));
    auto said = call("job_list", R"({"ignored":[1,2]})");
    ASSERT_TRUE(said) << said.error().full();
    auto first = store::to_json(newer).as_object();
    first.emplace("link", "s1?service=job_new");
    EXPECT_EQ(*said, json::write_pretty(bj::array{first, store::to_json(older)}));
    EXPECT_EQ(said->find("token"), std::string::npos);
}

// A service's link goes in where its members end, wherever it stands in the list: first, between
// plain jobs, last; a link that needs escapes, and none (null). Asked again, the answer is the same.
TEST_F(JobTools, TheListPutsEachServicesLinkInItsOwnObject) {
    auto linked = Jobs::create(loop.io.get_executor(), store, pool, data(), told.fn(),
                               [](std::string_view, std::string_view job) -> std::optional<std::string> {
                                   if (job == "job_c") return std::nullopt;
                                   return "page \"" + std::string(job) + "\"";
                               });
    ASSERT_TRUE(linked);
    // Newest first: a is listed first, e last.
    const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
        {"job_a", 5001}, {"job_b", std::nullopt}, {"job_c", 5002}, {"job_d", std::nullopt}, {"job_e", 5003}};
    bj::array expected;
    std::int64_t at = 5000;
    for (const auto& [id, port] : rows) {
        auto row = seeded(id, "exited");
        row.started_at = at--;
        row.port = port;
        ASSERT_TRUE(store->insert_job(row));
        auto o = store::to_json(row).as_object();
        if (port) o.emplace("link", std::string(id) == "job_c" ? bj::value(nullptr) : bj::value(fmt::format("page \"{}\"", id)));
        expected.push_back(std::move(o));
    }
    for (int call = 0; call < 2; ++call) {
        auto said = (*linked)->list("s1");
        ASSERT_TRUE(said) << said.error().full();
        EXPECT_EQ(*said, json::write_pretty(expected)) << call;
    }
    loop.run(close_on_loop(*linked));
}

TEST_F(JobTools, TheLogGivesTheAskedLastLines) {
    std::string text;
    for (int i = 1; i <= 1500; ++i) text += fmt::format("line {}\r\n", i);
    logged("job_log", text);
    auto last = [](int from, int to) {
        std::string out;
        for (int i = from; i <= to; ++i) out += fmt::format("{}line {}", i == from ? "" : "\n", i);
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"job_log","lines":0})", last(1500, 1500)},
        {R"({"id":" job_log ","lines":3})", last(1498, 1500)},
        {R"({"id":"job_log","lines":5000})", last(501, 1500)},
        {R"({"id":"job_log","lines":18446744073709551615})", last(501, 1500)},
        {R"({"id":"job_log","lines":1e300})", last(501, 1500)},
        {R"({"id":"job_log","lines":"10"})", last(1451, 1500)},
        {R"({"id":"job_log","lines":-5})", last(1451, 1500)},
        {R"({"id":"job_log","lines":2.5})", last(1451, 1500)},
        {R"({"id":"job_log"})", last(1451, 1500)},
    };
    for (const auto& [args, lines] : cases) EXPECT_EQ(call("job_log", args).value(), lines) << args;
}

TEST_F(JobTools, ALongLogIsReadInItsLastBytesOnly) {
    // 200 KB of 100-byte lines: the window holds 655 whole lines and the end of another.
    std::string text;
    for (int i = 0; i < 2048; ++i) text += fmt::format("{:099d}\n", i);
    logged("job_big", text);
    auto said = call("job_log", R"({"id":"job_big","lines":1000})").value();
    EXPECT_EQ(said.size(), kTailBytes - 1);
    EXPECT_TRUE(said.ends_with(fmt::format("{:099d}", 2047)));
    // The window begins inside line 1392: its last 35 bytes come first.
    EXPECT_TRUE(said.starts_with(fmt::format("{:035d}\n{:099d}\n", 1392, 1393)));
}

TEST_F(JobTools, LogAndStopRefuseWhatIsNotTheSessionsJob) {
    logged("job_mine", "");
    logged("job_theirs", "secret\n", "s2");
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"job_nope"})", "no job job_nope: job_list names this session's"},
        {R"({"id":"../../etc/passwd"})", "no job ../../etc/passwd: job_list names this session's"},
        {R"({"id":42})", "no job : job_list names this session's"},
        {R"({})", "no job : job_list names this session's"},
        {R"({"id":"job_theirs"})", "job job_theirs is another session's"},
    };
    for (const auto& tool : {"job_log", "job_stop"})
        for (const auto& [args, error] : cases) EXPECT_EQ(error_of(call(tool, args)), error) << tool << args;
    EXPECT_EQ(call("job_log", R"({"id":"job_mine"})").value(), "Job \"seeded\" (job_mine) has written nothing yet.");
    // A log that is no regular file reads as empty.
    fs::remove(row("job_mine").log);
    fs::create_directory(row("job_mine").log);
    EXPECT_EQ(call("job_log", R"({"id":"job_mine"})").value(), "Job \"seeded\" (job_mine) has written nothing yet.");
    EXPECT_EQ(row("job_theirs").state, "exited");
}

TEST_F(JobTools, AStopEndsTheJobAndSaysItsState) {
    auto said = call("job_start", R"({"command":"sleep 30","name":"nap"})");
    ASSERT_TRUE(said) << said.error().full();
    const std::string id(json::parse(*said).value().as_object().at("id").as_string());
    // Another session cannot stop it.
    EXPECT_EQ(error_of(call("job_stop", fmt::format(R"({{"id":"{}"}})", id), "s2")),
              fmt::format("job {} is another session's", id));
    EXPECT_EQ(row(id).state, "running");
    EXPECT_EQ(call("job_stop", fmt::format(R"({{"id":"{}"}})", id)).value(), fmt::format("Job \"nap\" ({}) is stopped.", id));
    EXPECT_EQ(row(id).state, "stopped");
}

TEST_F(JobTools, EveryToolAnswersShuttingDownOnceTheServiceIsGone) {
    close();
    loop.run(jobs->settle(std::chrono::seconds(5)));
    jobs.reset();
    for (const auto& t : tools) {
        auto got = loop.run(t.handler("s1", json::parse(R"({"command":"true","id":"x"})").value().as_object()));
        EXPECT_EQ(error_of(got), "the station is shutting down") << t.name;
    }
    EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace orvane::jobs
