#include "remote/remote.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "jobs/jobs_fixture.hpp"
#include "settings.hpp"

namespace orvane::remote {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using jobs::testing::JobsTest;

constexpr std::string_view kNotAllowed =
    "remote tasks are not enabled for this source station; a target administrator must add its public key to "
    "remoteTasks.allow";

std::string error_of(const Result<bj::value>& r) { return r ? "(answered " + json::write(*r) + ")" : r.error().message(); }

// Station B's service over a data directory of its own, answering station A of workspace w1,
// which its allow-list names.
class RemoteTest : public JobsTest {
protected:
    RemoteTest() {
        auto s = settings::Settings::open(data() / "config.json", data());
        EXPECT_TRUE(s) << s.error().full();
        settings = *s;
        allow(bj::array{"A"});
        auto made = Remote::create(loop.io.get_executor(), settings, store, jobs,
                                   [](std::string_view, std::string_view) -> Status { return {}; }, pool);
        EXPECT_TRUE(made) << made.error().full();
        remote = *made;
    }

    // Sets remoteTasks.allow to `list` (absent when null).
    void allow(bj::value list) {
        auto edited = settings->edit([&](config::RawConfig& raw) -> Status {
            if (list.is_null()) raw.other_keys.erase("remoteTasks");
            else raw.other_keys["remoteTasks"] = bj::object{{"allow", list}};
            return {};
        });
        ASSERT_TRUE(edited) << edited.error().full();
    }

    Result<bj::value> ask(bj::object request, std::string station = "A", std::string workspace = "w1") {
        return loop.run(remote->answer(bj::value(std::move(request)), std::move(workspace), std::move(station)));
    }
    bj::value ok(bj::object request) {
        auto r = ask(std::move(request));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : bj::value();
    }
    static bj::object task(std::string_view method, std::string_view key = "k1") {
        return bj::object{{"method", method}, {"session", "s-a"}, {"key", key}};
    }
    static bj::object with(bj::object o, std::string_view name, bj::value v) {
        o[name] = std::move(v);
        return o;
    }
    void prepare(std::string command, std::string_view key = "k1") {
        ok(with(task("task.prepare", key), "spec", bj::object{{"name", "build"}, {"command", command}}));
    }
    bj::value put(std::string_view path, std::uint64_t offset, std::string_view bytes, bool last,
                  std::string_view key = "k1") {
        auto req = with(task("file.put", key), "path", bj::value(path));
        req["offset"] = offset;
        req["data"] = base64::encode(bytes);
        req["final"] = last;
        return ok(std::move(req));
    }
    std::string id_of(std::string_view key = "k1", std::string_view station = "A") {
        return hash(bj::array{"w1", station, "s-a", key});
    }
    fs::path work_of(std::string_view key = "k1") { return remote->dir().work(id_of(key)); }
    bj::value record_of(std::string_view key = "k1") {
        auto r = read(remote->dir().task_json(id_of(key)));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : bj::value();
    }
    std::string state_of(std::string_view key = "k1") {
        auto row = store->get_job("remote_" + id_of(key));
        return row && *row ? (*row)->state : "";
    }
    void sweep(std::vector<std::string> peers, bool current, std::string workspace = "w1") {
        loop.run(remote->sweep(std::move(workspace), std::move(peers), current));
    }
    // A prepared and started task running `command`.
    void started(std::string command, std::string_view key = "k1") {
        prepare(std::move(command), key);
        ok(task("task.start", key));
    }

    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<Remote> remote;
};

TEST(RemoteHash, IsTheDigestOfTheCompactText) {
    EXPECT_EQ(hash(bj::array{"w1", "A", "C07ABC:1712.5", "build"}),
              "48fbad01c4cb7638077a22439ba3e33d72e0df8ee63e6f223ef888d568f1e37a");
    EXPECT_EQ(hash(bj::array{"w1", "\xc3\xa9\"\\\x1f", "s", "k"}),
              "1b8d98a986dadb9bb9a40f8200d3cd8572b7192d295c86906c13095130f33f25");
}

TEST(RemoteText, IsAStringMemberOnly) {
    const bj::value v = bj::object{{"n", 5}, {"s", "x"}};
    EXPECT_EQ(text(v, "n"), "");
    EXPECT_EQ(text(v, "s"), "x");
    EXPECT_EQ(text(bj::value("s"), "s"), "");
}

TEST(RemoteWrite, TwiceLeavesOneFileAndNoTemporary) {
    orvane::testing::TempDir dir;
    const auto path = dir.path() / "task.json";
    ASSERT_TRUE(write(path, bj::object{{"a", 1}}));
    ASSERT_TRUE(write(path, bj::object{{"a", 2}}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"task.json"});
    EXPECT_EQ(*read(path), (bj::value(bj::object{{"a", 2}})));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RemoteFilePath, RefusesWhatLeavesTheRootOrGoesThroughALink) {
    orvane::testing::TempDir dir;
    const auto root = dir.path() / "work";
    fs::create_directories(root / "in");
    fs::create_symlink(root / "in", root / "inner");
    fs::create_symlink("/etc/passwd", root / "out");
    const std::string relative = "file path must be relative, without . or ..";
    const std::string link = "file path contains a symbolic link";
    struct Case {
        std::string path;
        std::string expect;  // the error, or the path below the root
    };
    for (const auto& c : std::vector<Case>{{"../x", relative},
                                           {"/a", relative},
                                           {"./a", relative},
                                           {"a/../b", relative},
                                           {"", relative},
                                           {"a/./b", "a/b"},
                                           {"a//b/", "a/b"},
                                           {".env", ".env"},
                                           {"inner/x", link},
                                           {"inner", link},
                                           {"out", link},
                                           {"in/new/deeper", "in/new/deeper"}}) {
        auto got = file_path(root, c.path, true);
        if (got) EXPECT_EQ(*got, root / c.expect) << c.path;
        else EXPECT_EQ(got.error().message(), c.expect) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(root / "in" / "new"));
    // A refused path makes nothing, not even through the link.
    EXPECT_FALSE(fs::exists(root / "in" / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    fs::create_symlink(root, dir.path() / "linked");
    EXPECT_EQ(file_path(dir.path() / "linked", "x", false).error().message(), "transfer root is a symbolic link");
}

TEST_F(RemoteTest, AllowListIsExactStringsOfAnArray) {
    EXPECT_TRUE(remote->allowed("A"));
    for (const auto& list : std::vector<bj::value>{nullptr, "A", bj::array{1, 2}, bj::array{"A "}}) {
        allow(list);
        EXPECT_FALSE(remote->allowed("A")) << json::write(list);
    }
    ASSERT_TRUE(settings->edit([](config::RawConfig& raw) -> Status {
        raw.other_keys["remoteTasks"] = bj::object{};
        return {};
    }));
    EXPECT_FALSE(remote->allowed("A"));
}

TEST_F(RemoteTest, WorkspaceComesFromTheMembershipRecord) {
    const auto cloud = data() / "mesh" / "cloud.json";
    fs::create_directories(cloud.parent_path());
    struct Case {
        std::string record;
        std::string expect;
    };
    for (const auto& c : std::vector<Case>{{R"({"workspace":"w1"})", "w1"},
                                           {R"({"workspace":"w1","removed_at":0})", "station was removed from workspace"},
                                           {R"({"workspace":"w1","removed_at":null})", "w1"},
                                           {R"({"workspace":""})", "station has no workspace"},
                                           {R"({"workspace":7})", "station has no workspace"}}) {
        std::ofstream(cloud) << c.record;
        auto got = remote->workspace();
        EXPECT_EQ(got ? *got : got.error().message(), c.expect) << c.record;
    }
}

TEST_F(RemoteTest, CallsGoThroughTheLastAttachedCaller) {
    auto before = loop.run(remote->call("B", bj::object{{"method", "describe"}}));
    EXPECT_EQ(error_of(before), "station mesh is not ready");
    auto answering = [this](std::string tag) {
        return Caller([this, tag](std::string station, bj::value request) -> boost::asio::awaitable<Result<bj::value>> {
            auto r = co_await remote->answer(std::move(request), "w1", "A");
            if (!r) co_return r;
            co_return bj::value(bj::object{{"via", tag}, {"to", station}, {"answer", *r}});
        });
    };
    remote->attach(answering("first"));
    remote->attach(answering("second"));
    auto r = loop.run(remote->call("B", bj::object{{"method", "describe"}}));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->at("via").as_string(), "second");
    EXPECT_EQ(r->at("to").as_string(), "B");
    EXPECT_TRUE(r->at("answer").at("task").as_bool());
}

TEST_F(RemoteTest, DescribeAnswersEveryoneAndOtherMethodsOnlyTheAllowed) {
    auto d = ask(bj::object{{"method", "describe"}}, "C");
    ASSERT_TRUE(d);
    EXPECT_EQ(json::write(*d),
              R"({"protocol":1,"os":"linux","arch":"x86_64","task":false,"fileChunkBytes":262144,"maxFileBytes":1073741824})");
    for (auto method : {"task.list", "task.prepare", "task.start", "task.get", "task.log", "task.stop", "file.put",
                        "file.get", "task.run"})
        EXPECT_EQ(error_of(ask(task(method), "C")), kNotAllowed) << method;
    EXPECT_FALSE(fs::exists(remote->dir().task_dir(id_of("k1", "C"))));
}

TEST_F(RemoteTest, SessionAndKeyLimits) {
    const std::string both = "session and task key are required (at most 256 / 128 bytes)";
    EXPECT_EQ(error_of(ask(bj::object{{"method", "task.list"}})), "session is required");
    EXPECT_EQ(error_of(ask(bj::object{{"method", "task.list"}, {"session", std::string(257, 's')}})),
              "session is required");
    EXPECT_TRUE(ask(bj::object{{"method", "task.list"}, {"session", std::string(256, 's')}}));
    EXPECT_EQ(error_of(ask(with(task("task.get"), "key", bj::value(std::string(129, 'k'))))), both);
    EXPECT_EQ(error_of(ask(with(task("task.get"), "session", bj::value("")))), both);
    EXPECT_EQ(error_of(ask(with(task("task.get"), "key", bj::value(5)))), both);
}

TEST_F(RemoteTest, PrepareIsIdempotentForTheSameSpecOnly) {
    EXPECT_EQ(error_of(ask(with(task("task.prepare"), "spec", bj::object{{"command", "  "}}))), "command is required");
    EXPECT_EQ(error_of(ask(task("task.prepare"))), "command is required");

    auto first = ok(with(task("task.prepare"), "spec", bj::object{{"name", "n"}, {"command", "true"}}));
    EXPECT_EQ(json::write(first), R"({"key":"k1","prepared":true})");
    const auto record = remote->dir().task_json(id_of());
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    auto again = ok(with(task("task.prepare"), "spec", bj::object{{"command", "true"}, {"name", "n"}}));
    EXPECT_EQ(again, first);
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the record was written again";
    EXPECT_EQ(json::write(record_of()),
              R"({"spec":{"name":"n","command":"true"},"workspace":"w1","station":"A","session":"s-a","key":"k1"})");
    EXPECT_TRUE(fs::is_directory(work_of()));

    const std::string used = "task key already used with different inputs; choose a new key for new work";
    EXPECT_EQ(error_of(ask(with(task("task.prepare"), "spec", bj::object{{"name", "n"}, {"command", "false"}}))), used);
    ok(with(task("task.prepare", "k2"), "spec", *json::parse(R"({"command":"x","n":1.0})")));
    EXPECT_EQ(error_of(ask(with(task("task.prepare", "k2"), "spec", *json::parse(R"({"command":"x","n":1})")))), used);
}

TEST_F(RemoteTest, ListKeepsTheCallersTasksOfTheSession) {
    prepare("true", "k1");
    prepare("true", "k2");
    ok(with(with(task("task.prepare", "k3"), "session", bj::value("s-other")), "spec", bj::object{{"command", "x"}}));
    allow(bj::array{"A", "C"});
    ASSERT_TRUE(ask(with(task("task.prepare", "k4"), "spec", bj::object{{"command", "x"}}), "C"));
    auto listed = ok(bj::object{{"method", "task.list"}, {"session", "s-a"}});
    std::vector<std::string> keys;
    for (const auto& t : listed.at("tasks").as_array()) {
        keys.emplace_back(t.at("key").as_string());
        EXPECT_TRUE(t.at("job").is_null());
    }
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
}

TEST_F(RemoteTest, GetBeforeTheStartAndTheLinesRule) {
    EXPECT_EQ(error_of(ask(task("task.get"))), "unknown task");
    prepare("seq 1 2000");
    EXPECT_EQ(json::write(ok(task("task.get"))), R"({"key":"k1","job":null,"log":null,"notices":[]})");
    ok(task("task.start"));
    ASSERT_TRUE(until([&] { return state_of() == "exited"; }));
    struct Case {
        bj::value lines;
        std::size_t expect;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {5000, 1000}, {-3, 50}, {"10", 50}, {nullptr, 50}, {7, 7}}) {
        auto req = task("task.log");
        if (!c.lines.is_null()) req["lines"] = c.lines;
        auto got = ok(std::move(req));
        const std::string log(got.at("log").as_string());
        EXPECT_EQ(std::ranges::count(log, '\n') + 1, static_cast<std::ptrdiff_t>(c.expect)) << json::write(c.lines);
        EXPECT_EQ(got.at("job").at("state").as_string(), "exited");
    }
}

TEST_F(RemoteTest, UploadsWriteAtOffsetsWithinTheLimits) {
    prepare("true");
    EXPECT_EQ(json::write(put("empty", 0, "", true)), R"({"bytes":0})");
    EXPECT_TRUE(fs::is_regular_file(work_of() / "empty"));
    EXPECT_EQ(fs::file_size(work_of() / "empty"), 0u);

    put("f", 0, "abcd", false);
    EXPECT_EQ(error_of(ask(with(with(with(task("file.put"), "path", bj::value("f")), "offset", bj::value(10)), "data",
                                bj::value(base64::encode("x"))))),
              "file offset leaves a gap");
    put("f", 4, "ef", false);
    EXPECT_EQ(*files::read_file(work_of() / "f"), "abcdef");
    EXPECT_EQ(record_of().at("uploads"), (bj::value(bj::object{{"empty", true}, {"f", false}})));
    put("f", 0, "XY", true);
    EXPECT_EQ(*files::read_file(work_of() / "f"), "XY");
    EXPECT_TRUE(record_of().at("uploads").at("f").as_bool());

    auto chunk = [&](bj::value offset, std::string data) {
        auto req = with(task("file.put"), "path", bj::value("g"));
        if (!offset.is_null()) req["offset"] = offset;
        req["data"] = data;
        return error_of(ask(std::move(req)));
    };
    EXPECT_EQ(chunk(0, base64::encode(std::string(262'145, 'x'))), "file limit exceeded");
    EXPECT_EQ(chunk(1'073'741'823, base64::encode("xy")), "file limit exceeded");
    EXPECT_EQ(chunk(std::numeric_limits<std::uint64_t>::max(), base64::encode("xy")), "file limit exceeded");
    EXPECT_EQ(chunk(nullptr, ""), "offset is required");
    EXPECT_EQ(chunk(-1, ""), "offset is required");
    EXPECT_EQ(chunk(0, "!!"), "data is not valid base64");
    EXPECT_FALSE(fs::exists(work_of() / "g"));
}

// A record already lists as many inputs as a task takes: a new path is refused before anything is
// written, while the listed ones still take chunks. A path longer than the system opens is refused
// as such, also when most of it is "." parts the system would skip.
TEST_F(RemoteTest, ATaskTakesABoundedListOfInputs) {
    prepare("true");
    auto record = record_of();
    bj::object uploads;
    for (int i = 0; i < 1000; ++i) uploads["in/" + std::to_string(i)] = true;
    record.as_object()["uploads"] = std::move(uploads);
    ASSERT_TRUE(write(remote->dir().task_json(id_of()), record));

    auto chunk = [&](std::string path) {
        auto req = with(task("file.put"), "path", bj::value(path));
        req["offset"] = 0;
        req["data"] = base64::encode("x");
        req["final"] = true;
        return error_of(ask(std::move(req)));
    };
    EXPECT_EQ(chunk("in/new"), "a task takes at most 1000 input files");
    EXPECT_FALSE(fs::exists(work_of() / "in" / "new"));
    EXPECT_FALSE(record_of().at("uploads").as_object().contains("in/new"));
    EXPECT_EQ(chunk("in/7"), R"((answered {"bytes":1}))");
    EXPECT_EQ(*files::read_file(work_of() / "in" / "7"), "x");

    std::string padded = "a";
    while (padded.size() <= kMaxPathBytes) padded += "/.";
    EXPECT_EQ(chunk(padded + "/b"), "file path is too long");
    EXPECT_EQ(error_of(ask(with(task("file.get"), "path", bj::value(padded + "/b")))), "file path is too long");
    EXPECT_EQ(record_of().at("uploads").as_object().size(), 1000u);
}

// The running-task limit counts a calling station's tasks together, whichever session each came
// from; another allowed station has its own count, a repeated start still answers its job, and a
// task that ended makes room.
TEST_F(RemoteTest, ACallingStationRunsAtMostTwentyTasksWhateverItsSessions) {
    auto in = [](std::string_view method, int session) {
        return bj::object{{"method", method}, {"session", "s" + std::to_string(session)}, {"key", "k"}};
    };
    for (int i = 0; i <= 20; ++i) ok(with(in("task.prepare", i), "spec", bj::object{{"command", "sleep 30"}}));
    for (int i = 0; i < 20; ++i) ok(in("task.start", i));
    EXPECT_EQ(error_of(ask(in("task.start", 20))), "the calling station runs 20 tasks here already; stop some first");
    EXPECT_TRUE(ok(in("task.get", 20)).at("job").is_null());

    EXPECT_EQ(ok(in("task.start", 3)).at("job").at("state").as_string(), "running");
    allow(bj::array{"A", "C"});
    ASSERT_TRUE(ask(with(in("task.prepare", 0), "spec", bj::object{{"command", "sleep 30"}}), "C"));
    auto other = ask(in("task.start", 0), "C");
    ASSERT_TRUE(other) << other.error().full();
    EXPECT_EQ(other->at("job").at("state").as_string(), "running");

    EXPECT_EQ(ok(in("task.stop", 0)).at("job").at("state").as_string(), "stopped");
    EXPECT_EQ(ok(in("task.start", 20)).at("job").at("state").as_string(), "running");
}

TEST_F(RemoteTest, TransfersRefuseSpecialFilesAtOnce) {
    prepare("true");
    ASSERT_EQ(::mkfifo((work_of() / "fifo").c_str(), 0600), 0);
    auto req = with(task("file.put"), "path", bj::value("fifo"));
    req["offset"] = 0;
    EXPECT_FALSE(ask(req));
    EXPECT_FALSE(record_of().at("uploads").at("fifo").as_bool());
    EXPECT_EQ(error_of(ask(with(task("file.get"), "path", bj::value("fifo")))), "only regular files can be transferred");
    fs::create_symlink("/etc/passwd", work_of() / "link");
    EXPECT_EQ(error_of(ask(with(task("file.get"), "path", bj::value("link")))), "file path contains a symbolic link");
    EXPECT_EQ(error_of(ask(with(task("file.get"), "path", bj::value("../task.json")))),
              "file path must be relative, without . or ..");
}

TEST_F(RemoteTest, StartRunsTheCommandOnceAfterCompleteUploads) {
    prepare("cat input >> ../../ran; echo done");
    put("input", 0, "once\n", false);
    EXPECT_EQ(error_of(ask(task("task.start"))), "input upload is incomplete; finish it before starting");
    EXPECT_EQ(state_of(), "");
    put("input", 5, "", true);
    auto first = ok(task("task.start"));
    EXPECT_EQ(first.at("job").at("id").as_string(), "remote_" + id_of());
    EXPECT_EQ(first.at("job").at("session").as_string(), "remote:w1:A:s-a");
    EXPECT_EQ(first.at("job").at("name").as_string(), "build");
    EXPECT_EQ(first.at("job").at("cwd").as_string(), work_of().string());
    ASSERT_TRUE(until([&] { return state_of() == "exited"; }));
    auto second = ok(task("task.start"));
    EXPECT_EQ(second.at("job").at("id"), first.at("job").at("id"));
    EXPECT_EQ(second.at("job").at("startedAt"), first.at("job").at("startedAt"));
    EXPECT_EQ(*files::read_file(remote->dir().task_dir(id_of()).parent_path() / "ran"), "once\n");
    EXPECT_TRUE(told.lines.empty()) << "a remote task's session is told nothing here";
}

TEST_F(RemoteTest, TransfersAroundARunningTask) {
    prepare("printf abc > out; sleep 30");
    ok(task("task.start"));
    auto put_after = with(with(task("file.put"), "path", bj::value("x")), "offset", bj::value(0));
    EXPECT_EQ(error_of(ask(put_after)), "inputs are immutable after a task starts");
    ASSERT_TRUE(until([&] { return fs::exists(work_of() / "out") && fs::file_size(work_of() / "out") == 3; }));
    EXPECT_EQ(error_of(ask(with(task("file.get"), "path", bj::value("out")))),
              "wait for the task to finish before downloading artifacts");

    EXPECT_EQ(ok(task("task.stop")).at("job").at("state").as_string(), "stopped");
    auto get = [&](std::uint64_t offset) {
        return ask(with(with(task("file.get"), "path", bj::value("out")), "offset", bj::value(offset)));
    };
    EXPECT_EQ(json::write(*get(0)), R"({"data":"YWJj","size":3,"eof":true})");
    EXPECT_EQ(json::write(*get(1)), R"({"data":"YmM=","size":3,"eof":true})");
    EXPECT_EQ(json::write(*get(3)), R"({"data":"","size":3,"eof":true})");
    EXPECT_EQ(error_of(get(4)), "offset past end");
}

TEST_F(RemoteTest, StopAndUnknownMethods) {
    EXPECT_EQ(error_of(ask(task("task.run"))), "unknown task");
    prepare("sleep 30");
    EXPECT_EQ(error_of(ask(task("task.stop"))), "task has not started");
    EXPECT_EQ(error_of(ask(task("task.run"))), "unsupported peer method: task.run");
    ok(task("task.start"));
    auto stopped = ok(task("task.stop"));
    EXPECT_EQ(stopped.at("key").as_string(), "k1");
    EXPECT_EQ(stopped.at("job").at("state").as_string(), "stopped");
}

TEST_F(RemoteTest, SweepStopsTasksOfCallersThatLostTheirRight) {
    started("sleep 30", "k1");
    sweep({"A"}, true);
    EXPECT_EQ(state_of("k1"), "running");
    // Not current: the roster says nothing, whatever it lists.
    sweep({}, false, "w2");
    EXPECT_EQ(state_of("k1"), "running");

    allow(bj::array{});
    sweep({"A"}, false);
    EXPECT_EQ(state_of("k1"), "stopped");
    allow(bj::array{"A"});
    auto read_again = ok(task("task.get"));
    EXPECT_EQ(read_again.at("job").at("state").as_string(), "stopped");
    EXPECT_TRUE(fs::exists(remote->dir().task_json(id_of("k1"))));
    EXPECT_TRUE(fs::is_directory(work_of("k1")));

    struct Case {
        std::vector<std::string> peers;
        std::string workspace;
    };
    int n = 2;
    for (const auto& c : std::vector<Case>{{{"B"}, "w1"}, {{"A"}, "w2"}, {{}, "w1"}}) {
        const std::string key = "k" + std::to_string(n++);
        started("sleep 30", key);
        sweep(c.peers, true, c.workspace);
        EXPECT_EQ(state_of(key), "stopped") << key;
    }
}

TEST_F(RemoteTest, SweepPassesOverEndedJobsAndUnreadableRecords) {
    started("true", "k1");
    ASSERT_TRUE(until([&] { return state_of("k1") == "exited"; }));
    started("sleep 30", "k2");
    { std::ofstream(remote->dir().task_json(id_of("k2"))) << "{not json"; }
    allow(bj::array{});
    sweep({}, true);
    EXPECT_EQ(state_of("k1"), "exited");
    EXPECT_EQ(state_of("k2"), "running");
    fs::remove_all(remote->dir().incoming());
    sweep({}, true);
    EXPECT_EQ(state_of("k2"), "running");
}

}  // namespace
}  // namespace orvane::remote
