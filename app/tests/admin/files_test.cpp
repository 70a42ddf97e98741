// The rules of members' files: names, paths, content types, the staged clean-up, quotes and
// the check of one attachment.
#include "admin/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "admin/request.hpp"
#include "temp_dir.hpp"

namespace orvane::admin::files {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

TEST(Files, CleansNamesAsStored) {
    const std::string long_name(200, 'n');
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"../../etc/passwd", "passwd"}, {".profile", "profile"}, {"...", "file"},
        {"a/", "file"},                 {"", "file"},            {"x\ty", "x_y"},
        {"a\nb", "a_b"},                {long_name, std::string(120, 'n')},
        {"../../x\\y.txt", "y.txt"},    {"报告.pdf", "报告.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.given), c.stored) << c.given;
    // Counted in characters, not bytes.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "文";
    EXPECT_EQ(clean_name(wide).size(), 120u * 3);
}

TEST(Files, CleansPathsWithoutTheDisk) {
    struct Case {
        std::string given, clean;
    } cases[] = {
        {"a/./b/../c", "/a/c"}, {"/../..", "/"}, {"", "/"}, {"/w/uploads/../x", "/w/x"}, {"/w//u/", "/w/u"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.given), fs::path(c.clean)) << c.given;
    EXPECT_TRUE(strictly_inside("/w/uploads/x", "/w/uploads"));
    EXPECT_FALSE(strictly_inside("/w/uploads", "/w/uploads"));
    EXPECT_FALSE(strictly_inside("/w/uploadsx/y", "/w/uploads"));
    EXPECT_FALSE(strictly_inside("/w", "/w/uploads"));
}

TEST(Files, TellsContentTypesByExtension) {
    struct Case {
        std::string path, type;
    } cases[] = {
        {"Report.PDF", "application/pdf"},        {"notes.markdown", "application/octet-stream"},
        {"README", "application/octet-stream"},   {"a.md", "text/markdown; charset=utf-8"},
        {"x.JPeG", "image/jpeg"},                 {"/d.png/file", "application/octet-stream"},
        {"t.txt", "text/plain; charset=utf-8"},   {"i.webp", "image/webp"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime(c.path), c.type) << c.path;
}

TEST(Files, DropsOnlyStagedFilesOlderThanADay) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    auto file = [&](const char* name, std::chrono::seconds age) {
        std::ofstream(dir.path() / name) << "x";
        fs::last_write_time(dir.path() / name, now - age);
    };
    file("old", std::chrono::seconds(86'401));
    file("young", std::chrono::seconds(86'399));
    file("day", std::chrono::seconds(86'400));
    file("future", -std::chrono::seconds(1000));
    fs::create_directory(dir.path() / "sub");
    fs::last_write_time(dir.path() / "sub", now - std::chrono::seconds(200'000));
    // A link to an old file is not followed, and not removed.
    file("target", std::chrono::seconds(200'000));
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    drop_old_uploads(dir.path(), now);
    EXPECT_FALSE(fs::exists(dir.path() / "old"));
    for (auto kept : {"young", "day", "future", "sub", "link"}) EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / kept))) << kept;
    drop_old_uploads(dir.path() / "missing", now);
}

TEST(Files, ReadsQuotes) {
    auto quotes = [](std::string_view json) {
        auto value = boost::json::parse(json);
        return quotes_of(&value);
    };
    std::string blank_then_one = "[";
    for (int i = 0; i < 20; ++i) blank_then_one += R"({"text":"  "},)";
    for (int i = 0; i < 5; ++i) blank_then_one += R"({"text":"late"},)";
    blank_then_one.back() = ']';
    EXPECT_TRUE(quotes(blank_then_one).empty());
    EXPECT_TRUE(quotes(R"({"text":"x"})").empty());
    EXPECT_TRUE(quotes_of(nullptr).empty());

    auto q = quotes(R"([{"text":" hi ","author":42,"ts":"1700000000.000100","role":"person","file":"a.png","comment":{"k":1}},
                        {"text":"b","ts":"1700000000","role":"Person"},{"text":"c","ts":".5"},{"text":"d","ts":"12.a","file":""}])");
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0], (store::Quote{"42", " hi ", R"({"k":1})", "1700000000.000100", "person", "a.png"}));
    EXPECT_EQ(q[1].author, "消息");
    EXPECT_EQ(q[1].ts, std::nullopt);
    EXPECT_EQ(q[1].role, std::nullopt);
    EXPECT_EQ(q[2].ts, std::nullopt);
    EXPECT_EQ(q[3].ts, std::nullopt);
    EXPECT_EQ(q[3].file, std::nullopt);
    auto cut = quotes(R"([{"text":")" + std::string(5000, 't') + R"(","author":")" + std::string(150, 'a') + R"("}])");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].text.size(), 4000u);
    EXPECT_EQ(cut[0].author.size(), 100u);
}

// A data folder with a staging folder and two sessions' uploads folders.
struct Folders {
    Folders() {
        fs::create_directories(staging);
        fs::create_directories(first);
        fs::create_directories(second);
        std::ofstream(dir.path() / "config.json") << "secret";
    }
    Result<store::Attachment> check(std::string_view json) const {
        return check_attachment(boost::json::parse(json), {first, second}, staging,
                                own_files::OwnFiles(own_files::Station{dir.path(), {}, {}}));
    }
    TempDir dir;
    fs::path staging = dir.path() / "uploads";
    fs::path first = dir.path() / "w1" / "uploads";
    fs::path second = dir.path() / "w2" / "uploads";
};

std::uint16_t status(const Result<store::Attachment>& r) { return r ? 200 : status_of(r.error()); }

TEST(Files, MovesAStagedAttachmentOnce) {
    Folders f;
    std::ofstream(f.staging / "2026-01-01T00-00-00-abcdef-photo.png") << "png";
    const std::string entry = R"({"path":")" + (f.staging / "2026-01-01T00-00-00-abcdef-photo.png").string() +
                              R"(","size":3.7,"width":1920,"height":1080})";
    auto moved = f.check(entry);
    ASSERT_TRUE(moved) << moved.error().full();
    EXPECT_EQ(moved->path, (f.first / "2026-01-01T00-00-00-abcdef-photo.png").string());
    EXPECT_EQ(moved->name, "2026-01-01T00-00-00-abcdef-photo.png");
    EXPECT_EQ(moved->size, 3u);
    EXPECT_EQ(moved->width, 1920u);
    EXPECT_EQ(moved->height, 1080u);
    EXPECT_FALSE(fs::exists(f.staging / "2026-01-01T00-00-00-abcdef-photo.png"));
    auto again = f.check(entry);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->path, moved->path);
    // A file already in the second session's folder stays there.
    std::ofstream(f.second / "b.txt") << "b";
    auto there = f.check(R"({"path":")" + (f.second / "b.txt").string() + R"(","name":"B"})");
    ASSERT_TRUE(there);
    EXPECT_EQ(there->path, (f.second / "b.txt").string());
    EXPECT_EQ(there->name, "B");
}

TEST(Files, RefusesAttachmentsOutsideTheUploadsFolders) {
    Folders f;
    fs::create_symlink(f.dir.path() / "config.json", f.first / "key");
    ::mkfifo((f.first / "pipe").c_str(), 0600);
    fs::create_directory(f.first / "folder");
    for (const std::string& path : {f.first.string(), (f.first / ".." / ".." / "config.json").string(),
                                    (f.first / "key").string(), (f.first / "pipe").string(),
                                    (f.first / "folder").string(), (f.first / "missing").string(),
                                    (f.dir.path() / "config.json").string(), std::string()}) {
        auto r = f.check(R"({"path":")" + path + R"("})");
        EXPECT_EQ(status(r), 400) << path;
        if (!r) {
            EXPECT_EQ(r.error().message(), kNotUploaded);
        }
    }
    // A thread without sessions takes no attachment, also a staged one.
    std::ofstream(f.staging / "s.txt") << "s";
    EXPECT_EQ(status(check_attachment(boost::json::parse(R"({"path":")" + (f.staging / "s.txt").string() + R"("})"),
                                      {}, f.staging, {})),
              400);
}

TEST(Files, KeepsWidthAndHeightOnlyAsAPair) {
    Folders f;
    std::ofstream(f.first / "a.png") << "a";
    struct Case {
        std::string sizes;
        std::optional<std::uint32_t> width, height;
    } cases[] = {
        {R"("width":1920,"height":1080.5)", {}, {}},
        {R"("width":0,"height":10)", {}, {}},
        {R"("width":100000,"height":100000)", {}, {}},
        {R"("width":99999,"height":1)", 99999u, 1u},
        {R"("width":"10","height":10)", {}, {}},
    };
    for (const auto& c : cases) {
        auto a = f.check(R"({"path":")" + (f.first / "a.png").string() + R"(",)" + c.sizes + "}");
        ASSERT_TRUE(a) << c.sizes;
        EXPECT_EQ(a->width, c.width) << c.sizes;
        EXPECT_EQ(a->height, c.height) << c.sizes;
    }
    auto sized = [&](std::string size) {
        return f.check(R"({"path":")" + (f.first / "a.png").string() + R"(","size":)" + size + "}")->size;
    };
    EXPECT_EQ(sized("-5"), 0u);
    EXPECT_EQ(sized("1e30"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sized("\"7\""), 0u);
}

}  // namespace
}  // namespace orvane::admin::files
