// The hand-over file: what the writer puts in it and what the reader takes up, refuses or skips.
#include "handoff_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace orvane::handoff_file {
namespace {

namespace fs = std::filesystem;

bool logged(const testing::LogCapture& log, std::string_view text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class HandoffFile : public testing::InTempDir {
protected:
    HandoffFile() { fs::create_directories(dir / "run"); }
    // Writes the text at run/handoff.json and reads it back.
    std::optional<Handoff> read(std::string_view text) {
        put(path, text);
        return read_handoff(path);
    }
    fs::path path = dir / "run" / "handoff.json";
    testing::LogCapture log;
};

TEST_F(HandoffFile, TheSmallestFileIsTakenUpEmpty) {
    auto h = read(R"({"version":1,"app":{}})");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->admin);
    EXPECT_FALSE(h->app.mcp);
    EXPECT_TRUE(h->app.hub.drivers.empty());
    EXPECT_TRUE(h->app.hub.sessions.empty());
    EXPECT_TRUE(h->app.pgids().empty());
    EXPECT_TRUE(logged(log, "taking over from the previous binary sessions=0"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(HandoffFile, AnotherVersionOrNoFileStartsAfresh) {
    EXPECT_FALSE(read(R"({"version":2,"admin":7,"app":{"mcp":8}})"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logged(log, "handoff of another version; starting afresh version=2"));

    log.clear();
    EXPECT_FALSE(read_handoff(dir / "run" / "missing.json"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);  // the failed removal is not reported
    EXPECT_NE(lines[0].find("handoff not read; starting afresh"), std::string::npos) << lines[0];
}

TEST_F(HandoffFile, WhatTheReaderRefusesAndWhatItPassesOver) {
    const std::string session =
        R"({"key":"s1","runtime":{"codex":null},"agent":{"thread":"t","new":[1,{"x":null}]},"turn":null,)"
        R"("working_for":[["C","CH","1.2",null]],"notices":[],"waiting_ms":null,"later":{"a":[1]}})";
    struct Case {
        std::string text;
        bool taken;
    };
    const std::vector<Case> cases{
        {R"({"version":1,"app":{}}{"version":1,"app":{}})", false},
        {"{\"version\":1,\"app\":{}} \n\t", true},
        {R"({"version":1,"admin":3,"admin":4,"app":{}})", false},
        {R"({"version":1,"app":{"hub":{"sessions":[{"key":"s","key":"t","runtime":"claude","agent":null}]}}})", false},
        {R"({"version":1,"extra":{"deep":[1,2]},"app":{"mcp":null,"more":true,"hub":{"drivers":{},"x":1,"sessions":[)" +
             session + "]}}}",
         true},
        // A wrong type at any depth, a runtime of another name, a missing required key.
        {R"({"version":1,"app":{"mcp":"3"}})", false},
        {R"({"version":1,"app":{"hub":{"sessions":[{"key":"s","runtime":"claude","agent":null,"nudges":-1}]}}})",
         false},
        {R"({"version":1,"app":{"hub":{"drivers":{"gemini":null}}}})", false},
        {R"({"version":1,"app":{"hub":{"sessions":[{"key":"s","runtime":{"claude":1},"agent":null}]}}})", false},
        {R"({"version":1})", false},
        {R"({"app":{}})", false},
        {R"({"version":1,"admin":4294967296,"app":{}})", false},
        // Array forms: every field of the envelope; the application's hub and the hub's fields
        // may be left off the end.
        {R"([1,null,[5]])", true},
        {R"([1,null,[null,[{},[]]]])", true},
        {R"([1,[null]])", false},
        {R"([1,null,[null,[{}],3]])", false},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(read(c.text).has_value(), c.taken) << c.text;
        EXPECT_FALSE(fs::exists(path)) << c.text;
        if (!c.taken) {
            EXPECT_TRUE(logged(log, "handoff not read; starting afresh")) << c.text;
        }
    }
    auto arrays = read(R"([1,null,[5]])");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->app.mcp, 5);
    auto full = parse_handoff(R"({"version":1,"app":{"hub":{"sessions":[)" + session + "]}}}");
    ASSERT_TRUE(full) << full.error().full();
    ASSERT_EQ(full->app.hub.sessions.size(), 1u);
    EXPECT_EQ(full->app.hub.sessions[0].runtime, RuntimeKind::codex);
    EXPECT_EQ(full->app.hub.sessions[0].working_for[0].thread_ts, "1.2");
}

TEST_F(HandoffFile, ProcessGroupsDriversFirstThenSessions) {
    auto h = parse_handoff(
        R"({"version":1,"app":{"hub":{"drivers":{"codex":[{"process":{"pgid":4242,"stdout":3},"x":{"pgid":3.5,"stdout":1}}]},)"
        R"("sessions":[{"key":"s","runtime":"claude","agent":{"process":{"pgid":-5,"stdout":null},"other":{"pgid":9}}}]}}})");
    ASSERT_TRUE(h) << h.error().full();
    EXPECT_EQ(h->app.pgids(), (std::vector<std::int64_t>{4242, -5}));
}

TEST_F(HandoffFile, WrittenCompactOwnerOnlyAndReadBack) {
    Handoff h;
    h.admin = 5;
    auto written = write_handoff(dir, h);
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(*written, path);
    auto text = files::read_file(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"version":1,"admin":5,"app":{"mcp":null,"hub":{"drivers":{},"sessions":[]}}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    session::HandedSession s;
    s.key = "k\x01\"";
    s.runtime = RuntimeKind::codex;
    s.agent = boost::json::object{{"pgid", 12}, {"stdout", 4}};
    s.notices = {"one"};
    h.app.mcp = 6;
    h.app.hub.sessions.push_back(s);
    h.app.hub.drivers[RuntimeKind::claude] = nullptr;
    auto back = parse_handoff(render_handoff(h));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->admin, 5);
    EXPECT_EQ(back->app.mcp, 6);
    ASSERT_EQ(back->app.hub.sessions.size(), 1u);
    EXPECT_EQ(back->app.hub.sessions[0].key, s.key);
    EXPECT_EQ(back->app.hub.sessions[0].notices, s.notices);
    EXPECT_EQ(back->app.pgids(), std::vector<std::int64_t>{12});
    EXPECT_NE(render_handoff(h).find(R"("key":"k\u0001\"")"), std::string::npos) << render_handoff(h);
}

}  // namespace
}  // namespace orvane::handoff_file
