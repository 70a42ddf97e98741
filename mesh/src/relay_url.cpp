#include "relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

namespace orvane::mesh {

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail("not a relay url: " + parsed.error().message());
    boost::urls::url url(*parsed);
    url.normalize();
    RelayUrl r;
    if (url.scheme() == "http") r.tls_ = false;
    else if (url.scheme() == "https") r.tls_ = true;
    else return fail("not a relay url: the scheme must be http or https");
    if (!url.has_authority() || url.encoded_host().empty()) return fail("not a relay url: no host");
    if (url.has_userinfo()) return fail("not a relay url: it must not carry a user");
    if (url.has_query() || url.has_fragment()) return fail("not a relay url: it must not carry a query or fragment");
    r.host_ = url.host_address();
    if (url.has_port()) {
        unsigned value = 0;
        auto port = url.port();
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
            return fail("not a relay url: bad port");
        r.port_ = static_cast<std::uint16_t>(value);
    } else {
        r.port_ = r.tls_ ? 443 : 80;
    }
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    r.base_path_ = std::move(path);
    r.text_ = std::string(url.buffer());
    return r;
}

std::string RelayUrl::authority() const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (port_ == (tls_ ? 443 : 80)) return host;
    return host + ":" + std::to_string(port_);
}

}  // namespace orvane::mesh
