#include "runtime/uuid.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace orvane::runtime {

std::string uuid() {
    unsigned char b[16];
    if (auto r = random::bytes(b, sizeof b); !r) {
        auto message = r.error().full();
        log::error("the system's random source failed; stopping rather than making ids that repeat",
                   {{"error", message}});
        std::fprintf(stderr, "fatal: %s\n", message.c_str());
        std::abort();
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    auto hex = text::hex(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace orvane::runtime
