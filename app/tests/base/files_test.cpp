#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "process_run.hpp"

namespace fs = std::filesystem;

namespace {

TEST(WriteAtomic, ConcurrentWritersEachInstallAWholeFile) {
    orvane::testing::TempDir dir;
    fs::path target = fs::path(dir.path()) / "cloud.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            std::string body(4096, static_cast<char>('a' + w));
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(orvane::files::write_private_file(target, body));
        });
    }
    for (auto& t : writers) t.join();
    auto text = orvane::files::read_file(target);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 4096u);
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "a mixed file was installed";
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteAtomic, TemporaryNamesReplaceTheExtensionAndAreUnique) {
    auto a = orvane::files::temp_path_for("run/handoff.json", "tmp");
    auto b = orvane::files::temp_path_for("run/handoff.json", "tmp");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.string().rfind("run/handoff.tmp-", 0), 0u) << a;
    EXPECT_EQ(orvane::files::temp_path_for("mesh/noext", "tmp").string().rfind("mesh/noext.tmp-", 0), 0u);
}

TEST(WriteAtomic, AFailedWriteLeavesTheTargetAlone) {
    orvane::testing::TempDir dir;
    fs::path target = fs::path(dir.path()) / "missing-dir" / "x.json";
    auto s = orvane::files::write_private_file(target, "{}");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().full().find("missing-dir"), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
}

TEST(ReadFile, SmallFilesHaveALimitAndHeadsReadNoFurther) {
    orvane::testing::TempDir dir;
    const auto file = dir.path() / "f";
    std::ofstream(file) << "0123456789";
    EXPECT_EQ(orvane::files::read_file(file, 10).value_or("?"), "0123456789");
    auto over = orvane::files::read_file(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), "reading " + file.string() + ": the file is larger than 9 bytes");
    EXPECT_EQ(orvane::files::read_file_head(file, 4).value_or("?"), "0123");
    EXPECT_EQ(orvane::files::read_file_head(file, 40).value_or("?"), "0123456789");
    auto endless = orvane::files::read_file("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().full(), "reading /dev/zero: the file is larger than 16 MiB");
    EXPECT_EQ(orvane::files::read_file_head("/dev/zero", 3).value_or("?"), std::string(3, '\0'));
}

TEST(ReadFile, AnOutsideFileMustBeARegularFileAndNeverHoldsTheReader) {
    orvane::testing::TempDir dir;
    fs::path fifo = dir.path() / "auth.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = orvane::files::read_outside_file(fifo);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().full(), "reading " + fifo.string() + ": not a regular file");
    fs::remove(fifo);
    std::ofstream(fifo) << "{}";
    EXPECT_EQ(orvane::files::read_outside_file(fifo).value_or(""), "{}");
    EXPECT_FALSE(orvane::files::read_outside_file(dir.path() / "missing"));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CopyOutsideFile, CopiesAWholeFileOverTheTargetUpToTheLimit) {
    orvane::testing::TempDir dir;
    const auto from = dir.path() / "from.jsonl";
    // Larger than the copy's buffer, so that it takes more than one step.
    std::string body;
    for (int i = 0; body.size() < (std::size_t(3) << 20); ++i) body += "{\"line\":" + std::to_string(i) + "}\n";
    std::ofstream(from, std::ios::binary) << body;
    const auto to = dir.path() / "to" / "copy.jsonl";
    fs::create_directories(to.parent_path());
    std::ofstream(to) << "stale";
    auto copied = orvane::files::copy_outside_file(from, to, body.size(), {.temp_extension = "jsonl.part"});
    ASSERT_TRUE(copied) << copied.error().full();
    EXPECT_EQ(orvane::files::read_file(to).value_or("?"), body);
    EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{"copy.jsonl"});
    struct stat st{};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(CopyOutsideFile, RefusesWhatIsNoRegularFileOrTooLargeAndLeavesNoTemporary) {
    orvane::testing::TempDir dir;
    const auto regular = dir.path() / "regular.jsonl";
    std::ofstream(regular) << "0123456789";
    const auto fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir.path() / "link.jsonl";
    fs::create_symlink(regular, link);
    const auto to = dir.path() / "to" / "copy.jsonl";
    // A target that is a directory: the copy is made whole, then cannot be renamed over it.
    const auto dir_target = dir.path() / "to" / "taken.jsonl";
    fs::create_directories(dir_target / "inside");
    std::ofstream(to) << "kept";
    struct Case {
        fs::path from, to;
        std::size_t limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.path() / "gone.jsonl", to, 100,
         "opening " + (dir.path() / "gone.jsonl").string() + ": No such file or directory"},
        {fifo, to, 100, "copying " + fifo.string() + ": not a regular file"},
        {link, to, 100, "copying " + link.string() + ": not a regular file"},
        {dir.path(), to, 100, "copying " + dir.path().string() + ": not a regular file"},
        {regular, to, 9, "copying " + regular.string() + ": the file is larger than 9 bytes"},
        // Its size says 0 and its reading gives more: the limit holds while it is read.
        {"/proc/self/status", to, 8, "copying /proc/self/status: the file is larger than 8 bytes"},
        {regular, dir_target, 100, "renaming " + (dir.path() / "to" / "taken.jsonl.part-").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.string());
        auto copied = orvane::files::copy_outside_file(c.from, c.to, c.limit, {.temp_extension = "jsonl.part"});
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().full().substr(0, c.error.size()), c.error);
        EXPECT_EQ(names_in(to.parent_path()), (std::vector<std::string>{"copy.jsonl", "taken.jsonl"}));
    }
    EXPECT_EQ(orvane::files::read_file(to).value_or("?"), "kept");
}

TEST(CreatePrivateFile, TheFirstWriterWinsAndNothingIsLeftBehind) {
    orvane::testing::TempDir dir;
    const auto target = dir.path() / "secret.key";
    auto first = orvane::files::create_private_file(target, "first");
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_TRUE(*first);
    auto second = orvane::files::create_private_file(target, "second");
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_FALSE(*second);
    EXPECT_EQ(orvane::files::read_file(target).value_or("?"), "first");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(orvane::files::create_private_file(dir.path() / "missing" / "x", "x"));
}

TEST(Temporaries, TheWritersNameIsReadOnlyFromTheNamesWritesGiveTheirFiles) {
    const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
        {"config.json.tmp-4242-7", 4242},
        {"cloud.tmp-1-1", 1},
        {".credentials.json-31-2", 31},
        {"12.jsonl.part-99-100", 99},
        {orvane::files::temp_path_for("run/handoff.json", "tmp").filename().string(), ::getpid()},
        {"config.json", std::nullopt},
        {"notes-12-3", std::nullopt},          // no known extension before the numbers
        {".tmp-12-3", std::nullopt},           // nothing before the extension
        {"x.tmp-0-3", std::nullopt},           // no process has id 0
        {"x.tmp-12-", std::nullopt},
        {"x.tmp--3", std::nullopt},
        {"x.tmp-a1-3", std::nullopt},
        {"x.tmp-12345678901-3", std::nullopt},  // longer than any process id
        {"x.tmp-99999999999999999999-3", std::nullopt},
        {"x.jpg.part.Ab12Cd", std::nullopt},
    };
    for (const auto& [name, writer] : cases) EXPECT_EQ(orvane::files::temporary_writer(name), writer) << name;
}

TEST(Temporaries, TheSweepTakesOnlyWhatAWriterThatNoLongerRunsLeft) {
    orvane::testing::TempDir dir;
    const auto d = dir.path();
    // A process that has ended; the parent of this one, which runs.
    const pid_t dead = orvane::testing::start({.args = {"/bin/true"}}).pid;
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const auto live = std::to_string(::getppid());
    const auto self = std::to_string(::getpid());
    const auto gone = std::to_string(dead);
    for (const std::string& name : std::vector<std::string>{"config.json.tmp-" + gone + "-1", "cloud.tmp-" + gone + "-2",
                             ".credentials.json-" + gone + "-3", "config.json.tmp-" + live + "-1",
                             "config.json.tmp-" + self + "-1", "config.json", "notes-" + gone + "-1"})
        std::ofstream(d / name) << "secret";
    // Only regular files go: a folder or a link of that shape stays.
    fs::create_directory(d / ("dir.tmp-" + gone + "-4"));
    fs::create_symlink(d / "config.json", d / ("link.tmp-" + gone + "-5"));

    EXPECT_EQ(orvane::files::sweep_temporaries(d), 3u);
    const std::vector<std::string> kept = {"config.json", "config.json.tmp-" + live + "-1",
                                           "config.json.tmp-" + self + "-1", "dir.tmp-" + gone + "-4",
                                           "link.tmp-" + gone + "-5", "notes-" + gone + "-1"};
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(names_in(d), sorted(kept));
    // Right after an exec the process's own id is the former program's.
    EXPECT_EQ(orvane::files::sweep_temporaries(d, true), 1u);
    EXPECT_FALSE(fs::exists(d / ("config.json.tmp-" + self + "-1")));
    EXPECT_EQ(orvane::files::sweep_temporaries(d / "missing"), 0u);
}

TEST(CreateDirs, CreatesParentsWithTheModeAndLeavesExistingOnes) {
    orvane::testing::TempDir dir;
    fs::path deep = fs::path(dir.path()) / "a" / "b" / "c";
    ASSERT_TRUE(orvane::files::create_dirs(deep, 0700));
    struct stat st{};
    ASSERT_EQ(::stat((fs::path(dir.path()) / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    EXPECT_TRUE(orvane::files::create_dirs(deep, 0700));
    std::ofstream(fs::path(dir.path()) / "file") << "x";
    EXPECT_FALSE(orvane::files::create_dirs(fs::path(dir.path()) / "file", 0700));
}

// Whatever the grouping, each answer is what stat says of the path: a few paths of a directory
// are looked up one by one, many are answered from one listing of it.
TEST(Exist, AgreesWithStatWhetherADirectoryIsListedOrNot) {
    orvane::testing::TempDir temp;
    const fs::path d = temp.path();
    fs::create_directories(d / "homes" / "dir");
    std::ofstream(d / "homes" / "file") << "x";
    fs::create_directory_symlink(d / "homes" / "dir", d / "homes" / "to-dir");
    fs::create_symlink(d / "homes" / "nowhere", d / "homes" / "dangling");
    const std::vector<fs::path> asked = {
        d / "homes" / "dir",     d / "homes" / "file",     d / "homes" / "to-dir",       d / "homes" / "dangling",
        d / "homes" / "missing", d / "homes" / "dir" / ".", d / "homes" / "dir" / "",    d / "homes" / "file" / "x",
        d / "gone" / "x",        d / "homes" / "..",        d / "homes" / "to-dir" / "..", d / "homes" / "DIR",
    };
    for (const std::size_t copies : {1, 8}) {
        std::vector<fs::path> paths;
        for (std::size_t c = 0; c < copies; ++c) paths.insert(paths.end(), asked.begin(), asked.end());
        const auto there = orvane::files::exist(paths);
        ASSERT_EQ(there.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            struct stat st {};
            EXPECT_EQ(there[i], ::stat(paths[i].c_str(), &st) == 0) << paths[i] << " (" << copies << " copies)";
        }
    }
    EXPECT_TRUE(orvane::files::exist({}).empty());
}

}  // namespace
