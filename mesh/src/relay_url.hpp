#pragma once
// A relay's address: an http:// URL (plain TCP to the relay) or an https:// one (TLS to a
// terminator in front of it, checked against the system's trust store).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::mesh {

class RelayUrl {
public:
    // Parses and normalises the text; an error names what is wrong with it.
    static Result<RelayUrl> parse(std::string_view text);

    // The normalised text; two relays are the same when their texts are equal.
    const std::string& text() const { return text_; }
    bool tls() const { return tls_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // The path the relay's own paths are appended to: empty, or "/x" without a "/" at its end.
    const std::string& base_path() const { return base_path_; }
    // The Host header's value: the host, with the port when it is not the scheme's default.
    std::string authority() const;

    friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }

private:
    std::string text_, host_, base_path_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace orvane::mesh
