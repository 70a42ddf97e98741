// The transcripts the real Claude Code and Codex tools write, read as the machine's own
// conversations and as token usage.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "base/sqlite.hpp"
#include "e2e_support.hpp"
#include "eventually.hpp"
#include "former.hpp"
#include "machine_sessions.hpp"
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
        auto said = machine_sessions::conversation(runtime, found->path);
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

}  // namespace
}  // namespace orvane
