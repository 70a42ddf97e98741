// The transcripts the real Claude Code and Codex tools write, read as the machine's own
// conversations, as token usage and as a session's execution history.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <boost/json.hpp>

#include "base/sqlite.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "former.hpp"
#include "machine_sessions.hpp"
#include "ports.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "settings.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "usage.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// One recorded turn of each tool, shared by the tests of this file.
class MachineTranscripts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir(e2e::work_base());
        turns_ = new e2e::RecordedTurns(e2e::record_turns(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete turns_;
        delete dir_;
    }

    const e2e::RecordedTurns& turns() const { return *turns_; }
    fs::path work() const { return dir_->path() / "work"; }
    machine_sessions::MachineRoots roots() const {
        return {turns_->claude_home / "projects", turns_->codex_home / "sessions"};
    }
    // The sessions of the recorded turns: "s-claude" on profile "c", "s-codex" on profile "x".
    void add_sessions(store::Store& store) const {
        for (auto [key, runtime, profile, id] : {std::tuple{"s-claude", "claude", "c", turns().claude_session},
                                                 std::tuple{"s-codex", "codex", "x", turns().codex_thread}}) {
            auto row = testing::session_row(key);
            row.runtime = runtime;
            row.profile = profile;
            row.workspace = work().string();
            row.runtime_session_id = id;
            ASSERT_TRUE(store.insert_session(row));
        }
    }

    static testing::TempDir* dir_;
    static e2e::RecordedTurns* turns_;
};

testing::TempDir* MachineTranscripts::dir_ = nullptr;
e2e::RecordedTurns* MachineTranscripts::turns_ = nullptr;

TEST_F(MachineTranscripts, ListedFoundReadAndCopied) {
    auto listed = machine_sessions::list(roots(), 100);
    ASSERT_EQ(listed.size(), 2u);
    for (auto& [runtime, id, answer] : {std::tuple{RuntimeKind::claude, turns().claude_session, turns().claude_answer},
                                        std::tuple{RuntimeKind::codex, turns().codex_thread, turns().codex_answer}}) {
        SCOPED_TRACE(id);
        auto found = machine_sessions::find(roots(), runtime, id);
        ASSERT_TRUE(found);
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), *found) != listed.end());
        EXPECT_EQ(found->first, "say hello");
        EXPECT_EQ(fs::path(found->cwd), work());
        EXPECT_TRUE(found->model);
        auto read = machine_sessions::conversation(runtime, found->path, 1000);
        EXPECT_EQ(read.total, 2u);
        const auto& said = read.said;
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0].text, "say hello");
        EXPECT_TRUE(said[0].person);
        EXPECT_EQ(said[1].text, answer);
        EXPECT_TRUE(said[0].at);

        testing::TempDir dest;
        auto copy = machine_sessions::copy_transcript(roots(), *found, dest.path());
        ASSERT_TRUE(copy) << copy.error().full();
        EXPECT_EQ(fs::file_size(*copy), found->size);
    }
    EXPECT_EQ(machine_sessions::find(roots(), RuntimeKind::codex, "../" + turns().codex_thread), std::nullopt);
}

TEST_F(MachineTranscripts, EveryAnswerIsAccounted) {
    testing::TempDir data;
    std::ofstream(data.path() / "config.json")
        << R"({"profiles":[{"id":"c","runtime":"claude","home":")" << turns().claude_home.string()
        << R"("},{"id":"x","runtime":"codex","home":")" << turns().codex_home.string() << R"("}]})";
    auto settings = settings::Settings::open(data.path() / "config.json", data.path());
    ASSERT_TRUE(settings) << settings.error().full();
    auto store = store::Store::open((data.path() / "tovik.db").string());
    ASSERT_TRUE(store) << store.error().full();
    ASSERT_NO_FATAL_FAILURE(add_sessions(**store));
    boost::asio::thread_pool pool(1);
    auto usage = usage::Usage::create(*store, *settings, pool);
    auto fresh = usage->read();
    ASSERT_TRUE(fresh) << fresh.error().full();
    EXPECT_EQ(*fresh, 2);
    auto groups = (*store)->usage_groups(0, std::numeric_limits<std::int64_t>::max() / 2, 0);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    for (const auto& g : *groups) {
        SCOPED_TRACE(g.session);
        EXPECT_EQ(g.calls, 1);
        if (g.runtime == "claude") {
            EXPECT_EQ(g.session, "s-claude");
            EXPECT_EQ(g.tokens.input + g.tokens.cache_read, 5);
            EXPECT_EQ(g.tokens.output, 10);
        } else {
            EXPECT_EQ(g.session, "s-codex");
            EXPECT_EQ(g.tokens.input + g.tokens.cache_read, 10);
            EXPECT_EQ(g.tokens.output, 2);
            EXPECT_EQ(g.model, "fake-model");
        }
    }
    EXPECT_EQ(usage->read().value_or(-1), 0);
    pool.join();
}

TEST_F(MachineTranscripts, TheRunningStationAccountsUsageAtOnce) {
    testing::StationDir station;
    const fs::path data = station.data();
    const fs::path claude_home = data / "homes" / "c", codex_home = data / "homes" / "x";
    fs::create_directories(data);
    std::ofstream(data / "config.json")
        << R"({"profiles":[{"id":"c","runtime":"claude","home":"homes/c"},{"id":"x","runtime":"codex","home":"homes/x"}]})";
    // The recorded transcripts, under the profiles' homes.
    auto claude = machine_sessions::find(roots(), RuntimeKind::claude, turns().claude_session);
    auto codex = machine_sessions::find(roots(), RuntimeKind::codex, turns().codex_thread);
    ASSERT_TRUE(claude && codex);
    ASSERT_TRUE(machine_sessions::copy_transcript(roots(), *claude, claude_home / "projects"));
    ASSERT_TRUE(machine_sessions::copy_transcript(roots(), *codex, codex_home / "sessions"));
    {
        auto store = store::Store::open((data / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_NO_FATAL_FAILURE(add_sessions(**store));
    }

    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid));
    auto rows = [&] {
        auto db = sqlite::Db::open((data / "tovik.db").string());
        if (!db) return std::int64_t{-1};
        return db->value<std::int64_t>("SELECT COUNT(*) FROM usage").value_or(std::nullopt).value_or(-1);
    };
    EXPECT_TRUE(testing::eventually([&] { return rows() == 2; })) << rows();
    ::kill(running.pid, SIGTERM);
    auto out = testing::finish(running);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("usage read from every transcript"), std::string::npos) << out.out;
}

TEST_F(MachineTranscripts, SessionHistoryThroughTheSdkWeavesTheSessionsPostsIntoItsTranscript) {
    testing::StationDir station;
    const fs::path data = station.data();
    const auto port = e2e::free_port();
    fs::create_directories(data);
    // No archiving: an archived chat's posts leave the store's rows for its archive.
    std::ofstream(data / "config.json") << R"({"http":{"port":)" << port << R"(},"autoArchiveDays":0,)"
                                        << R"("profiles":[{"id":"c","runtime":"claude","home":"homes/c"}]})";
    auto claude = machine_sessions::find(roots(), RuntimeKind::claude, turns().claude_session);
    ASSERT_TRUE(claude);
    ASSERT_TRUE(machine_sessions::copy_transcript(roots(), *claude, data / "homes" / "c" / "projects"));
    {
        auto store = store::Store::open((data / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        ASSERT_NO_FATAL_FAILURE(add_sessions(**store));
        // The session's own post, made after the recorded turn.
        auto thread = (*store)->open_thread("slack:T1", "C1", "1.0", std::nullopt, std::nullopt);
        ASSERT_TRUE(thread);
        ASSERT_TRUE((*store)->join_thread(thread->id, "s-claude", "c1"));
        ASSERT_TRUE((*store)->insert_message(store::NewMessage(thread->id, "1.5", store::AuthorKind::Agent, "s-claude",
                                                               "Posted after the greeting.")));
        auto posts = (*store)->posts_by("s-claude");
        ASSERT_TRUE(posts && posts->size() == 1u);
    }
    auto running = testing::start(station.launch({"--port", "0"}));
    ASSERT_TRUE(station.wait_up(running.pid)) << testing::finish(running, 5s).out;

    testing::Launch launch;
    launch.args = {e2e::on_path("node"), (fs::path(ORVANE_E2E_DIR) / "mcp_sdk_calls.mjs").string()};
    launch.env = {{"MCP_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                  {"MCP_TOKEN", "token-s-claude"},
                  {"MCP_CALLS", R"([{"name":"session_history","arguments":{"chat":"s-claude"}}])"}};
    auto out = testing::run(launch, 60s);
    ::kill(running.pid, SIGTERM);
    auto stopped = testing::finish(running);
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    ASSERT_EQ(out.status, 0) << out.err << out.out;
    auto store = store::Store::open((data / "tovik.db").string());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->posts_by("s-claude")->size(), 1u) << stopped.out;

    const auto results = boost::json::parse(out.out);
    const auto& result = results.as_array().at(0).as_object();
    EXPECT_EQ(result.if_contains("isError"), nullptr) << out.out;
    const std::string text(result.at("content").as_array().at(0).at("text").as_string());
    // The person's prompt and the answer from the transcript, then the post as a chat_post call
    // and its result.
    EXPECT_TRUE(text.starts_with("Session s-claude (claude): entries #0–#3 of 4.\n\n")) << text;
    std::size_t at = 0;
    for (const std::string& part : {std::string("say hello"), turns().claude_answer,
                                    std::string("Posted after the greeting."), std::string("Posted to C1/1.0.")}) {
        const auto found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << " after " << at << " in\n" << text;
        at = found + part.size();
    }
}

}  // namespace
}  // namespace orvane
