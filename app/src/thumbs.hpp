#pragma once
// Image facts of chat attachments: the ThumbHash placeholder of an image and its smaller
// thumbnail file, kept in <data>/thumbs under an id made from the source's path.
//
// Images are outside input: files are read whole only up to `kMostBytes`, their pixel counts are
// checked from the header before any pixel buffer is allocated, and every decoding failure gives
// none. A decoded image takes up to 200 MB (50 million pixels of 4 bytes), so the station decodes
// few at once: a message's scan decodes one image at a time, keeps nothing of it but its ThumbHash,
// and stops at `kMessagePixels`; the thumbnails are made afterwards, one image read again at a
// time; and the `Scanner` lets `kAtOnce` of these run at once, on threads of their own.
// Everything here but `dir`, `wanted`, `id_of` and the `Scanner` blocks: run it off the loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/lazy_pool.hpp"
#include "base/task_group.hpp"
#include "own_files.hpp"
#include "store/records.hpp"

namespace boost::asio {
class thread_pool;
}
namespace orvane {
class AsyncMutex;
}

namespace orvane::thumbs {

// Files up to this size get no thumbnail: they are served themselves.
inline constexpr std::uint64_t kSmallFile = 24'576;
// The largest file decoded, and the most pixels an image may have.
inline constexpr std::uint64_t kMostBytes = std::uint64_t(64) << 20;
inline constexpr std::uint64_t kMostPixels = 50'000'000;
// The most pixels one message's images decode between them (a 7000 × 7000 image is 49 million):
// a few seconds of decoding at most, and room for twenty screenshots. An image past it gets no
// ThumbHash and no thumbnail from the scan.
inline constexpr std::uint64_t kMessagePixels = 100'000'000;
// Image work (a message's scan, one thumbnail) running at once: with one decoded image each, the
// station holds at most two of them (400 MB at the largest), and one member's large post does not
// hold every other post until it is done.
inline constexpr std::size_t kAtOnce = 2;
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

// The pixels decoding may still produce: an image whose decoder would make more (the pixels of a
// JPEG as its scaled decoding makes them, of other formats their whole size) is refused from its
// header, and counted in `refused`; one that fits takes its pixels from `left`, whether or not
// its decoding then succeeds.
struct PixelBudget {
    std::uint64_t left = kMostPixels;
    std::size_t refused = 0;
};

// The image in the file's bytes (PNG, JPEG or WebP, told from the content), upright. With a cover,
// an image that its orientation turns is fitted into the cover's box before it is turned, so
// that it is never held twice at its full size.
std::optional<Image> decode_bytes(std::span<const std::uint8_t> bytes, std::optional<Cover> cover = std::nullopt,
                                  PixelBudget* budget = nullptr);
// The image of an open regular file, read from its start.
std::optional<Image> decode(int fd, std::optional<Cover> cover = std::nullopt, PixelBudget* budget = nullptr);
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

// A thumbnail a scan leaves to be made: its image is read and decoded again then.
struct Job {
    std::string id;
    std::filesystem::path path;
    std::uint64_t size = 0;
    // The pixels the scan decoded: the second decoding may take no more (a file replaced by a
    // larger image in between gets no thumbnail).
    std::uint64_t pixels = 0;
};

struct Scanned {
    std::vector<store::Attachment> attachments;
    // One per distinct large image that got its ThumbHash.
    std::vector<Job> jobs;
    // The pixels decoded, and the images left without a ThumbHash because they did not fit in
    // what was left of the message's pixels.
    std::uint64_t pixels = 0;
    std::size_t over_budget = 0;
};

// Sets the ThumbHash of every image attachment it can decode, each distinct path decoded once
// (opened in the uploads folder that holds it as `own_files::open_upload` opens it), within
// `most_pixels` for the whole message, in the order of the list; no decoded image outlives its
// ThumbHash. Lists the thumbnails to make for the large ones.
Scanned scan_attachments(std::vector<store::Attachment> attachments, const own_files::OwnFiles& own,
                         std::uint64_t most_pixels = kMessagePixels);
// Makes the job's thumbnail in `folder` unless it is kept there: the image opened again as the
// scan opened it, decoded within the job's pixels.
void make_thumbnail(const Job& job, const std::filesystem::path& folder, const own_files::OwnFiles& own);

// The station's image work: the scans of posted messages, the thumbnails they leave, and the
// thumbnails members ask for.
// 1. Constant after construction: the executor (the loop), the image threads.
// 2. Every image work (one scan, one thumbnail) holds one of `kAtOnce` turns while it runs on the
//    image threads; the turns are taken on the loop, in the order asked.
// 3. The thumbnails a scan leaves are made by one coroutine per message in `tasks_`, one image per
//    turn. `shutdown` stops them: the image being made is finished, the others are left (a
//    member's request makes them later), and no new one starts.
// 4. Work on the image threads gets copies of what it needs, never the scanner.
class Scanner : public std::enable_shared_from_this<Scanner> {
public:
    // `threads`: where images are decoded. Kept by its owner until the loop has stopped.
    static std::shared_ptr<Scanner> create(boost::asio::any_io_executor executor, PoolRef threads);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The message's attachments with the ThumbHash of their images (`scan_attachments`, in its
    // turn), the thumbnails of the large ones then made in the background. The list unchanged
    // when no name is wanted or the scan fails; nothing starts after the shutdown.
    boost::asio::awaitable<std::vector<store::Attachment>> scan(std::vector<store::Attachment> attachments,
                                                                std::filesystem::path folder,
                                                                own_files::Station station);
    // `thumbnail` of the open file, in its turn, opened to be served.
    struct Opened {
        posix::UniqueFd fd;
        std::string type;
    };
    boost::asio::awaitable<std::optional<Opened>> thumbnail(std::shared_ptr<const posix::UniqueFd> source,
                                                            std::filesystem::path path, std::filesystem::path folder);

    // Stops the thumbnails' work and waits for it up to the limit.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit = TaskGroup::kStopLimit);
    // Messages whose thumbnails are being made.
    std::size_t making() const { return tasks_.running(); }

private:
    Scanner(boost::asio::any_io_executor executor, PoolRef threads);
    // Holds the scanner until the last thumbnail is made.
    static boost::asio::awaitable<void> make_all(std::shared_ptr<Scanner> self, std::vector<Job> jobs,
                                                 std::filesystem::path folder,
                                                 std::shared_ptr<const own_files::OwnFiles> own);

    const PoolRef threads_;
    std::unique_ptr<AsyncMutex> turns_;
    TaskGroup tasks_;
};

}  // namespace orvane::thumbs
