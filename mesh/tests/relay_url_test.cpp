#include "relay_url.hpp"

#include <gtest/gtest.h>

#include "error_of.hpp"

namespace orvane::mesh {
namespace {

TEST(RelayUrl, ParsesAndNormalises) {
    struct Case {
        std::string text;
        std::string normal;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string base_path;
        std::string authority;
    };
    std::vector<Case> cases{
        {"http://127.0.0.1:4000", "http://127.0.0.1:4000", false, "127.0.0.1", 4000, "", "127.0.0.1:4000"},
        {"HTTPS://Relay.Example.com/", "https://relay.example.com/", true, "relay.example.com", 443, "", "relay.example.com"},
        {"https://relay.example.com:8443/mesh//", "https://relay.example.com:8443/mesh//", true, "relay.example.com", 8443,
         "/mesh", "relay.example.com:8443"},
        {"http://[::1]:80", "http://[::1]:80", false, "::1", 80, "", "[::1]"},
    };
    for (const auto& c : cases) {
        auto url = RelayUrl::parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << testing::error_of(url);
        EXPECT_EQ(url->text(), c.normal) << c.text;
        EXPECT_EQ(url->tls(), c.tls) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->base_path(), c.base_path) << c.text;
        EXPECT_EQ(url->authority(), c.authority) << c.text;
    }
}

TEST(RelayUrl, RefusesWhatIsNotARelay) {
    for (std::string text : {"", "relay.example.com", "ftp://relay.example.com", "http://", "http://user@relay:80",
                             "http://relay:0", "http://relay:99999", "http://relay/?q=1"}) {
        auto url = RelayUrl::parse(text);
        ASSERT_FALSE(url) << text;
        EXPECT_TRUE(url.error().message().starts_with("not a relay url")) << text << ": " << url.error().full();
    }
}

}  // namespace
}  // namespace orvane::mesh
