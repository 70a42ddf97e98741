#pragma once
// Image facts of chat attachments: the ThumbHash placeholder of an image and its smaller
// thumbnail file, kept in <data>/thumbs under an id made from the source's path.
//
// Images are outside input: files are read whole only up to `kMostBytes`, their pixel counts are
// checked from the header before any pixel buffer is allocated, and every decoding failure gives
// none. Everything here but `dir`, `wanted` and `id_of` blocks: run it on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "own_files.hpp"
#include "store/records.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::thumbs {

// Files up to this size get no thumbnail: they are served themselves.
inline constexpr std::uint64_t kSmallFile = 24'576;
// The largest file decoded, and the most pixels an image may have.
inline constexpr std::uint64_t kMostBytes = std::uint64_t(64) << 20;
inline constexpr std::uint64_t kMostPixels = 50'000'000;
inline constexpr std::uint32_t kBoxWidth = 720;
inline constexpr std::uint32_t kBoxHeight = 600;

// A decoded image, upright, as 8-bit RGBA rows. `alpha` tells whether its format carried an
// alpha channel (a JPEG never does).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;
    std::vector<std::uint8_t> rgba;
};

// A stored thumbnail: its file and content type ("image/jpeg" or "image/png").
struct Thumb {
    std::filesystem::path path;
    std::string type;
};

std::filesystem::path dir(const std::filesystem::path& data_dir);
// Whether a name in the folder is a temporary file that an older station's thumbnail writer,
// stopped midway, left behind ("<id>.jpg.part.XXXXXX"). Only a station holding the data directory
// writes there, so at its start none of them is being written.
bool former_temporary(std::string_view name);
// The name ends in ".png", ".jpg", ".jpeg" or ".webp", ASCII case ignored.
bool wanted(std::string_view name);
// The first 16 bytes of the SHA-256 of the path's text, as 32 lower-case hexadecimal digits.
std::string id_of(const std::filesystem::path& path);

// The EXIF orientation (1 to 8) a JPEG, PNG or WebP file's bytes carry; none without one.
std::optional<int> orientation_of(std::span<const std::uint8_t> bytes);
// The image turned upright by an EXIF orientation.
Image upright(Image image, int orientation);

// The least an image is decoded to: a JPEG may be decoded at a fraction of its size (its own
// scaled decoding, which does most of the shrinking for a fraction of the work), never to less
// than the upright image fitted into this box would show. Without one, the whole image.
struct Cover {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// What the thumbnail and the ThumbHash need.
inline constexpr Cover kThumbCover{kBoxWidth, kBoxHeight};

// The image in the file's bytes (PNG, JPEG or WebP, told from the content), upright.
std::optional<Image> decode_bytes(std::span<const std::uint8_t> bytes, std::optional<Cover> cover = std::nullopt);
// The image of an open regular file, read from its start.
std::optional<Image> decode(int fd, std::optional<Cover> cover = std::nullopt);
// The image at a path; a link at the path itself is not followed.
std::optional<Image> decode(const std::filesystem::path& path, std::optional<Cover> cover = std::nullopt);

// The image fitted into `width` × `height` with its aspect kept (smaller ones unchanged), by
// the Catmull-Rom filter, or by averaging for the ThumbHash input.
Image fit(const Image& image, std::uint32_t width, std::uint32_t height, bool catmull_rom);
// The ThumbHash bytes of RGBA pixels at most 100 × 100.
std::string hash_bytes(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);
// The ThumbHash of the image fitted into 100 × 100, in standard base64 with padding.
std::string hash(const Image& image);

std::optional<Thumb> kept(const std::filesystem::path& folder, std::string_view id);
// Fits the image into 720 × 600 and stores it as PNG when a pixel is not opaque, else as JPEG
// of quality 88, only when the result is smaller than the source.
std::optional<Thumb> make(const Image& image, std::uint64_t source_size, const std::filesystem::path& folder,
                          std::string_view id);
// The thumbnail of the file open as `fd` at `path` (whose text gives the id), made now when
// missing; none for small files, unwanted names and what cannot be decoded.
std::optional<Thumb> thumbnail(int fd, const std::filesystem::path& path, const std::filesystem::path& folder);

// A thumbnail the scan hands to its thumbnail thread.
struct Job {
    std::string id;
    Image image;
    std::uint64_t size = 0;
};
void make_thumbnails(std::vector<Job> jobs, const std::filesystem::path& folder);

// Sets the ThumbHash of every image attachment it can decode (each decoded once, opened in the
// uploads folder that holds it as `own_files::open_upload` opens it) and starts one thread that
// makes the thumbnails of the large ones. Fails only when that thread cannot start.
Result<std::vector<store::Attachment>> scan_attachments(std::vector<store::Attachment> attachments,
                                                        const std::filesystem::path& folder,
                                                        const own_files::OwnFiles& own);
// The scan on the blocking pool, the station's files looked at there; the list unchanged when no
// name is wanted or the scan fails.
boost::asio::awaitable<std::vector<store::Attachment>> scan_async(boost::asio::thread_pool& pool,
                                                                  std::vector<store::Attachment> attachments,
                                                                  std::filesystem::path folder,
                                                                  own_files::Station station);

}  // namespace orvane::thumbs
