// ThumbHash values and thumbnails of images made by the real encoders.
#include "thumbs.hpp"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <thread>

#include "asio_test.hpp"
#include "base/base64.hpp"
#include "base/posix.hpp"
#include "eventually.hpp"
#include "images.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::thumbs {
namespace {

namespace fs = std::filesystem;
using orvane::testing::Pixels;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Thumbs : public ::testing::Test {
protected:
    fs::path put(const std::string& name, const std::string& bytes) {
        fs::create_directories(uploads);
        std::ofstream(uploads / name, std::ios::binary) << bytes;
        return uploads / name;
    }
    store::Attachment attachment(const std::string& name, const std::string& bytes) {
        return store::Attachment{.name = name, .path = put(name, bytes).string(), .size = bytes.size()};
    }
    std::vector<fs::path> made() const {
        std::vector<fs::path> out;
        if (fs::exists(folder))
            for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
        return out;
    }
    std::optional<Image> decoded(const fs::path& path) const { return decode(path); }

    testing::TempDir dir;
    // Attachments sit in a session's uploads folder, as the post's check leaves them.
    fs::path uploads = dir.path() / "uploads";
    fs::path folder = dir.path() / "thumbs";
};

TEST(ThumbNames, WantsImageNamesAndIdsPathTexts) {
    for (const char* name : {"a.png", "B.JPG", "c.jpeg", "d.WebP", ".png"}) EXPECT_TRUE(wanted(name)) << name;
    for (const char* name : {"a.gif", "notes.txt", "png", "a.png.txt"}) EXPECT_FALSE(wanted(name)) << name;
    const std::string id = id_of("/w/uploads/a.png");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id_of("/w/uploads/a.png"), id);
    EXPECT_NE(id_of("/w/uploads/A.png"), id);
}

TEST_F(Thumbs, ScanHashesDecodableImagesFromTheirContent) {
    auto scanned = scan_attachments({attachment("photo.JPEG", testing::png_of(Pixels::filled(40, 30, 200, 10, 10))),
                                     attachment("notes.txt", testing::png_of(Pixels::filled(4, 4, 1, 1, 1))),
                                     attachment("fake.png", "not an image at all"),
                                     attachment("w.webp", testing::webp_of(Pixels::filled(20, 20, 0, 0, 255)))},
                                    {});
    const auto* list = &scanned.attachments;
    ASSERT_EQ(list->size(), 4u);
    ASSERT_TRUE((*list)[0].thumbhash);
    EXPECT_TRUE(base64::decode(*(*list)[0].thumbhash));
    EXPECT_EQ((*list)[1].thumbhash, std::nullopt);
    EXPECT_EQ((*list)[2].thumbhash, std::nullopt);
    EXPECT_TRUE((*list)[3].thumbhash);
    // The client's measures stay.
    EXPECT_EQ((*list)[0].width, std::nullopt);
    EXPECT_TRUE(scanned.jobs.empty());
    EXPECT_TRUE(made().empty());
}

TEST_F(Thumbs, AScanReadsAttachmentsOnlyThroughNoLinkBelowTheirUploadsFolder) {
    // An image outside the folder, reached through a link to its directory and through a link
    // to itself; one outside any uploads folder; and one beside them that is read.
    const std::string png = testing::png_of(Pixels::filled(40, 30, 200, 10, 10));
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.png", std::ios::binary) << png;
    fs::create_directories(uploads);
    fs::create_directory_symlink(outside, uploads / "sub");
    fs::create_symlink(outside / "secret.png", uploads / "linked.png");
    auto scanned = scan_attachments(
        {store::Attachment{.name = "secret.png", .path = (uploads / "sub/secret.png").string()},
         store::Attachment{.name = "linked.png", .path = (uploads / "linked.png").string()},
         store::Attachment{.name = "secret.png", .path = (outside / "secret.png").string()}, attachment("own.png", png)},
        {});
    const auto* list = &scanned.attachments;
    EXPECT_EQ((*list)[0].thumbhash, std::nullopt);
    EXPECT_EQ((*list)[1].thumbhash, std::nullopt);
    EXPECT_EQ((*list)[2].thumbhash, std::nullopt);
    EXPECT_TRUE((*list)[3].thumbhash);
}

TEST_F(Thumbs, AScanReadsNoImageThroughALinkedUploadsFolderOrAHardLink) {
    // The uploads folder itself swapped for a link to a folder of images, and an image given a
    // second name in a real uploads folder: neither is read; a plain image beside is.
    const std::string png = testing::png_of(Pixels::filled(40, 30, 200, 10, 10));
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.png", std::ios::binary) << png;
    const fs::path linked = dir.path() / "w2" / "uploads";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(outside, linked);
    fs::create_directories(uploads);
    fs::create_hard_link(outside / "secret.png", uploads / "hard.png");
    struct Case {
        fs::path path;
        bool read;
    };
    const Case cases[] = {{linked / "secret.png", false}, {uploads / "hard.png", false}, {put("own.png", png), true}};
    std::vector<store::Attachment> list;
    for (const auto& c : cases) list.push_back(store::Attachment{.name = c.path.filename(), .path = c.path});
    auto scanned = scan_attachments(list, {});
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(scanned.attachments[i].thumbhash.has_value(), cases[i].read) << cases[i].path;
}

TEST_F(Thumbs, OnlyFilesAboveTheSmallSizeGetAThumbnail) {
    // A small PNG padded after its end (decoders stop at IEND) to the sizes on both sides.
    const std::string small = testing::png_of(Pixels::noise(20, 20));
    std::string exact = small + std::string(kSmallFile - small.size(), '\0');
    std::string above = small + std::string(kSmallFile + 1 - small.size(), '\0');
    auto scanned = scan_attachments({attachment("exact.png", exact), attachment("above.png", above)}, {});
    EXPECT_TRUE(scanned.attachments[0].thumbhash);
    EXPECT_TRUE(scanned.attachments[1].thumbhash);
    ASSERT_EQ(scanned.jobs.size(), 1u);
    EXPECT_EQ(scanned.jobs[0].path, uploads / "above.png");
    make_thumbnail(scanned.jobs[0], folder, {});
    const fs::path thumb = folder / (id_of(uploads / "above.png") + ".jpg");
    EXPECT_TRUE(fs::exists(thumb));
    EXPECT_FALSE(fs::exists(folder / (id_of(uploads / "exact.png") + ".jpg")));
    EXPECT_FALSE(fs::exists(folder / (id_of(uploads / "exact.png") + ".png")));
}

TEST_F(Thumbs, ChoosesPngOnlyForImagesWithClearPixels) {
    const auto clear = put("clear.png", testing::png_of(Pixels::noise(900, 800, 1, false)));
    const auto opaque = put("opaque.png", testing::png_of(Pixels::noise(900, 800, 2, true)));
    const auto kept_size = put("kept.png", testing::png_of(Pixels::noise(700, 500, 3, true)));
    for (const auto& [path, type, width, height] :
         {std::tuple{clear, "image/png", 675u, 600u}, std::tuple{opaque, "image/jpeg", 675u, 600u},
          std::tuple{kept_size, "image/jpeg", 700u, 500u}}) {
        auto fd = posix::open(path, O_RDONLY);
        ASSERT_TRUE(fd);
        auto thumb = thumbnail(fd->get(), path, folder);
        ASSERT_TRUE(thumb) << path;
        EXPECT_EQ(thumb->type, type) << path;
        auto image = decoded(thumb->path);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, width) << path;
        EXPECT_EQ(image->height, height) << path;
    }
}

TEST_F(Thumbs, TurnsImagesUprightByTheirExifOrientation) {
    // Stored on its side: the left half red, the right half blue. Turned (6: 90° clockwise),
    // red is on top.
    Pixels stored = Pixels::noise(1200, 800, 4);
    for (std::uint32_t y = 0; y < stored.height; ++y)
        for (std::uint32_t x = 0; x < stored.width; ++x) {
            auto* p = stored.at(x, y);
            p[0] = x < 600 ? 255 : p[0] / 8;
            p[1] /= 8;
            p[2] = x < 600 ? p[2] / 8 : 255;
        }
    const auto path = put("turned.jpg", testing::jpeg_of(stored, 90, 6));
    auto image = decoded(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 800u);
    EXPECT_EQ(image->height, 1200u);
    const auto* top = &image->rgba[(100 * 800 + 400) * 4];
    const auto* bottom = &image->rgba[(1100 * 800 + 400) * 4];
    EXPECT_GT(top[0], 200);
    EXPECT_GT(bottom[2], 200);
    // The hash knows it is upright: its landscape bit is clear.
    const auto hashed = base64::decode(hash(*image));
    ASSERT_TRUE(hashed && hashed->size() > 4);
    EXPECT_EQ(static_cast<std::uint8_t>((*hashed)[4]) & 0x80, 0);
    auto fd = posix::open(path, O_RDONLY);
    auto thumb = thumbnail(fd->get(), path, folder);
    ASSERT_TRUE(thumb);
    auto small = decoded(thumb->path);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 400u);
    EXPECT_EQ(small->height, 600u);
    EXPECT_GT(small->rgba[(50 * 400 + 200) * 4], 200);

    for (int o = 1; o <= 8; ++o) {
        Image one{2, 1, false, {1, 1, 1, 255, 2, 2, 2, 255}};
        auto turned = upright(one, o);
        EXPECT_EQ(turned.width, o >= 5 ? 1u : 2u) << o;
    }
}

TEST_F(Thumbs, JpegsAreDecodedForThumbnailsAtTheLeastSizeThatCoversTheBox) {
    // Stored size and EXIF orientation; the size decoded for the thumbnail box, upright: the
    // least eighth of the image whose sides reach the thumbnail's.
    struct Case {
        std::uint32_t width, height;
        int orientation;
        std::uint32_t decoded_width, decoded_height;
    };
    for (const auto& c : {Case{2400, 1800, 1, 900, 675}, Case{2000, 1500, 1, 750, 563}, Case{1200, 800, 6, 400, 600},
                          Case{700, 500, 1, 700, 500}, Case{5000, 200, 1, 1250, 50}}) {
        const std::string jpeg = testing::jpeg_of(Pixels::noise(c.width, c.height, 6), 90, c.orientation);
        auto image = decode_bytes(bytes_of(jpeg), kThumbCover);
        ASSERT_TRUE(image) << c.width;
        EXPECT_EQ(image->width, c.decoded_width) << c.width;
        EXPECT_EQ(image->height, c.decoded_height) << c.width;
        // The thumbnail's size is what the whole image would give.
        const Image whole = *decode_bytes(bytes_of(jpeg));
        const Image small = fit(*image, kBoxWidth, kBoxHeight, false);
        const Image expected = fit(whole, kBoxWidth, kBoxHeight, false);
        EXPECT_EQ(small.width, expected.width) << c.width;
        EXPECT_EQ(small.height, expected.height) << c.width;
    }
}

TEST_F(Thumbs, RefusesHostileImagesWithoutDecodingThem) {
    // A JPEG header claiming 60,000 × 60,000 pixels.
    std::string huge = testing::jpeg_of(Pixels::filled(16, 16, 9, 9, 9));
    const auto sof = huge.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    for (std::size_t at : {sof + 5, sof + 7}) {
        huge[at] = static_cast<char>(0xea);
        huge[at + 1] = static_cast<char>(0x60);
    }
    EXPECT_FALSE(decode_bytes(bytes_of(huge)));
    std::string png = testing::png_of(Pixels::noise(64, 64));
    EXPECT_FALSE(decode_bytes(bytes_of(png.substr(0, png.size() / 2))));
    EXPECT_FALSE(decode_bytes(bytes_of("RIFF\x10\0\0\0WEBPVP8 ")));
    EXPECT_FALSE(decode_bytes({}));
    // A FIFO named like an image is neither waited on nor read.
    ::mkfifo((dir.path() / "pipe.png").c_str(), 0600);
    EXPECT_FALSE(decoded(dir.path() / "pipe.png"));
    fs::create_symlink(put("real.png", png), dir.path() / "link.png");
    EXPECT_FALSE(decoded(dir.path() / "link.png"));
}

TEST_F(Thumbs, AScanAndARequestForOneFileLeaveOneWholeThumbnail) {
    const auto path = put("big.jpg", testing::jpeg_of(Pixels::noise(2000, 1500, 5)));
    std::thread request([&] {
        auto fd = posix::open(path, O_RDONLY);
        thumbnail(fd->get(), path, folder);
    });
    auto scanned = scan_attachments({store::Attachment{.name = "big.jpg", .path = path.string(), .size = 1}}, {});
    ASSERT_EQ(scanned.jobs.size(), 1u);
    make_thumbnail(scanned.jobs[0], folder, {});
    request.join();
    const fs::path thumb = folder / (id_of(path) + ".jpg");
    EXPECT_EQ(made(), std::vector<fs::path>{thumb});
    auto image = decoded(thumb);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 720u);
    EXPECT_EQ(image->height, 540u);
}

TEST_F(Thumbs, AThumbnailCutInsideItsWriteLeavesNothing) {
    // The system ends the maker inside the write of the thumbnail.
    auto maker = testing::run({.args = {ORVANE_SAVE_HELPER_BIN, "thumb", folder.string(), "cut"}});
    EXPECT_EQ(maker.status, 128 + SIGXFSZ) << maker.err;
    EXPECT_EQ(maker.out, "");
    EXPECT_EQ(made(), std::vector<fs::path>{});
}

TEST_F(Thumbs, AScanDecodesEachPathOnceWithinTheMessagesPixels) {
    // Twenty entries of one image, then three others; the pixels are enough for the first two
    // and the last: the third passes what is left, the fourth still fits.
    const auto same = attachment("same.png", testing::png_of(Pixels::noise(400, 300, 1)));
    std::vector<store::Attachment> list(20, same);
    list.push_back(attachment("a.png", testing::png_of(Pixels::noise(500, 400, 2))));
    list.push_back(attachment("b.png", testing::png_of(Pixels::noise(300, 300, 3))));
    list.push_back(attachment("c.png", testing::png_of(Pixels::noise(100, 100, 4))));
    auto scanned = scan_attachments(list, {}, 120'000 + 200'000 + 10'000);
    ASSERT_EQ(scanned.attachments.size(), 23u);
    ASSERT_TRUE(scanned.attachments[0].thumbhash);
    for (std::size_t i = 1; i < 20; ++i) EXPECT_EQ(scanned.attachments[i].thumbhash, scanned.attachments[0].thumbhash);
    EXPECT_TRUE(scanned.attachments[20].thumbhash);
    EXPECT_EQ(scanned.attachments[21].thumbhash, std::nullopt);
    EXPECT_TRUE(scanned.attachments[22].thumbhash);
    EXPECT_EQ(scanned.pixels, 330'000u);
    EXPECT_EQ(scanned.over_budget, 1u);
    std::vector<std::pair<fs::path, std::uint64_t>> jobs;
    for (const auto& job : scanned.jobs) jobs.emplace_back(job.path, job.pixels);
    const std::vector<std::pair<fs::path, std::uint64_t>> expected{
        {uploads / "same.png", 120'000}, {uploads / "a.png", 200'000}, {uploads / "c.png", 10'000}};
    EXPECT_EQ(jobs, expected);

    // A JPEG counts the pixels its scaled decoding makes, not its whole size.
    const auto photo = attachment("photo.jpg", testing::jpeg_of(Pixels::noise(2400, 1800, 5)));
    auto scaled = scan_attachments({photo}, {}, 900 * 675);
    EXPECT_TRUE(scaled.attachments[0].thumbhash);
    EXPECT_EQ(scaled.pixels, 900u * 675u);
}

TEST_F(Thumbs, AThumbnailIsDecodedWithinThePixelsItsScanSaw) {
    const auto path = put("swapped.png", testing::png_of(Pixels::noise(400, 300, 6)));
    auto scanned = scan_attachments({store::Attachment{.name = "swapped.png", .path = path.string()}}, {});
    ASSERT_EQ(scanned.jobs.size(), 1u);
    // Replaced by a larger image between the scan and its thumbnail.
    put("swapped.png", testing::png_of(Pixels::noise(900, 800, 7)));
    make_thumbnail(scanned.jobs[0], folder, {});
    EXPECT_TRUE(made().empty());
    put("swapped.png", testing::png_of(Pixels::noise(400, 300, 8)));
    make_thumbnail(scanned.jobs[0], folder, {});
    EXPECT_EQ(made().size(), 1u);
}

TEST_F(Thumbs, TheScannersThumbnailsRunInItsGroupAndItsShutdownEndsThemBetweenImages) {
    auto message = [&](int first) {
        std::vector<store::Attachment> list;
        for (int i = first; i < first + 4; ++i)
            list.push_back(attachment("p" + std::to_string(i) + ".png", testing::png_of(Pixels::noise(900, 800, i))));
        return list;
    };
    const auto one = message(0);
    const auto two = message(4);
    boost::asio::thread_pool pool(2);
    boost::asio::io_context io;
    auto scanner = Scanner::create(io.get_executor(), pool);
    std::vector<store::Attachment> scanned;
    testing::run_async(io, [&](auto&) -> boost::asio::awaitable<void> {
        auto scan = scanner->scan(one, folder, {});
        scanned = co_await std::move(scan);
        while (scanner->making() > 0) co_await testing::sleep_for(std::chrono::milliseconds(5));
    });
    for (const auto& a : scanned) EXPECT_TRUE(a.thumbhash) << a.name;
    EXPECT_EQ(made().size(), 4u);

    // The shutdown comes as the second message's thumbnails start: it waits for the image under
    // way, and nothing is made or written afterwards.
    testing::run_async(io, [&](auto&) -> boost::asio::awaitable<void> {
        auto scan = scanner->scan(two, folder, {});
        scanned = co_await std::move(scan);
        co_await scanner->shutdown();
    });
    EXPECT_EQ(scanner->making(), 0u);
    for (const auto& a : scanned) EXPECT_TRUE(a.thumbhash) << a.name;
    const auto after = made();
    EXPECT_LE(after.size(), 5u);
    pool.join();
    EXPECT_EQ(made(), after);
    for (const auto& path : after) EXPECT_FALSE(former_temporary(path.filename().string())) << path;
}

TEST_F(Thumbs, TheScannerLeavesListsWithoutImagesAlone) {
    boost::asio::thread_pool pool(1);
    std::vector<store::Attachment> list{attachment("a.txt", "x")};
    std::vector<store::Attachment> out;
    testing::run_async([&](auto& io) -> boost::asio::awaitable<void> {
        auto scanner = Scanner::create(io.get_executor(), pool);
        auto scan = scanner->scan(list, folder, {});
        out = co_await std::move(scan);
    });
    EXPECT_EQ(out, list);
    pool.join();
}

}  // namespace
}  // namespace orvane::thumbs
