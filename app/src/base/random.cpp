#include "base/random.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <sys/random.h>

#include <cerrno>

namespace orvane::random {

Status bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "reading the system's random source");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> hex(std::size_t size) {
    std::string raw(size, '\0');
    if (auto s = bytes(raw.data(), raw.size()); !s) return fail(std::move(s.error()));
    return text::hex(raw.data(), raw.size());
}

Result<std::string> token(std::size_t size) {
    std::string raw(size, '\0');
    if (auto s = bytes(raw.data(), raw.size()); !s) return fail(std::move(s.error()));
    return base64::encode_url(raw);
}

}  // namespace orvane::random
