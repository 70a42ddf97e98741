// Image files as the attachment scan meets them: the size read from the first bytes, and the
// PNG, JPEG and WebP decoding (EXIF orientation included) within one message's pixel budget, the
// ThumbHash and the thumbnail of what decodes.
#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "image_size.hpp"
#include "targets.hpp"
#include "temp_file.hpp"
#include "thumbs.hpp"

namespace orvane::fuzz {

int fuzz_images(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)image_size::size_of(bytes);
    (void)thumbs::orientation_of(bytes);
    const auto path = scratch_file("attachment");
    write_scratch(path, as_text(data, size));
    (void)image_size::image_size(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fuzz_check(fd >= 0, "scratch file does not open");
    // Each image of a message takes from its pixels, as the scan does.
    thumbs::PixelBudget budget{.left = thumbs::kMessagePixels};
    auto image = thumbs::decode(fd, thumbs::kThumbCover, &budget);
    ::close(fd);
    if (!image) return 0;
    fuzz_check(image->rgba.size() == std::size_t{image->width} * image->height * 4, "pixels do not fill the image");
    (void)thumbs::hash(*image);
    (void)thumbs::make(*image, size + thumbs::kSmallFile, scratch_file("thumbs"), "id");
    return 0;
}

}  // namespace orvane::fuzz
