// The station's ThumbHash against the reference implementation (the npm package `thumbhash`),
// fed the same pixels the station fits into 100 × 100.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "e2e_support.hpp"
#include "images.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"
#include "thumbs.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::Pixels;

std::string reference_hash(const thumbs::Image& small, const fs::path& dir) {
    const fs::path input = dir / "pixels.txt";
    std::ofstream(input) << small.width << " " << small.height << "\n"
                         << base64::encode(std::string_view(reinterpret_cast<const char*>(small.rgba.data()),
                                                            small.rgba.size()))
                         << "\n";
    const std::string script = (fs::path(ORVANE_E2E_DIR) / "thumbhash_check.mjs").string();
    auto out = testing::run(testing::Launch{
        .args = {"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", e2e::on_path("node"), script, input.string()}});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
}

TEST(ThumbHashReference, MatchesTheReferenceImplementation) {
    testing::TempDir dir;
    Pixels clear = Pixels::noise(300, 200, 7, false);
    // A gradient with a little noise: on a perfectly symmetric picture some terms are zero up to
    // the last bit of a cosine, where JavaScript's and C's maths libraries may round apart.
    Pixels gradient = Pixels::noise(64, 100, 9);
    for (std::uint32_t y = 0; y < gradient.height; ++y)
        for (std::uint32_t x = 0; x < gradient.width; ++x) {
            auto* p = gradient.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 3 + p[0] % 16);
            p[1] = static_cast<std::uint8_t>(y * 2 + p[1] % 16);
            p[2] = static_cast<std::uint8_t>(200 - x * 2 - p[2] % 16);
        }
    for (const std::string& file : {testing::jpeg_of(Pixels::noise(4000, 3000, 3)), testing::png_of(clear),
                                    testing::png_of(gradient), testing::webp_of(Pixels::filled(1, 1, 9, 99, 199))}) {
        auto image = thumbs::decode_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
        ASSERT_TRUE(image);
        const thumbs::Image small = thumbs::fit(*image, 100, 100, false);
        ASSERT_LE(small.width, 100u);
        ASSERT_LE(small.height, 100u);
        EXPECT_EQ(thumbs::hash(*image), reference_hash(small, dir.path())) << small.width << "x" << small.height;
    }
}

}  // namespace
}  // namespace orvane
