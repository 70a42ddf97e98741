#include "base/base64.hpp"

#include <sodium.h>

namespace orvane::base64 {

namespace {

std::string encode_as(std::string_view bytes, int variant) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

std::optional<std::string> decode_as(std::string_view text, int variant) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                            nullptr, &len, &end, variant) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_as(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string encode_url(std::string_view bytes) { return encode_as(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::optional<std::string> decode(std::string_view text) { return decode_as(text, sodium_base64_VARIANT_ORIGINAL); }

std::optional<std::string> decode_url(std::string_view text) {
    return decode_as(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace orvane::base64
