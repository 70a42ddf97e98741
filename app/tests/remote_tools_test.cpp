// The station tools as agents call them: their table, the requests they send, what they refuse
// before sending anything, and files moved each way with hostile paths and hostile answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <vector>
#include <algorithm>

#include "base/base64.hpp"
#include "base/build_target.hpp"
#include "base/json.hpp"
#include "mcp.hpp"
#include "remote_fixture.hpp"

namespace orvane::remote {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::RemoteCallerTest;

constexpr std::string_view kNeedStationAndKey = "station and key are required (list needs only station)";
constexpr std::string_view kNotRegular = "input must be a regular file of at most 1 GiB";

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `size` bytes that differ from chunk to chunk.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
}

// The names in `dir` that end in ".part", at any depth.
std::vector<std::string> part_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".part") out.push_back(e.path().string());
    return out;
}

class StationTools : public RemoteCallerTest {
protected:
    StationTools() { attach(); }
};

TEST_F(StationTools, TheListIsTheWrittenTableByteForByte) {
    const auto tools = Remote::tools(remote);
    const mcp::McpEndpoint endpoint(store, tools);
    auto answer =
        loop.run(endpoint.handle("POST", "Bearer token-sa", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_TRUE(answer.text);
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/app/tests/data/station_tools.json");
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(*answer.text,
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + json::write(json::parse(golden.str()).value()) + "}}");
    for (const auto& t : tools) EXPECT_TRUE(t.outward) << t.name;

    // The handler gives the answer written two spaces a level.
    auto listed = loop.run(tools[0].handler("sa", bj::object{}));
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_EQ(*listed, "{\n  \"workspace\": \"w1\",\n  \"stations\": [\n    {\n      \"id\": \"B\"\n    }\n  ],\n"
                       "  \"current\": true\n}");
}

TEST_F(StationTools, ChecksBeforeAnythingIsSent) {
    struct Case {
        std::string_view tool;
        std::string_view args;
        std::string session;
        std::string_view error;
    };
    const Case cases[] = {
        {"station_task", R"({"station":"B","action":"get"})", "sa", kNeedStationAndKey},
        {"station_task", R"({"key":"k","action":"get"})", "sa", kNeedStationAndKey},
        {"station_task", R"({"station":"B","key":7,"action":"get"})", "sa", kNeedStationAndKey},
        {"station_file", R"({"station":"B","direction":"upload","path":"a","local":"a"})", "sa", kNeedStationAndKey},
        {"station_task", R"({"station":"B","key":"k","action":"run"})", "sa", "unknown task action"},
        {"station_task", R"({"station":"B","key":"k","action":"get"})", "s9", "unknown session"},
        {"station_list", R"({})", "s9", "unknown session"},
        {"station_file", R"({"station":"B","key":"k","direction":"sideways","path":"a","local":"a"})", "sa",
         "direction must be upload or download"},
        {"station_file", R"({"station":"B","key":"k","direction":"upload","path":"a","local":"/elsewhere/x"})", "sa",
         "local file must be inside this session workspace"},
        {"station_file", R"({"station":"B","key":"k","direction":"upload","path":"a","local":"../x"})", "sa",
         "file path must be relative, without . or .."},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.tool, c.args, c.session), c.error) << c.tool << " " << c.args;
    // A path that only starts with the workspace's text is not inside it.
    const std::string sibling = workspace.string() + "x/in.txt";
    EXPECT_EQ(error("station_file", json::write(bj::object{{"station", "B"},
                                                           {"key", "k"},
                                                           {"direction", "upload"},
                                                           {"path", "a"},
                                                           {"local", sibling}})),
              "local file must be inside this session workspace");
    EXPECT_TRUE(script->sent.empty());
}

TEST_F(StationTools, ListsAndDescribesThroughTheCaller) {
    auto roster = ok("station_list", "{}");
    EXPECT_EQ(json::write(roster), R"({"workspace":"w1","stations":[{"id":"B"}],"current":true})");
    ASSERT_EQ(script->sent.size(), 1u);
    EXPECT_EQ(script->sent[0].first, "");
    EXPECT_EQ(json::write(script->sent[0].second), R"({"method":"peers"})");

    auto described = ok("station_list", R"({"station":"B"})");
    EXPECT_EQ(text(described, "os"), build_target::kOs);
    EXPECT_EQ(json::write(script->sent.back().second), R"({"method":"describe"})");
    EXPECT_EQ(error("station_list", R"({"station":"Z"})"), "peer is not another station in this workspace");

    auto listed = ok("station_task", R"({"station":"B","action":"list"})");
    EXPECT_EQ(json::write(listed), R"({"tasks":[]})");
    EXPECT_EQ(json::write(script->sent.back().second),
              R"({"workspace":"w1","session":"sa","key":"","method":"task.list","lines":null,)"
              R"("spec":{"name":null,"command":null,"requestedBy":"U1"}})");
}

TEST_F(RemoteCallerTest, ToolsBeforeTheMeshAttached) {
    EXPECT_EQ(error("station_list", "{}"), "station mesh is not ready");
    EXPECT_EQ(error("station_task", R"({"station":"B","key":"k","action":"get"})"), "station mesh is not ready");
}

TEST_F(StationTools, RequestsCarryTheArgumentsAsGivenInOrder) {
    ok("station_task", R"({"station":"B","key":"build","action":"prepare","command":"true","name":"b","lines":7})");
    EXPECT_EQ(json::write(script->sent.back().second),
              R"({"workspace":"w1","session":"sa","key":"build","method":"task.prepare","lines":7,)"
              R"("spec":{"name":"b","command":"true","requestedBy":"U1"}})");
    std::ofstream(workspace / "one.txt") << "x";
    ok("station_file", R"({"station":"B","key":"build","direction":"upload","path":"in/one.txt","local":"one.txt"})");
    EXPECT_EQ(json::write(script->sent.back().second),
              R"({"workspace":"w1","session":"sa","key":"build","path":"in/one.txt","method":"file.put","offset":0,)"
              R"("data":"eA==","final":true})");
    ok("station_file", R"({"station":"B","key":"build","direction":"download","path":"in/one.txt","local":"two.txt"})");
    EXPECT_EQ(json::write(script->sent.back().second),
              R"({"workspace":"w1","session":"sa","key":"build","path":"in/one.txt","method":"file.get","offset":0})");
}

TEST_F(StationTools, StartingTwiceWritesTheRecordOnceAndRunsOnce) {
    prepare("k", "echo run >> runs; until [ -e go ]; do sleep 0.05; done");
    ok("station_task", R"({"station":"B","key":"k","action":"start"})");
    struct stat first {};
    ASSERT_EQ(::stat(record_path("k").c_str(), &first), 0);
    EXPECT_EQ(json::write(record("k")), R"({"workspace":"w1","session":"sa","station":"B","key":"k","delivered":false})");
    ok("station_task", R"({"station":"B","key":"k","action":"start"})");
    struct stat second {};
    ASSERT_EQ(::stat(record_path("k").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(script->count("task.start"), 2u);
    EXPECT_EQ(remote->watching(), 1u);

    std::ofstream(task_work("k") / "go");
    ASSERT_TRUE(until([&] { return !tells.empty() && remote->watching() == 0; })) << tells.size();
    EXPECT_EQ(bytes_of(task_work("k") / "runs"), "run\n");
    ASSERT_EQ(tells.size(), 1u);
    EXPECT_TRUE(tells[0].starts_with("sa: Remote task k on B: {\"key\":\"k\",\"job\":{")) << tells[0];
    EXPECT_NE(tells[0].find("\"state\":\"exited\""), std::string::npos) << tells[0];
    EXPECT_EQ(record("k").at("delivered"), true);
}

TEST_F(StationTools, ARefusedStartIsMarkedAndAFreshStartIsFollowedToItsEnd) {
    prepare("k", "cat in.txt > out.txt");
    // An upload left unfinished on B.
    auto put = loop.run(remote->answer(
        bj::value(bj::object{{"method", "file.put"}, {"session", "sa"}, {"key", "k"}, {"path", "in.txt"},
                             {"offset", 0}, {"data", base64::encode("half")}, {"final", false}}),
        "w1", "A"));
    ASSERT_TRUE(put) << put.error().full();
    EXPECT_EQ(error("station_task", R"({"station":"B","key":"k","action":"start"})"),
              "input upload is incomplete; finish it before starting");
    EXPECT_EQ(json::write(record("k")),
              R"({"workspace":"w1","session":"sa","station":"B","key":"k","delivered":true,"refused":true})");

    // Finished, and started again at once, while the refused start's delivery may still be there.
    std::ofstream(workspace / "in.txt") << "whole";
    ok("station_file", R"({"station":"B","key":"k","direction":"upload","path":"in.txt","local":"in.txt"})");
    ok("station_task", R"({"station":"B","key":"k","action":"start"})");
    ASSERT_TRUE(until([&] { return !tells.empty() && remote->watching() == 0; })) << tells.size();
    ASSERT_EQ(tells.size(), 1u);
    EXPECT_NE(tells[0].find("\"state\":\"exited\""), std::string::npos) << tells[0];
    EXPECT_EQ(json::write(record("k")),
              R"({"workspace":"w1","session":"sa","station":"B","key":"k","delivered":true,"notices":[]})");
    EXPECT_EQ(bytes_of(task_work("k") / "out.txt"), "whole");
}

// A start for a station the roster does not list is refused before any record is written, and a
// task followed for a station that has since left the workspace is closed at its next pass rather
// than asked about for ever.
TEST_F(StationTools, AStationOutsideTheWorkspaceIsNeitherStartedNorFollowed) {
    EXPECT_EQ(error("station_task", R"({"station":"Z","key":"k","action":"start"})"),
              "peer is not another station in this workspace");
    EXPECT_FALSE(fs::exists(remote->outgoing("w1", "sa", "Z", "k")));
    EXPECT_EQ(remote->watching(), 0u);
    EXPECT_EQ(script->count("task.start"), 0u);

    script->answer = [](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
        if (text(request, "method") != "peers") return std::nullopt;
        return bj::value(bj::object{{"workspace", "w1"}, {"stations", bj::array{bj::object{{"id", "B"}}}}, {"current", false}});
    };
    EXPECT_EQ(error("station_task", R"({"station":"B","key":"k","action":"start"})"),
              "workspace peer roster is not current; waiting for the control plane");
    EXPECT_FALSE(fs::exists(record_path("k")));

    prepare("k", "until [ -e go ]; do sleep 0.05; done");
    script->answer = nullptr;
    ok("station_task", R"({"station":"B","key":"k","action":"start"})");
    ASSERT_EQ(remote->watching(), 1u);
    // B leaves the workspace.
    script->answer = [](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
        if (text(request, "method") != "task.get") return std::nullopt;
        Error outside("peer is not another station in this workspace");
        outside.tag(kOutside);
        return fail(std::move(outside));
    };
    ASSERT_TRUE(until([&] { return remote->watching() == 0; }));
    EXPECT_EQ(json::write(record("k")),
              R"({"workspace":"w1","session":"sa","station":"B","key":"k","delivered":true,"refused":true})");
    EXPECT_TRUE(tells.empty());
    std::ofstream(task_work("k") / "go");
}

TEST_F(StationTools, FilesGoBothWaysInChunks) {
    prepare("k", "true");
    const std::string content = pattern(2 * kChunkBytes + 1);
    {
        std::ofstream(workspace / "in.bin", std::ios::binary) << content;
    }
    auto up = ok("station_file", R"({"station":"B","key":"k","direction":"upload","path":"d/in.bin","local":"in.bin"})");
    EXPECT_EQ(up.at("bytes"), content.size());
    EXPECT_EQ(script->count("file.put"), 3u);
    EXPECT_EQ(task_record("k").at("uploads").at("d/in.bin"), true);

    // An absolute local path inside the workspace is used below it; missing folders are made.
    const std::string local = (workspace / "new/dir/out.bin").string();
    auto down = ok("station_file", json::write(bj::object{{"station", "B"},
                                                           {"key", "k"},
                                                           {"direction", "download"},
                                                           {"path", "d/in.bin"},
                                                           {"local", local}}));
    EXPECT_EQ(json::write(down), json::write(bj::object{{"downloaded", local}, {"bytes", content.size()}}));
    EXPECT_EQ(bytes_of(local), content);
    EXPECT_EQ(script->count("file.get"), 3u);

    // Empty files: one request each way.
    std::ofstream(workspace / "empty");
    const std::size_t puts = script->count("file.put");
    auto empty_up = ok("station_file", R"({"station":"B","key":"k","direction":"upload","path":"e","local":"empty"})");
    EXPECT_EQ(json::write(empty_up), json::write(bj::object{{"uploaded", (workspace / "empty").string()}, {"bytes", 0}}));
    EXPECT_EQ(script->count("file.put"), puts + 1);
    EXPECT_EQ(text(script->sent.back().second, "data"), "");
    EXPECT_EQ(script->sent.back().second.at("final"), true);
    auto empty_down = ok("station_file", R"({"station":"B","key":"k","direction":"download","path":"e","local":"e2"})");
    EXPECT_EQ(empty_down.at("bytes"), 0);
    EXPECT_TRUE(fs::is_regular_file(workspace / "e2"));
    EXPECT_EQ(fs::file_size(workspace / "e2"), 0u);
    EXPECT_TRUE(part_files(workspace).empty());

    // Never over an existing file, and nothing is asked for it.
    const std::size_t sent = script->sent.size();
    EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"download","path":"e","local":"in.bin"})"),
              "local output already exists; choose another path");
    EXPECT_EQ(script->sent.size(), sent);
    EXPECT_EQ(bytes_of(workspace / "in.bin"), content);
}

TEST_F(StationTools, HostileDownloadAnswersLeaveNothingBehind) {
    struct Case {
        std::string_view name;
        bj::value answer;
        std::string_view error;
    };
    const Case cases[] = {
        {"oversized",
         bj::object{{"data", base64::encode(std::string(kChunkBytes + 1, 'x'))}, {"size", 3 * kChunkBytes}, {"eof", false}},
         "invalid file response"},
        {"oversized at the end",
         bj::object{{"data", base64::encode(std::string(kChunkBytes + 1, 'x'))}, {"size", kChunkBytes + 1}, {"eof", true}},
         "invalid file response"},
        {"no progress", bj::object{{"data", ""}, {"size", 5}, {"eof", false}}, "invalid file response"},
        {"no data at all", bj::object{{"size", 5}}, "invalid file response"},
        {"not base64", bj::object{{"data", "!!!!"}, {"size", 3}, {"eof", true}}, "file response data is not valid base64"},
    };
    for (const auto& c : cases) {
        script->answer = [&c](const std::string&, const bj::value&) -> std::optional<Result<bj::value>> {
            return c.answer;
        };
        EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"download","path":"a","local":"got"})"),
                  c.error)
            << c.name;
        EXPECT_FALSE(fs::exists(workspace / "got")) << c.name;
        EXPECT_TRUE(part_files(workspace).empty()) << c.name;
    }
    // A chunk past the first is checked too, and what came before goes with the failure.
    std::size_t calls = 0;
    script->answer = [&calls](const std::string&, const bj::value&) -> std::optional<Result<bj::value>> {
        if (++calls == 1)
            return bj::value(bj::object{
                {"data", base64::encode(std::string(kChunkBytes, 'a'))}, {"size", 2 * kChunkBytes}, {"eof", false}});
        return fail("peer request timed out; execution may have happened — query the same task key");
    };
    EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"download","path":"a","local":"sub/got"})"),
              "peer request timed out; execution may have happened — query the same task key");
    EXPECT_TRUE(fs::is_directory(workspace / "sub"));
    EXPECT_FALSE(fs::exists(workspace / "sub/got"));
    EXPECT_TRUE(part_files(workspace).empty());
}

// The download's folder is swapped for a link to a folder outside the workspace while the target
// station answers, and a file of the part file's name waits there, so that a download that went by
// its path would link that file into place outside and remove it. The file lands in the folder
// the download opened, and nothing outside is written or removed.
TEST_F(StationTools, AFolderSwappedForALinkDuringADownloadCannotSteerIt) {
    prepare("k", "true");
    std::ofstream(task_work("k") / "out.bin") << "payload";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(workspace / "sub");
    std::string part;
    script->answer = [&](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
        if (text(request, "method") != "file.get" || !part.empty()) return std::nullopt;
        for (const auto& e : fs::directory_iterator(workspace / "sub")) part = e.path().filename().string();
        fs::rename(workspace / "sub", workspace / "aside");
        fs::create_symlink(outside, workspace / "sub");
        std::ofstream(outside / part) << "theirs";
        return std::nullopt;
    };
    auto down = tool("station_file", R"({"station":"B","key":"k","direction":"download","path":"out.bin","local":"sub/got"})");
    ASSERT_FALSE(part.empty());
    EXPECT_TRUE(down) << down.error().full();
    EXPECT_EQ(bytes_of(workspace / "aside" / "got"), "payload");
    EXPECT_FALSE(fs::exists(outside / "got"));
    EXPECT_EQ(bytes_of(outside / part), "theirs");
    EXPECT_TRUE(part_files(workspace).empty());

    // With the link already there, the download is refused before anything is asked.
    const std::size_t sent = script->sent.size();
    EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"download","path":"out.bin","local":"sub/new/got"})"),
              "file path contains a symbolic link");
    EXPECT_EQ(script->sent.size(), sent);
    EXPECT_FALSE(fs::exists(outside / "new"));
}

// A peer's answers to a download are held to the first answer's size: every chunk but the last is
// whole and the total is the size. A peer sending 1-byte chunks, changing the size, or sending past
// or short of it is cut off at once, and nothing of the file is left.
TEST_F(StationTools, ADownloadEndsOnAnswersThatBreakTheFirstSize) {
    prepare("k", "true");
    const std::string whole = base64::encode(std::string(kChunkBytes, 'w'));
    const auto chunk = [](std::string data, std::optional<std::uint64_t> size, bool eof) {
        bj::object o{{"data", std::move(data)}, {"eof", eof}};
        if (size) o["size"] = *size;
        return bj::value(std::move(o));
    };
    struct Case {
        const char* what;
        std::vector<bj::value> answers;
    };
    const Case cases[] = {
        {"one-byte chunks", {chunk(base64::encode("x"), 10, false)}},
        {"no size", {chunk(base64::encode("x"), std::nullopt, true)}},
        {"a size past the file limit", {chunk(base64::encode("x"), kMaxFileBytes + 1, true)}},
        {"the end short of the size", {chunk(base64::encode("x"), 5, true)}},
        {"more than the size", {chunk(base64::encode("xy"), 1, true)}},
        {"a size that changes", {chunk(whole, 2 * kChunkBytes, false), chunk(whole, 3 * kChunkBytes, false)}},
        {"whole chunks past the size", {chunk(whole, kChunkBytes, false), chunk(whole, kChunkBytes, false)}},
    };
    for (const auto& c : cases) {
        std::size_t asked = 0;
        script->answer = [&](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
            if (text(request, "method") != "file.get") return std::nullopt;
            return c.answers[std::min(asked++, c.answers.size() - 1)];
        };
        EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"download","path":"a","local":"got"})"),
                  "invalid file response")
            << c.what;
        EXPECT_EQ(asked, c.answers.size()) << c.what;
        EXPECT_FALSE(fs::exists(workspace / "got")) << c.what;
        EXPECT_TRUE(part_files(workspace).empty()) << c.what;
    }
}

TEST_F(StationTools, UploadsTakeOnlyARegularFileThatStaysAsItWas) {
    prepare("k", "true");
    fs::create_directories(workspace / "folder");
    ASSERT_EQ(::mkfifo((workspace / "pipe").c_str(), 0600), 0);
    std::ofstream(workspace / "real") << "x";
    fs::create_symlink(workspace / "real", workspace / "link");
    const std::pair<const char*, std::string_view> refused[] = {
        {"folder", kNotRegular}, {"pipe", kNotRegular}, {"link", "file path contains a symbolic link"}};
    for (const auto& [local, text] : refused) {
        bj::object args{{"station", "B"}, {"key", "k"}, {"direction", "upload"}, {"path", "in"}, {"local", local}};
        EXPECT_EQ(error("station_file", json::write(args)), text) << local;
    }
    EXPECT_EQ(script->count("file.put"), 0u);

    // The file shrinks after its first chunk went out: the target's copy stays incomplete.
    {
        std::ofstream(workspace / "big", std::ios::binary) << pattern(kChunkBytes + 10);
    }
    script->answer = [this](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
        if (text(request, "method") == "file.put") fs::resize_file(workspace / "big", 100);
        return std::nullopt;
    };
    EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"upload","path":"big","local":"big"})"),
              "input changed while reading");
    EXPECT_EQ(script->count("file.put"), 1u);
    EXPECT_EQ(task_record("k").at("uploads").at("big"), false);

    // Grown after it was opened: not sent past its size.
    {
        std::ofstream(workspace / "grows", std::ios::binary) << pattern(kChunkBytes + 10);
    }
    script->answer = [this](const std::string&, const bj::value& request) -> std::optional<Result<bj::value>> {
        if (text(request, "method") == "file.put")
            std::ofstream(workspace / "grows", std::ios::binary | std::ios::app) << "more";
        return std::nullopt;
    };
    EXPECT_EQ(error("station_file", R"({"station":"B","key":"k","direction":"upload","path":"g","local":"grows"})"),
              "input changed while reading");
    EXPECT_EQ(task_record("k").at("uploads").at("g"), false);
}

}  // namespace
}  // namespace orvane::remote
