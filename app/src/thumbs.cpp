#include "thumbs.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off: jpeglib.h needs stdio first.
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>

#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.hpp"
#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "data_dir.hpp"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace orvane::thumbs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kHashBox = 100;
constexpr int kJpegQuality = 88;
// A progressive JPEG may carry any number of scans, each a pass over the whole image: a few
// hundred cover every real encoder.
constexpr int kMostScans = 500;
constexpr std::uint32_t kMostSide = 65'535;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

bool fits_limits(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= kMostSide && height <= kMostSide && width * height <= kMostPixels;
}

// Takes the pixels a decoder is about to make from the budget; false, and the budget untouched,
// when they do not fit in it.
bool take(PixelBudget* budget, std::uint64_t pixels) {
    if (!budget) return true;
    if (pixels > budget->left) {
        ++budget->refused;
        return false;
    }
    budget->left -= pixels;
    return true;
}

// The orientation tag of a TIFF block (EXIF's layout): IFD0's entry 0x0112.
std::optional<int> tiff_orientation(std::span<const std::uint8_t> t) {
    if (t.size() < 8) return std::nullopt;
    bool little;
    if (t[0] == 'I' && t[1] == 'I') little = true;
    else if (t[0] == 'M' && t[1] == 'M') little = false;
    else return std::nullopt;
    auto u16 = [&](std::size_t at) -> std::uint16_t {
        return little ? static_cast<std::uint16_t>(t[at] | t[at + 1] << 8) : be16(&t[at]);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t { return little ? le32(&t[at]) : be32(&t[at]); };
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > t.size()) return std::nullopt;
    const std::uint16_t count = u16(ifd);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = ifd + 2 + i * 12;
        if (at + 12 > t.size()) return std::nullopt;
        if (u16(at) != 0x0112) continue;
        if (u16(at + 2) != 3) return std::nullopt;  // SHORT
        const int value = u16(at + 8);
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::span<const std::uint8_t> skip_exif_header(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    if (data.size() >= 6 && std::memcmp(data.data(), kExif, 6) == 0) return data.subspan(6);
    return data;
}

bool is_png(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return b.size() >= 8 && std::memcmp(b.data(), kSig, 8) == 0;
}
bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }
bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

// The box that fits `width` × `height` into `box_w` × `box_h`, aspect kept; never larger.
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                               std::uint32_t box_h) {
    if (width <= box_w && height <= box_h) return {width, height};
    const double scale = std::min(double(box_w) / width, double(box_h) / height);
    auto side = [&](std::uint32_t s, std::uint32_t most) {
        return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(s * scale)), 1, most);
    };
    return {side(width, box_w), side(height, box_h)};
}

// ---- PNG

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes, PixelBudget* budget) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    if (!fits_limits(png.width, png.height) || !take(budget, std::uint64_t(png.width) * png.height)) {
        png_image_free(&png);
        return std::nullopt;
    }
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_RGBA;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

std::optional<std::string> encode_png(const Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

// ---- JPEG: libjpeg reports errors by a jump out of the failing call.

struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_failed(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
void jpeg_progress(j_common_ptr info) {
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMostScans)
        jpeg_failed(info);
}

// The least eighth of the image that covers `cover` (`turned`: the orientation swaps the sides).
unsigned jpeg_eighths(std::uint32_t width, std::uint32_t height, bool turned, Cover cover) {
    if (turned) std::swap(width, height);
    const auto [need_w, need_h] = fitted(width, height, cover.width, cover.height);
    // The decoder rounds a scaled side up.
    auto side = [](std::uint64_t s, unsigned n) { return (s * n + 7) / 8; };
    for (unsigned n = 1; n < 8; ++n)
        if (side(width, n) >= need_w && side(height, n) >= need_h) return n;
    return 8;
}

// Only objects made before the jump point live in this frame, so a jump skips no destructor.
std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::optional<Cover> cover, bool turned,
                                 PixelBudget* budget) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    Image image;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_failed;
    errors.mgr.output_message = jpeg_quiet;
    progress.progress_monitor = jpeg_progress;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !fits_limits(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    info.out_color_space = JCS_EXT_RGBA;
    if (cover) {
        info.scale_num = jpeg_eighths(info.image_width, info.image_height, turned, *cover);
        info.scale_denom = 8;
    }
    jpeg_calc_output_dimensions(&info);
    if (!take(budget, std::uint64_t(info.output_width) * info.output_height)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    const std::size_t stride = std::size_t(image.width) * 4;
    image.rgba.resize(stride * image.height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.rgba.data() + std::size_t(info.output_scanline) * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

std::optional<std::string> encode_jpeg(const Image& image) {
    jpeg_compress_struct info{};
    JpegErrors errors{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_failed;
    errors.mgr.output_message = jpeg_quiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return std::nullopt;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kJpegQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t(image.width) * 4;
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(image.rgba.data() + std::size_t(info.next_scanline) * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// ---- WebP

std::optional<Image> decode_webp(std::span<const std::uint8_t> bytes, PixelBudget* budget) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    if (features.has_animation || features.width <= 0 || features.height <= 0 ||
        !fits_limits(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height)) ||
        !take(budget, std::uint64_t(features.width) * std::uint64_t(features.height)))
        return std::nullopt;
    Image image;
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    image.alpha = features.has_alpha != 0;
    const std::size_t stride = std::size_t(image.width) * 4;
    image.rgba.resize(stride * image.height);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(), static_cast<int>(stride)))
        return std::nullopt;
    return image;
}

// A thumbnail is written whole before it takes its name, so that two makers of one thumbnail each
// write their own file, a reader sees a whole one or none, and a maker stopped midway leaves
// nothing. Not synced: a thumbnail lost to a power cut is made again.
bool write_thumb(const fs::path& target, std::string_view bytes) {
    return files::write_atomic(target, bytes, files::AtomicWrite{.mode = 0600, .temp_extension = "part", .sync = false})
        .has_value();
}

// Reads the whole of an open regular file, up to the decoding limit.
std::optional<std::vector<std::uint8_t>> read_whole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMostBytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    auto n = posix::read_at(fd, bytes.data(), bytes.size(), 0);
    if (!n) return std::nullopt;
    bytes.resize(*n);
    return bytes;
}

}  // namespace

fs::path dir(const fs::path& data_dir) { return data_dir::Layout{data_dir}.thumbs(); }

bool former_temporary(std::string_view name) {
    // "<id>.<ext>.part.XXXXXX", as mkstemp filled it in.
    constexpr std::string_view mark = ".part.";
    constexpr std::size_t kFilled = 6;
    if (name.size() <= mark.size() + kFilled) return false;
    const auto filled = name.substr(name.size() - kFilled);
    const bool alphanumeric = std::all_of(filled.begin(), filled.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return alphanumeric && name.substr(name.size() - kFilled - mark.size(), mark.size()) == mark;
}

bool wanted(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg") || lower.ends_with(".webp");
}

std::string id_of(const fs::path& path) {
    const std::string text = utf8::lossy(path.native());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return text::hex(digest.data(), 16);
}

std::optional<int> orientation_of(std::span<const std::uint8_t> b) {
    if (is_jpeg(b)) {
        std::size_t i = 2;
        while (i + 4 <= b.size() && b[i] == 0xff) {
            const std::uint8_t marker = b[i + 1];
            if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
                i += 2;
                continue;
            }
            if (marker == 0xda || marker == 0xd9) break;  // the image data: no header follows
            const std::size_t length = be16(&b[i + 2]);
            if (length < 2 || i + 2 + length > b.size()) break;
            if (marker == 0xe1) {
                auto data = b.subspan(i + 4, length - 2);
                if (data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0)
                    return tiff_orientation(data.subspan(6));
            }
            i += 2 + length;
        }
        return std::nullopt;
    }
    if (is_png(b)) {
        for (std::size_t i = 8; i + 12 <= b.size();) {
            const std::uint64_t length = be32(&b[i]);
            if (i + 12 + length > b.size()) break;
            if (std::memcmp(&b[i + 4], "eXIf", 4) == 0) return tiff_orientation(b.subspan(i + 8, length));
            if (std::memcmp(&b[i + 4], "IDAT", 4) == 0) break;
            i += 12 + length;
        }
        return std::nullopt;
    }
    if (is_webp(b)) {
        for (std::size_t i = 12; i + 8 <= b.size();) {
            const std::uint64_t length = le32(&b[i + 4]);
            if (i + 8 + length > b.size()) break;
            if (std::memcmp(&b[i], "EXIF", 4) == 0) return tiff_orientation(skip_exif_header(b.subspan(i + 8, length)));
            i += 8 + length + (length & 1);
        }
    }
    return std::nullopt;
}

Image upright(Image image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const std::uint32_t w = image.width, h = image.height;
    const bool turned = orientation >= 5;
    Image out;
    out.width = turned ? h : w;
    out.height = turned ? w : h;
    out.alpha = image.alpha;
    out.rgba.resize(image.rgba.size());
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(&out.rgba[(std::size_t(y) * out.width + x) * 4], &image.rgba[(std::size_t(sy) * w + sx) * 4], 4);
        }
    return out;
}

std::optional<Image> decode_bytes(std::span<const std::uint8_t> bytes, std::optional<Cover> cover,
                                  PixelBudget* budget) {
    const auto orientation = orientation_of(bytes);
    const bool turned = orientation.value_or(1) >= 5;
    std::optional<Image> image;
    if (is_png(bytes)) image = decode_png(bytes, budget);
    else if (is_jpeg(bytes)) image = decode_jpeg(bytes, cover, turned, budget);
    else if (is_webp(bytes)) image = decode_webp(bytes, budget);
    if (!image) return std::nullopt;
    if (!orientation || *orientation < 2) return image;
    // Turning copies the image: the copy is made of what the cover needs, not of the whole.
    if (cover)
        image = fit(*image, turned ? cover->height : cover->width, turned ? cover->width : cover->height, true);
    return upright(std::move(*image), *orientation);
}

std::optional<Image> decode(int fd, std::optional<Cover> cover, PixelBudget* budget) {
    auto bytes = read_whole(fd);
    if (!bytes) return std::nullopt;
    return decode_bytes(*bytes, cover, budget);
}

std::optional<Image> decode(const fs::path& path, std::optional<Cover> cover) {
    auto fd = posix::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!fd) return std::nullopt;
    return decode(fd->get(), cover);
}

Image fit(const Image& image, std::uint32_t width, std::uint32_t height, bool catmull_rom) {
    const auto [w, h] = fitted(image.width, image.height, width, height);
    if (w == image.width && h == image.height) return image;
    Image out;
    out.width = w;
    out.height = h;
    out.alpha = image.alpha;
    out.rgba.resize(std::size_t(w) * h * 4);
    stbir_resize_uint8_generic(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                               out.rgba.data(), static_cast<int>(w), static_cast<int>(h), 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                               catmull_rom ? STBIR_FILTER_CATMULLROM : STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR,
                               nullptr);
    return out;
}

// The published ThumbHash encoder: the average colour, then a few DCT terms of luminance, two
// colour differences and (when some pixel is not opaque) alpha, packed four bits each.
std::string hash_bytes(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
    if (w == 0 || h == 0 || w > kHashBox || h > kHashBox || rgba.size() < std::size_t(w) * h * 4) return {};
    // JavaScript's Math.round: halves go up.
    auto round = [](double x) { return static_cast<int>(std::floor(x + 0.5)); };
    const std::size_t n = std::size_t(w) * h;
    double avg_r = 0, avg_g = 0, avg_b = 0, avg_a = 0;
    for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
        const double alpha = rgba[j + 3] / 255.0;
        avg_r += alpha / 255.0 * rgba[j];
        avg_g += alpha / 255.0 * rgba[j + 1];
        avg_b += alpha / 255.0 * rgba[j + 2];
        avg_a += alpha;
    }
    if (avg_a > 0) {
        avg_r /= avg_a;
        avg_g /= avg_a;
        avg_b /= avg_a;
    }
    const bool has_alpha = avg_a < double(n);
    const double l_limit = has_alpha ? 5 : 7;
    const double longest = std::max(w, h);
    const int lx = std::max(1, round(l_limit * w / longest));
    const int ly = std::max(1, round(l_limit * h / longest));
    std::vector<double> l(n), p(n), q(n), a(n);
    for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
        const double alpha = rgba[j + 3] / 255.0;
        const double r = avg_r * (1 - alpha) + alpha / 255.0 * rgba[j];
        const double g = avg_g * (1 - alpha) + alpha / 255.0 * rgba[j + 1];
        const double b = avg_b * (1 - alpha) + alpha / 255.0 * rgba[j + 2];
        l[i] = (r + g + b) / 3;
        p[i] = (r + g) / 2 - b;
        q[i] = r - g;
        a[i] = alpha;
    }
    struct Channel {
        double dc = 0;
        std::vector<double> ac;
        double scale = 0;
    };
    auto encode = [&](const std::vector<double>& channel, int nx, int ny) {
        Channel c;
        std::vector<double> fx(w);
        for (int cy = 0; cy < ny; ++cy)
            for (int cx = 0; cx * ny < nx * (ny - cy); ++cx) {
                double f = 0;
                for (std::uint32_t x = 0; x < w; ++x) fx[x] = std::cos(std::numbers::pi / w * cx * (x + 0.5));
                for (std::uint32_t y = 0; y < h; ++y) {
                    const double fy = std::cos(std::numbers::pi / h * cy * (y + 0.5));
                    for (std::uint32_t x = 0; x < w; ++x) f += channel[x + std::size_t(y) * w] * fx[x] * fy;
                }
                f /= double(n);
                if (cx || cy) {
                    c.ac.push_back(f);
                    c.scale = std::max(c.scale, std::abs(f));
                } else {
                    c.dc = f;
                }
            }
        if (c.scale > 0)
            for (double& v : c.ac) v = 0.5 + 0.5 / c.scale * v;
        return c;
    };
    const Channel lc = encode(l, std::max(3, lx), std::max(3, ly));
    const Channel pc = encode(p, 3, 3);
    const Channel qc = encode(q, 3, 3);
    const Channel ac = has_alpha ? encode(a, 5, 5) : Channel{};

    const bool landscape = w > h;
    const std::uint32_t header24 = std::uint32_t(round(63 * lc.dc)) | std::uint32_t(round(31.5 + 31.5 * pc.dc)) << 6 |
                                   std::uint32_t(round(31.5 + 31.5 * qc.dc)) << 12 |
                                   std::uint32_t(round(31 * lc.scale)) << 18 | std::uint32_t(has_alpha) << 23;
    const std::uint32_t header16 = std::uint32_t(landscape ? ly : lx) | std::uint32_t(round(63 * pc.scale)) << 3 |
                                   std::uint32_t(round(63 * qc.scale)) << 9 | std::uint32_t(landscape) << 15;
    std::vector<std::uint8_t> out{std::uint8_t(header24 & 255), std::uint8_t((header24 >> 8) & 255),
                                  std::uint8_t(header24 >> 16), std::uint8_t(header16 & 255),
                                  std::uint8_t(header16 >> 8)};
    if (has_alpha) out.push_back(std::uint8_t(round(15 * ac.dc) | round(15 * ac.scale) << 4));
    const std::size_t ac_start = out.size();
    std::size_t index = 0;
    std::vector<const Channel*> channels{&lc, &pc, &qc};
    if (has_alpha) channels.push_back(&ac);
    for (const Channel* c : channels)
        for (double f : c->ac) {
            const std::size_t at = ac_start + (index >> 1);
            if (at >= out.size()) out.resize(at + 1, 0);
            out[at] |= std::uint8_t(round(15 * f) << ((index & 1) << 2));
            ++index;
        }
    return std::string(out.begin(), out.end());
}

std::string hash(const Image& image) {
    const Image small = fit(image, kHashBox, kHashBox, false);
    return base64::encode(hash_bytes(small.width, small.height, small.rgba));
}

std::optional<Thumb> kept(const fs::path& folder, std::string_view id) {
    std::error_code ec;
    for (auto [ext, type] : {std::pair{".jpg", "image/jpeg"}, std::pair{".png", "image/png"}}) {
        fs::path path = folder / (std::string(id) + ext);
        if (fs::is_regular_file(fs::symlink_status(path, ec))) return Thumb{std::move(path), type};
    }
    return std::nullopt;
}

std::optional<Thumb> make(const Image& image, std::uint64_t source_size, const fs::path& folder, std::string_view id) {
    const Image small = fit(image, kBoxWidth, kBoxHeight, true);
    bool clear = false;
    if (image.alpha)
        for (std::size_t i = 3; i < image.rgba.size() && !clear; i += 4) clear = image.rgba[i] < 255;
    auto bytes = clear ? encode_png(small) : encode_jpeg(small);
    if (!bytes || bytes->size() >= source_size) return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    Thumb thumb{folder / (std::string(id) + (clear ? ".png" : ".jpg")), clear ? "image/png" : "image/jpeg"};
    if (!write_thumb(thumb.path, *bytes)) return std::nullopt;
    return thumb;
}

std::optional<Thumb> thumbnail(int fd, const fs::path& path, const fs::path& folder) {
    const std::string name = path.filename().string();
    if (name.empty() || !utf8::valid(name) || !wanted(name)) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= kSmallFile)
        return std::nullopt;
    const std::string id = id_of(path);
    if (auto found = kept(folder, id)) return found;
    auto image = decode(fd, kThumbCover);
    if (!image) return std::nullopt;
    return make(*image, static_cast<std::uint64_t>(st.st_size), folder, id);
}

namespace {

// An attachment as its check reached it: in the uploads folder that holds it, by the rule of
// the session's files. The file was checked before the scan, and an agent changes its workspace
// on outside chat input in between; a link put there then is not followed.
Result<posix::UniqueFd> open_attachment(const fs::path& path, const own_files::OwnFiles& own) {
    for (auto dir = path.parent_path(); dir.has_relative_path(); dir = dir.parent_path())
        if (dir.filename() == "uploads")
            return own_files::open_upload(dir, path.lexically_relative(dir), O_RDONLY, own);
    return fail(Error("not in an uploads folder: " + path.string()));
}

}  // namespace

Scanned scan_attachments(std::vector<store::Attachment> attachments, const own_files::OwnFiles& own,
                         std::uint64_t most_pixels) {
    Scanned out;
    PixelBudget budget{.left = most_pixels};
    // By path: the ThumbHash its one decoding gave, or none.
    std::map<std::string, std::optional<std::string>, std::less<>> seen;
    for (auto& a : attachments) {
        if (!wanted(a.name)) continue;
        if (auto found = seen.find(a.path); found != seen.end()) {
            if (found->second) a.thumbhash = found->second;
            continue;
        }
        auto& hashed = seen[a.path];
        auto fd = open_attachment(a.path, own);
        if (!fd) continue;
        const std::uint64_t before = budget.left;
        const std::size_t refused = budget.refused;
        std::optional<Image> image = decode(fd->get(), kThumbCover, &budget);
        out.over_budget += budget.refused - refused;
        if (!image) continue;
        hashed = hash(*image);
        image.reset();
        a.thumbhash = hashed;
        const std::uint64_t pixels = before - budget.left;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kSmallFile) continue;
        out.jobs.push_back(Job{id_of(a.path), a.path, static_cast<std::uint64_t>(st.st_size), pixels});
    }
    out.pixels = most_pixels - budget.left;
    out.attachments = std::move(attachments);
    return out;
}

void make_thumbnail(const Job& job, const fs::path& folder, const own_files::OwnFiles& own) {
    if (kept(folder, job.id)) return;
    auto fd = open_attachment(job.path, own);
    if (!fd) return;
    PixelBudget budget{.left = job.pixels};
    auto image = decode(fd->get(), kThumbCover, &budget);
    struct stat st {};
    if (!image || ::fstat(fd->get(), &st) != 0) return;
    make(*image, static_cast<std::uint64_t>(st.st_size), folder, job.id);
}

Scanner::Scanner(asio::any_io_executor executor, PoolRef threads)
    : threads_(threads), turns_(std::make_unique<AsyncMutex>(executor, kAtOnce)), tasks_(executor, "thumbnails") {}

Scanner::~Scanner() = default;

std::shared_ptr<Scanner> Scanner::create(asio::any_io_executor executor, PoolRef threads) {
    return std::shared_ptr<Scanner>(new Scanner(std::move(executor), threads));
}

asio::awaitable<std::vector<store::Attachment>> Scanner::scan(std::vector<store::Attachment> attachments,
                                                              fs::path folder, own_files::Station station) {
    if (std::ranges::none_of(attachments, [](const store::Attachment& a) { return wanted(a.name); }))
        co_return attachments;
    struct Done {
        Scanned scanned;
        std::shared_ptr<const own_files::OwnFiles> own;
    };
    auto work = [copy = attachments, station = std::move(station)]() mutable {
        auto own = std::make_shared<const own_files::OwnFiles>(station);
        Scanned scanned = scan_attachments(std::move(copy), *own);
        return Done{std::move(scanned), std::move(own)};
    };
    std::optional<Done> done;
    try {
        auto turn = co_await turns_->lock();
        auto op = offload(threads_.get(), std::move(work));
        done.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        log::warn("images of a message not scanned", {{"error", e.what()}});
        co_return attachments;
    }
    if (done->scanned.over_budget > 0)
        log::info("images past a message's pixel budget get no ThumbHash",
                  {{"images", std::to_string(done->scanned.over_budget)},
                   {"decoded_pixels", std::to_string(done->scanned.pixels)}});
    if (!done->scanned.jobs.empty()) {
        // Named: see base/gcc12_await.hpp.
        auto making = make_all(shared_from_this(), std::move(done->scanned.jobs), std::move(folder),
                               std::move(done->own));
        tasks_.spawn(std::move(making));
    }
    co_return std::move(done->scanned.attachments);
}

asio::awaitable<void> Scanner::make_all(std::shared_ptr<Scanner> self, std::vector<Job> jobs, fs::path folder,
                                        std::shared_ptr<const own_files::OwnFiles> own) {
    for (auto& job : jobs) {
        auto turn = co_await self->turns_->lock();
        auto work = [job = std::move(job), folder, own] { make_thumbnail(job, folder, *own); };
        auto op = offload(self->threads_.get(), std::move(work));
        co_await std::move(op);
        // A stop told meanwhile ends the work here: the image under way is done.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

asio::awaitable<std::optional<Scanner::Opened>> Scanner::thumbnail(std::shared_ptr<const posix::UniqueFd> source,
                                                                    fs::path path, fs::path folder) {
    auto turn = co_await turns_->lock();
    auto work = [source = std::move(source), path = std::move(path),
                 folder = std::move(folder)]() -> std::optional<Opened> {
        auto small = thumbs::thumbnail(source->get(), path, folder);
        if (!small) return std::nullopt;
        auto fd = posix::open(small->path, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::nullopt;
        return Opened{std::move(*fd), std::move(small->type)};
    };
    auto op = offload(threads_.get(), std::move(work));
    co_return co_await std::move(op);
}

asio::awaitable<void> Scanner::shutdown(std::chrono::milliseconds limit) { co_await tasks_.shutdown(limit); }

}  // namespace orvane::thumbs
