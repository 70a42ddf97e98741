// Members' files through the admin API's request frame, on a real store and data directory:
// staged uploads, a session's files and thumbnails, and the attachments of a posted message.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>

#include "admin/admin.hpp"
#include "admin/files.hpp"
#include "admin/staged.hpp"
#include "asio_test.hpp"
#include "images.hpp"
#include "session_row.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "thumbs.hpp"

namespace orvane::admin {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using orvane::testing::Pixels;

struct Got {
    unsigned status = 0;
    std::string type;
    std::string cache;
    std::string body;
};

class FileRoutes : public ::testing::Test, protected testing::Loop {
protected:
    FileRoutes() {
        std::ofstream(dir.path() / "config.json") << R"({"http":{"port":0}})";
        build({});
        auto row = testing::session_row("k1");
        row.workspace = workspace.string();
        EXPECT_TRUE(api->workings().wiring.store->insert_session(row));
        fs::create_directories(uploads);
    }
    ~FileRoutes() override { pool.join(); }

    // The API over the directory's configuration and store, with these bounds of staged uploads.
    void build(StagedLimits limits) {
        auto s = settings::Settings::open(dir.path() / "config.json", dir.path());
        EXPECT_TRUE(s) << s.error().full();
        auto st = store::Store::open((dir.path() / "tovik.db").string());
        EXPECT_TRUE(st) << st.error().full();
        AdminWiring parts;
        parts.settings = *s;
        parts.store = *st;
        parts.pool = &pool;
        parts.images = thumbs::Scanner::create(io.get_executor(), pool);
        parts.staged_book = std::make_shared<StagedBook>(std::move(limits));
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }

    Got ask(http::verb method, std::string target, std::string body = {}, std::string member = "a@x.test") {
        handoff::Request r{method, target, 11};
        r.body() = std::move(body);
        r.prepare_payload();
        auto answer = run(api->handle(std::move(r), access::Viewer{.email = std::move(member)}));
        auto whole = run(collect(answer));
        EXPECT_TRUE(whole) << whole.error().full();
        return Got{answer.status(), std::string(answer.head[http::field::content_type]),
                   std::string(answer.head[http::field::cache_control]), whole ? *whole : std::string()};
    }
    Got upload(std::string query, std::string body, std::string member = "a@x.test") {
        return ask(http::verb::post, "/admin/api/uploads" + query, std::move(body), std::move(member));
    }
    Got file(std::string query) { return ask(http::verb::get, "/admin/api/sessions/k1/files" + query); }

    std::vector<std::string> staged() const {
        std::vector<std::string> out;
        if (fs::exists(dir.path() / "uploads"))
            for (const auto& e : fs::directory_iterator(dir.path() / "uploads")) out.push_back(e.path().filename());
        return out;
    }

    testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<AdminApi> api;
    fs::path workspace = dir.path() / "w1";
    fs::path uploads = workspace / "uploads";
};

TEST_F(FileRoutes, StagesAnUploadUnderACleanedStampedName) {
    auto got = upload("?name=..%2F..%2Fetc%2Fpasswd", "abc");
    ASSERT_EQ(got.status, 200u) << got.body;
    auto answer = boost::json::parse(got.body).as_object();
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer.at("name"), "passwd");
    EXPECT_EQ(answer.at("size"), 3);
    const std::string path(answer.at("path").as_string());
    const std::regex shape((dir.path() / "uploads").string() + R"(/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-[0-9a-f]{6}-passwd)");
    EXPECT_TRUE(std::regex_match(path, shape)) << path;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");

    auto none = upload("", "x");
    EXPECT_EQ(boost::json::parse(none.body).at("name"), "file");
}

TEST_F(FileRoutes, AcceptsFiftyMebibytesAndNotOneByteMore) {
    auto exact = upload("?name=big", std::string(files::kUploadLimit, 'b'));
    ASSERT_EQ(exact.status, 200u) << exact.body;
    EXPECT_EQ(boost::json::parse(exact.body).at("size"), files::kUploadLimit);
    const auto before = staged();
    auto over = upload("?name=bigger", std::string(files::kUploadLimit + 1, 'b'));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, R"({"error":"文件太大了，最多 50 MB"})");
    EXPECT_EQ(staged(), before);
}

TEST_F(FileRoutes, StagedBytesAreBoundedPerMemberInTotalAndAboveTheDisksFloor) {
    // Files count in whole blocks of the disk.
    constexpr std::size_t B = 4096;
    // A disk of 400 blocks keeps a quarter of itself free.
    constexpr std::uint64_t kFloor = 100 * B;
    auto free = std::make_shared<std::atomic<std::uint64_t>>(400 * B);
    build(StagedLimits{.member = 10 * B, .total = 25 * B, .space = [free](const fs::path&) {
                           return jobs::Space{.free = free->load(), .total = 400 * B};
                       }});
    // Staged before this process: nobody's, but it fills the folder.
    const fs::path folder = dir.path() / "uploads";
    fs::create_directories(folder);
    std::ofstream(folder / "earlier") << std::string(3 * B - 100, 'e');
    struct Step {
        std::string member;
        std::size_t bytes;
        unsigned status;
        std::string_view refusal;
    };
    std::map<std::string, std::string> first_of;
    auto stage = [&](const Step& step) {
        const auto before = staged();
        auto got = upload("?name=f", std::string(step.bytes, 'x'), step.member);
        const std::string what = step.member + " " + std::to_string(step.bytes);
        EXPECT_EQ(got.status, step.status) << what << ": " << got.body;
        if (step.status == 200) {
            first_of.emplace(step.member, std::string(boost::json::parse(got.body).at("path").as_string()));
            return;
        }
        EXPECT_EQ(got.body, R"({"error":")" + std::string(step.refusal) + R"("})") << what;
        EXPECT_EQ(staged(), before) << what;
    };
    // Three blocks staged earlier; a member's ten, then another's; an empty file takes a block.
    for (const auto& step : {Step{"a@x.test", 6 * B - 10, 200, {}}, Step{"a@x.test", 4 * B, 200, {}},
                             Step{"a@x.test", 0, 413, kMemberStagedFull}, Step{"b@x.test", 10 * B, 200, {}},
                             Step{"b@x.test", 1, 413, kMemberStagedFull},
                             Step{"c@x.test", 2 * B + 1, 507, kStagedFull}, Step{"c@x.test", 2 * B, 200, {}}})
        stage(step);
    // A staged file that a message took (or a day removed) gives its room back.
    fs::remove(first_of.at("a@x.test"));
    stage({"a@x.test", 6 * B, 200, {}});
    stage({"a@x.test", 1, 413, kMemberStagedFull});
    // Below the disk's floor nothing is staged, whatever the budgets leave.
    fs::remove(folder / "earlier");
    free->store(kFloor + B - 1);
    stage({"c@x.test", 100, 507, kDiskFull});
    free->store(kFloor + B);
    stage({"c@x.test", 100, 200, {}});
}

TEST_F(FileRoutes, AnUploadRemovesStagedFilesOlderThanADay) {
    const fs::path folder = dir.path() / "uploads";
    fs::create_directories(folder / "sub");
    const auto now = fs::file_time_type::clock::now();
    std::ofstream(folder / "old") << "o";
    std::ofstream(folder / "young") << "y";
    fs::last_write_time(folder / "old", now - std::chrono::seconds(86'401));
    fs::last_write_time(folder / "young", now - std::chrono::seconds(86'399 - 60));
    fs::last_write_time(folder / "sub", now - std::chrono::seconds(200'000));
    ASSERT_EQ(upload("?name=n", "n").status, 200u);
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_TRUE(fs::exists(folder / "young"));
    EXPECT_TRUE(fs::exists(folder / "sub"));
}

TEST_F(FileRoutes, ServesOnlyRegularFilesInsideTheSessionsUploads) {
    std::ofstream(uploads / "x") << "inside";
    std::ofstream(uploads / "Report.PDF") << "%PDF";
    std::ofstream(uploads / "notes.markdown") << "# n";
    fs::create_symlink(dir.path() / "config.json", uploads / "config-link");
    ::mkfifo((uploads / "pipe").c_str(), 0600);

    auto unknown = ask(http::verb::get, "/admin/api/sessions/k/files?name=x");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"error":"unknown session k"})");

    auto x = file("?name=..%2Fx");
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.body, "inside");
    EXPECT_EQ(x.type, "application/octet-stream");
    EXPECT_EQ(x.cache, "private, max-age=3600");
    EXPECT_EQ(file("?path=a%5Cx").body, "inside");

    for (const char* query : {"?name=", "", "?name=.", "?name=..", "?name=config-link", "?name=pipe", "?name=missing"}) {
        auto refused = file(query);
        EXPECT_EQ(refused.status, 404u) << query;
        EXPECT_EQ(refused.body, R"({"error":"没有这个文件"})") << query;
    }
    EXPECT_EQ(file("?name=Report.PDF").type, "application/pdf");
    EXPECT_EQ(file("?name=notes.markdown").type, "application/octet-stream");
}

TEST_F(FileRoutes, ServesThumbnailsOfLargeImagesMadeOnce) {
    // A PNG of exactly 24,576 bytes: the file itself.
    std::string small = testing::png_of(Pixels::filled(10, 10, 1, 2, 3));
    small.resize(thumbs::kSmallFile, '\0');  // bytes after IEND are ignored by decoders
    std::ofstream(uploads / "small.png", std::ios::binary) << small;
    auto s = file("?name=small.png&thumb=1");
    EXPECT_EQ(s.type, "image/png");
    EXPECT_EQ(s.body.size(), thumbs::kSmallFile);

    std::ofstream(uploads / "photo.jpg", std::ios::binary) << testing::jpeg_of(Pixels::noise(4000, 3000));
    auto first = file("?name=photo.jpg&thumb=1");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.type, "image/jpeg");
    auto image = thumbs::decode_bytes(std::span(reinterpret_cast<const std::uint8_t*>(first.body.data()), first.body.size()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 720u);
    EXPECT_EQ(image->height, 540u);
    const fs::path kept = dir.path() / "thumbs" / (thumbs::id_of(uploads / "photo.jpg") + ".jpg");
    ASSERT_TRUE(fs::exists(kept));
    struct stat before {};
    ::stat(kept.c_str(), &before);
    auto second = file("?name=photo.jpg&thumb=1");
    EXPECT_EQ(second.body, first.body);
    struct stat after {};
    ::stat(kept.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "thumbs"), fs::directory_iterator()), 1);
    // Without the flag the source itself.
    EXPECT_GT(file("?name=photo.jpg").body.size(), first.body.size());
}

TEST_F(FileRoutes, NoFileComesThroughALinkedUploadsFolderOrAHardLink) {
    // One rule for the file route and the attachment check: `uploads` swapped for a link leads
    // nowhere, and a file of more than one name is not taken, whatever it is.
    auto& store = *api->workings().wiring.store;
    const auto thread = store.open_thread("tovik", "c", "1.0", std::nullopt, std::nullopt)->id;
    ASSERT_TRUE(store.join_thread(thread, "k1", "tovik"));
    const fs::path other = dir.path() / "other.txt";
    std::ofstream(other) << "other";
    struct Case {
        std::string what;
        fs::path link;  // what `uploads` links to; a real folder when empty
        fs::path hard;  // a file given a second name in `uploads`
        std::string name;
    };
    const Case cases[] = {
        {"uploads a link to the station's own process", "/proc/self", {}, "environ"},
        {"uploads a link to /etc", "/etc", {}, "passwd"},
        {"a hard link to config.json", {}, dir.path() / "config.json", "hard.json"},
        {"a hard link to the database", {}, dir.path() / "tovik.db", "hard.db"},
        {"a hard link to a file of no account", {}, other, "other.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(uploads);
        if (!c.link.empty()) {
            fs::create_directory_symlink(c.link, uploads);
        } else {
            fs::create_directories(uploads);
            fs::create_hard_link(c.hard, uploads / c.name);
        }
        auto got = file("?name=" + c.name);
        EXPECT_EQ(got.status, 404u) << c.what;
        EXPECT_EQ(got.body, R"({"error":"没有这个文件"})") << c.what;
        auto entry = boost::json::parse(R"([{"path":")" + (uploads / c.name).string() + R"("}])");
        auto attached = run(files::attachments(api->workings().wiring, thread, &entry));
        ASSERT_FALSE(attached) << c.what;
        EXPECT_EQ(status_of(attached.error()), 400) << c.what;
        EXPECT_EQ(attached.error().message(), files::kNotUploaded) << c.what;
    }

    // A staged upload is not moved through a link in place of the folder, and is not attached.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(uploads);
    fs::create_directory_symlink(elsewhere, uploads);
    auto staged_path = boost::json::parse(upload("?name=photo.png", "png").body).at("path");
    auto entry = boost::json::array{boost::json::object{{"path", staged_path}}};
    boost::json::value entries = entry;
    auto moved = run(files::attachments(api->workings().wiring, thread, &entries));
    ASSERT_FALSE(moved);
    EXPECT_EQ(status_of(moved.error()), 400);
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A plain file in a real folder goes through both.
    fs::remove_all(uploads);
    fs::create_directories(uploads);
    std::ofstream(uploads / "plain.txt") << "plain";
    EXPECT_EQ(file("?name=plain.txt").body, "plain");
    auto plain = boost::json::parse(R"([{"path":")" + (uploads / "plain.txt").string() + R"("}])");
    auto taken = run(files::attachments(api->workings().wiring, thread, &plain));
    ASSERT_TRUE(taken) << taken.error().full();
    EXPECT_EQ(taken->at(0).path, (uploads / "plain.txt").string());
}

TEST_F(FileRoutes, ChecksAndMovesTheAttachmentsOfAThread) {
    auto& store = *api->workings().wiring.store;
    auto thread = store.open_thread("tovik", "c", "1.0", std::nullopt, std::nullopt);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(store.join_thread(thread->id, "k1", "tovik"));
    auto staged_path = boost::json::parse(upload("?name=photo.png", "png").body).at("path");

    auto list = [&](std::int64_t id, const std::string& json) {
        auto value = boost::json::parse(json);
        return run(files::attachments(api->workings().wiring, id, &value));
    };
    std::string many = "[";
    for (int i = 0; i < 25; ++i) many += R"({"path":)" + boost::json::serialize(staged_path) + "},";
    many.back() = ']';
    auto moved = list(thread->id, many);
    ASSERT_TRUE(moved) << moved.error().full();
    ASSERT_EQ(moved->size(), 20u);
    EXPECT_EQ(fs::path((*moved)[0].path).parent_path(), uploads);
    EXPECT_TRUE(fs::exists((*moved)[19].path));

    auto lonely = store.open_thread("tovik", "c", "2.0", std::nullopt, std::nullopt);
    auto refused = list(lonely->id, R"([{"path":")" + (*moved)[0].path + R"("}])");
    ASSERT_FALSE(refused);
    EXPECT_EQ(status_of(refused.error()), 400);
    EXPECT_EQ(refused.error().message(), "附件不在上传目录里");
    auto not_list = list(thread->id, R"({"path":"x"})");
    ASSERT_TRUE(not_list);
    EXPECT_TRUE(not_list->empty());
}

}  // namespace
}  // namespace orvane::admin
