// What agents read of chat entries, quotes, histories and links, and the files they attach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "hub/links.hpp"
#include "hub/render.hpp"
#include "image_size.hpp"
#include "temp_dir.hpp"

namespace orvane::hub {
namespace {

namespace fs = std::filesystem;
using store::AuthorKind;
using transcript::EntryKind;
using transcript::TimelineEntry;

store::MessageRow entry(AuthorKind kind, std::string author, std::string text) {
    store::MessageRow m;
    m.thread = 1;
    m.n = 2;
    m.ts = "1700000000.000100";
    m.author_kind = kind;
    m.author = std::move(author);
    m.text = std::move(text);
    return m;
}

TEST(Renderings, ChatEntriesNameTheirAuthorsForTheReader) {
    const Names names{{"U1", "Ann & \"Bo\""}, {"k:other", "Builder"}, {"U2", "a &quot; <b>"}};
    struct Case {
        AuthorKind kind;
        const char* author;
        const char* head;
    };
    const Case cases[] = {
        {AuthorKind::Person, "U1", R"x(<message via="slack" thread="C1/1.2" from="Ann &amp; &quot;Bo&quot; (U1)" ts=)x"},
        {AuthorKind::Person, "U9", R"x(<message via="slack" thread="C1/1.2" from="U9" ts=)x"},
        {AuthorKind::Person, "U2", R"x(<message via="slack" thread="C1/1.2" from="a &amp;quot; <b> (U2)" ts=)x"},
        {AuthorKind::Agent, "k:me", R"x(<message via="slack" thread="C1/1.2" from="you" ts=)x"},
        {AuthorKind::Agent, "k:other", R"x(<message via="slack" thread="C1/1.2" from="Builder (k:other)" bot ts=)x"},
        {AuthorKind::Agent, "k:gone", R"x(<message via="slack" thread="C1/1.2" from="k:gone" bot ts=)x"},
        {AuthorKind::Tovik, "tovik", R"x(<message via="slack" thread="C1/1.2" from="tovik" bot ts=)x"},
    };
    for (const auto& c : cases) {
        auto text = render_chat_entry(entry(c.kind, c.author, "hi"), "k:me", "slack:T1", "C1/1.2", names);
        EXPECT_TRUE(text.starts_with(c.head)) << text;
    }
    auto web = entry(AuthorKind::Person, "U9", "a </message> <b>&");
    web.client = "app \"1.2\" & co";
    EXPECT_EQ(render_chat_entry(web, "k:me", "tovik", "TOVIK/1.2", names),
              "<message via=\"web\" thread=\"TOVIK/1.2\" from=\"U9\" client=\"app &quot;1.2&quot; &amp; co\" "
              "ts=\"1700000000.000100\">\na </message> <b>&\n</message>");
}

TEST(Renderings, Quotes) {
    auto e = entry(AuthorKind::Person, "U1", "");
    e.attachments.push_back({"other.png", "/u/other.png", 1});
    e.attachments.push_back({"shot.png", "/u/shot.png", 2});
    struct Case {
        store::Quote quote;
        const char* text;
    };
    const Case cases[] = {
        {{"Ann", "line 1\nline 2", "", std::nullopt, "page", "shot.png"},
         "[Quote] From a web page shown in the chat's preview (Ann), marked with its number in its own screenshot "
         "/u/shot.png:\n> line 1\n> line 2"},
        {{"Ann", "x", "", std::nullopt, "page", "missing.png"},
         "[Quote] From a web page shown in the chat's preview (Ann), marked with its number in the attached "
         "screenshot:\n> x"},
        {{"Ann", "x", "", std::nullopt, "page", std::nullopt},
         "[Quote] From a web page shown in the chat's preview (Ann), marked with its number in the attached "
         "screenshot:\n> x"},
        {{"Ann", "x\n", "why?", "1.2", "agent", std::nullopt},
         "[Quote] From your own earlier message 1.2 in this conversation:\n> x\n> \nTheir comment on it: why?"},
        {{"Ann", "", "", std::nullopt, "image", std::nullopt},
         "[Quote] From an image marked in the chat (Ann), its number pinned on the marked image attached:\n> "},
        {{"Ann", "x", "", std::nullopt, "Page", std::nullopt}, "[Quote] From a message from Ann:\n> x"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_quote(c.quote, e), c.text);
}

TEST(Renderings, HistoryLabelsNumbersAndCuts) {
    std::vector<TimelineEntry> entries{
        {"2025-01-01T00:00:00Z", EntryKind::tool_call, "  {}  ", "Bash"},
        {std::nullopt, EntryKind::tool_call, "x"},
        {std::nullopt, EntryKind::tool_result, "x", std::nullopt, false},
        {std::nullopt, EntryKind::tool_result, "x", std::nullopt, true},
        {std::nullopt, EntryKind::tool_result, "x"},
        {std::nullopt, EntryKind::assistant, "ééééé", std::nullopt, std::nullopt, std::nullopt, true},
        {std::nullopt, EntryKind::thinking, "éééééé"},
    };
    EXPECT_EQ(history_text(7, entries, 5),
              "#7 2025-01-01T00:00:00Z tool_call Bash:\n{}\n\n"
              "#8 tool_call:\nx\n\n"
              "#9 tool_result (error):\nx\n\n"
              "#10 tool_result:\nx\n\n"
              "#11 tool_result:\nx\n\n"
              "#12 assistant subagent:\nééééé\n\n"
              "#13 thinking:\nééééé… (1 more characters)");
    EXPECT_EQ(history_text(1, {}, 5), "");
    EXPECT_EQ(one_line_preview("\n  a\u3000 b\tc  \n", 10), "a b c");
    EXPECT_EQ(one_line_preview("abc def", 5), "abc d… (2 more characters)");
}

TEST(Renderings, PostsAsTimelineSteps) {
    store::AgentPost plain{3, 4, "C1", "1.2", "hi \"there\"", {}, std::nullopt, 1'700'000'000'123};
    store::AgentPost full = plain;
    full.declared = "all_done";
    full.attachments = {{"a.png", "/u/a.png", 1}, {"b.txt", "/u/b.txt", 2}};
    auto steps = post_timeline_entries({plain, full});
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], (TimelineEntry{"2023-11-14T22:13:20.123Z", EntryKind::tool_call,
                                       R"({"to":"C1/1.2","text":"hi \"there\""})", "mcp__tovik__chat_post",
                                       std::nullopt, "post:3:4", false}));
    EXPECT_EQ(steps[1], (TimelineEntry{"2023-11-14T22:13:20.123Z", EntryKind::tool_result, "Posted to C1/1.2.",
                                       std::nullopt, true, "post:3:4", false}));
    EXPECT_EQ(steps[2].text, R"({"to":"C1/1.2","text":"hi \"there\"","kind":"all_done","files":["a.png","b.txt"]})");
}

TEST(Renderings, ParticipantsAndTitles) {
    std::map<std::string, bool, std::less<>> archived{{"k:old", true}, {"k:live", false}};
    EXPECT_EQ(render_participant("k:me", "k:me", archived), "k:me (you)");
    EXPECT_EQ(render_participant("k:old", "k:me", archived), "k:old archived");
    EXPECT_EQ(render_participant("k:live", "k:me", archived), "k:live");
    std::map<std::string, store::SessionRow, std::less<>> rows;
    rows["k:a"].title = "Fix";
    rows["k:b"];
    EXPECT_EQ(session_title_of("k:a", rows), "Fix");
    EXPECT_EQ(session_title_of("k:b", rows), std::nullopt);
    EXPECT_EQ(session_title_of("k:c", rows), std::nullopt);
}

TEST(Links, ChatLinks) {
    struct Case {
        const char* text;
        std::optional<ChatLink> link;
    };
    const Case cases[] = {
        {"see https://x/?history=a%2Fb+c&entry=12 please", ChatLink{"a/b c", 12}},
        {"(?history=k1)", ChatLink{"k1", std::nullopt}},
        {"?history=k1&entry=x", ChatLink{"k1", std::nullopt}},
        {"?history=k1&entry=99999999999999999999", ChatLink{"k1", std::nullopt}},
        {"?history=k1&entry=9223372036854775808", ChatLink{"k1", std::nullopt}},
        {"?history=k1&entry=9007199254740993", ChatLink{"k1", std::nullopt}},
        {"?history=k1&entry=9007199254740992", ChatLink{"k1", kFurthestEntry}},
        {"?history=k1&entry=-1", ChatLink{"k1", std::nullopt}},
        {"entry=3 first, then ?history=k1\u3000more", ChatLink{"k1", 3}},
        {"https://x/chats/a+b%20c?x", ChatLink{"a+b c", std::nullopt}},
        {"<https://x/chats/k2>", ChatLink{"k2", std::nullopt}},
        {"https://x/o/W/S/K/more", ChatLink{"K", std::nullopt}},
        {"https://x/o/W/S", std::nullopt},
        {"https://x/o/W/S/", std::nullopt},
        {"?history=&x /chats/k3", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_chat_link(c.text), c.link) << c.text;
    EXPECT_EQ(read_link_segment("a+b%2Fc/d"), "a+b/c");
}

class Attachments : public testing::InTempDir {
protected:
    void SetUp() override {
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "uploads");
    }
    Result<store::Attachment> attach(std::string_view path, const AttachmentRules& rules = {}) {
        return prepare_attachment(path, dir / "work", dir / "uploads", rules);
    }
    std::size_t uploads() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "uploads"), fs::directory_iterator()));
    }
};

TEST_F(Attachments, SizeLimitAndRefusals) {
    for (auto [name, size] : {std::pair{"exact.bin", kLargestAttachment}, std::pair{"over.bin", kLargestAttachment + 1}}) {
        put(dir / "work" / name, "");
        fs::resize_file(dir / "work" / name, size);
    }
    fs::create_directories(dir / "work/sub");
    ASSERT_EQ(::mkfifo((dir / "work/fifo").c_str(), 0600), 0);
    auto exact = attach("exact.bin");
    ASSERT_TRUE(exact) << exact.error().full();
    EXPECT_EQ(exact->size, kLargestAttachment);
    EXPECT_EQ(fs::file_size(exact->path), kLargestAttachment);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"over.bin", "too large (over 50 MB): over.bin"},
        {"sub", "not a file: sub"},
        {"fifo", "not a file: fifo"},
        {"missing.txt", "no such file: missing.txt"},
        {(dir / "work/missing.txt").string(), "no such file: " + (dir / "work/missing.txt").string()},
    };
    for (const auto& c : cases) {
        auto r = attach(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().full(), c.error);
    }
}

TEST_F(Attachments, LiveFilesOfTheSystemAreNeverAttached) {
    // /proc and /sys files read the state of a process or of the kernel (the station's whole
    // environment among them), whatever size they say; a link into them is no way around.
    fs::create_directory_symlink("/proc/self", dir / "work/me");
    for (const char* path : {"/proc/self/status", "/proc/self/pagemap", "me/environ", "/sys/kernel/uevent_seqnum"}) {
        auto r = attach(path);
        EXPECT_EQ(r ? "attached" : r.error().full(), std::string("a live file of the system, never sent: ") + path);
    }
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(Attachments, AFailedCopySaysWhyAndLeavesNothing) {
    // What the agent sees is the error's message alone: the system's reason is in it.
    // A write that fails as on a full disk: this process may write files of 4 KiB at most (and
    // takes the refusal as an error, not as the signal that would end it).
    put(dir / "work/big.bin", std::string(64 * 1024, 'b'));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* const handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto unwritable = attach("big.bin");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, handler);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().message(), "copying big.bin: File too large");
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(Attachments, AFileThatGrowsWhileCopiedIsCutOffAtTheLimit) {
    // The file's length flips between the limit and far past it while it is attached: a copy
    // that is taken holds what was read, never more than the limit, and says so.
    const auto path = dir / "work/growing";
    put(path, "");
    const AttachmentRules rules{{}, 1 << 20};
    std::atomic<bool> done{false};
    std::thread grower([&] {
        while (!done) {
            fs::resize_file(path, rules.largest);
            fs::resize_file(path, 2 * rules.largest);
        }
    });
    for (int i = 0; i < 100; ++i) {
        auto r = attach("growing", rules);
        if (!r) {
            EXPECT_EQ(r.error().full(), "too large (over 1 MB): growing");
            continue;
        }
        EXPECT_LE(r->size, rules.largest);
        EXPECT_EQ(r->size, fs::file_size(r->path));
        fs::remove(r->path);
    }
    done = true;
    grower.join();
}

TEST_F(Attachments, APathSwappedToAFifoNeverWaits) {
    // The path is swapped between a file and a FIFO while it is attached: whenever the FIFO is
    // what gets opened, it is refused at once rather than waited on for a writer. Given with a
    // thousand "./", the path takes long enough to resolve that a swap often falls between the
    // look at it and its opening.
    const auto path = dir / "work/swapped", other = dir / "other";
    std::string given;
    for (int i = 0; i < 1000; ++i) given += "./";
    given += "swapped";
    put(path, "data");
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    int swap_error = 0;
    std::thread swapper([&] {
        while (!done)
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) {
                swap_error = errno;
                return;
            }
    });
    int copied = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = attach(given);
        if (r) {
            ++copied;
            EXPECT_EQ(r->size, 4u);
            fs::remove(r->path);
        } else {
            ++refused;
            // The long path is named cut.
            EXPECT_EQ(r.error().full(), "not a file: " + given.substr(0, text::kEchoChars) + "… (" +
                                            std::to_string(given.size() - text::kEchoChars) + " more characters)");
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(swap_error, 0) << std::strerror(swap_error);
    EXPECT_EQ(copied + refused, 300);
    EXPECT_EQ(uploads(), 0u);
}

// A station's data directory reached through a link (as a former name is), with its own files,
// a profile home outside it and a session's workspace holding links into them.
class StationFiles : public Attachments {
protected:
    void SetUp() override {
        const auto data = dir / "data";
        for (const char* d : {"mesh", "run", "homes/p1", "sessions/c1/s/workspace/uploads", "sessions/c1/t/workspace"})
            fs::create_directories(data / d);
        for (const char* f : {"config.json", "mesh/secret.key", "tovik.db", "tovik.db-wal", "tovik.db-shm",
                              "tovik.db-journal", "run/ports.json", "homes/p1/.credentials.json", "slack-names.json",
                              "sessions/c1/t/workspace/notes.txt"})
            put(data / f, "x");
        fs::create_directories(dir / "elsewhere");
        put(dir / "elsewhere/.credentials.json", "x");
        fs::create_directory_symlink(data, dir / "former");
        workspace = data / "sessions/c1/s/workspace";
        put(workspace / "report.txt", "x");
        fs::create_symlink(data / "config.json", workspace / "cfg");
        fs::create_directory_symlink(data / "mesh", workspace / "m");
        fs::create_symlink("../../../../tovik.db-wal", workspace / "wal");
        fs::create_symlink(dir / "elsewhere/.credentials.json", workspace / "creds");
        fs::create_symlink(data / "sessions/c1/t/workspace/notes.txt", workspace / "theirs");
        fs::create_hard_link(data / "config.json", workspace / "hard-cfg");
        fs::create_hard_link(data / "mesh/secret.key", workspace / "hard-key");
        rules.own = own_files::OwnFiles(own_files::Station{dir / "former", {dir / "former/homes/p1", dir / "elsewhere"}, {}});
    }
    Result<store::Attachment> take(std::string_view path) {
        return prepare_attachment(path, workspace, workspace / "uploads", rules);
    }
    fs::path workspace;
    AttachmentRules rules;
};

TEST_F(StationFiles, AreNeverAttachedWhereverTheLinksLead) {
    const std::string data = (dir / "data").string(), former = (dir / "former").string();
    const std::pair<std::string, bool> cases[] = {
        {"report.txt", true},
        {"theirs", true},
        {data + "/slack-names.json", true},
        {"cfg", false},
        {"m/secret.key", false},
        {"wal", false},
        {"creds", false},
        {"hard-cfg", false},
        {"hard-key", false},
        {former + "/config.json", false},
        {data + "/mesh/secret.key", false},
        {data + "/tovik.db", false},
        {data + "/tovik.db-shm", false},
        {former + "/tovik.db-journal", false},
        {data + "/run/ports.json", false},
        {data + "/homes/p1/.credentials.json", false},
        {"../../../../config.json", false},
    };
    for (const auto& [path, taken] : cases) {
        auto r = take(path);
        if (taken) {
            EXPECT_TRUE(r) << path << ": " << r.error().full();
            continue;
        }
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().full(), "one of the station's own files, never sent: " + path);
    }
}

TEST_F(Attachments, CopiesUnderSafeDistinctNames) {
    put(dir / "work/a\\b\tc.txt", "one");
    put(dir / "abs.txt", "two");
    auto odd = attach("a\\b\tc.txt");
    ASSERT_TRUE(odd) << odd.error().full();
    EXPECT_EQ(odd->name, "a\\b\tc.txt");
    EXPECT_TRUE(fs::path(odd->path).filename().string().ends_with("-a_b_c.txt")) << odd->path;
    EXPECT_EQ(fs::path(odd->path).parent_path(), dir / "uploads");
    EXPECT_FALSE(odd->width);

    // The same name twice within a second: two copies, neither overwritten.
    auto first = attach((dir / "abs.txt").string());
    put(dir / "abs.txt", "three");
    auto second = attach((dir / "abs.txt").string());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(files::read_file(first->path).value(), "two");
    EXPECT_EQ(files::read_file(second->path).value(), "three");
}

TEST_F(Attachments, ImagesGetTheirPixelSize) {
    // A PNG header of 3 x 2 pixels.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 29);
    put(dir / "work/PHOTO.PNG", png);
    put(dir / "work/photo.bin", png);
    auto image = attach("PHOTO.PNG");
    ASSERT_TRUE(image) << image.error().full();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    auto other = attach("photo.bin");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->width);
    EXPECT_FALSE(other->height);
}

TEST(ImageSize, FromLeadingBytes) {
    auto bytes = [](std::initializer_list<int> b, std::size_t size) {
        std::vector<unsigned char> v(size, 0);
        std::size_t i = 0;
        for (int x : b) v[i++] = static_cast<unsigned char>(x);
        return v;
    };
    auto put_at = [](std::vector<unsigned char> v, std::size_t at, std::initializer_list<int> b) {
        for (int x : b) v[at++] = static_cast<unsigned char>(x);
        return v;
    };
    using image_size::Size;
    struct Case {
        const char* what;
        std::vector<unsigned char> head;
        std::optional<Size> size;
    };
    auto riff = [&](char kind) { return bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', kind}, 30); };
    const Case cases[] = {
        {"png", put_at(bytes({0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 'I', 'H', 'D', 'R'}, 24), 16,
                       {0, 0, 1, 0, 0, 0, 0, 200}),
         Size{256, 200}},
        {"png without IHDR", bytes({0x89, 'P', 'N', 'G'}, 24), std::nullopt},
        {"gif", bytes({'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00}, 10), Size{320, 240}},
        {"gif of width 0", bytes({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0xF0, 0x00}, 10), std::nullopt},
        {"webp lossy", put_at(riff(' '), 26, {0x40, 0xC1, 0xF0, 0x00}), Size{320, 240}},
        // 14-bit fields plus one: width 0x3FFF + 1, height 1 + 1.
        {"webp lossless", put_at(riff('L'), 21, {0xFF, 0x7F, 0x00, 0x00}), Size{16'384, 2}},
        {"webp extended", put_at(riff('X'), 24, {0x3F, 0x01, 0x00, 0xEF, 0x00, 0x00}), Size{320, 240}},
        {"webp of another kind", riff('Q'), std::nullopt},
        {"progressive jpeg", put_at(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0}, 40), 8,
                                    {0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40}),
         Size{320, 240}},
        {"jpeg without a frame", bytes({0xFF, 0xD8, 0xFF, 0xD0}, 40), std::nullopt},
        {"three bytes", bytes({'G', 'I', 'F'}, 3), std::nullopt},
        {"text", bytes({'h', 'e', 'l', 'l', 'o'}, 40), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(image_size::size_of(c.head), c.size) << c.what;
    EXPECT_EQ(image_size::image_size("/nonexistent/file.png"), std::nullopt);
}

}  // namespace
}  // namespace orvane::hub
