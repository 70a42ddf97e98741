#include "relay_wire.hpp"

#include <gtest/gtest.h>

#include "error_of.hpp"

namespace orvane::mesh::relay {
namespace {

TEST(RelayWire, FramesComeOffTheBufferWholeAndInOrder) {
    std::string buffer = frame(Frame::ping, "12345678") + frame(Frame::dial, std::string(16, 't'));
    std::string tail = buffer.substr(buffer.size() - 5);
    buffer.resize(buffer.size() - 5);
    auto first = take_frame(buffer);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->type, Frame::ping);
    EXPECT_EQ((*first)->payload, "12345678");
    auto partial = take_frame(buffer);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial) << "the second frame is not all there yet";
    buffer += tail;
    auto second = take_frame(buffer);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->payload, std::string(16, 't'));
    EXPECT_TRUE(buffer.empty());
}

TEST(RelayWire, HostileFramesAreErrors) {
    std::string unknown("\x09\x00\x00", 3);
    EXPECT_FALSE(take_frame(unknown));
    std::string too_long("\x05\x04\x01", 3);  // 1,025 bytes announced
    EXPECT_FALSE(take_frame(too_long));
    std::string zero("\x00\x00\x00", 3);
    EXPECT_FALSE(take_frame(zero));
}

TEST(RelayWire, RequestHeads) {
    auto h = parse_request("GET /dial/ab HTTP/1.1\r\nHost: r\r\nUPGRADE: orvane-relay/1\r\nConnection: keep-alive, Upgrade\r\n\r\n");
    ASSERT_TRUE(h) << testing::error_of(h);
    EXPECT_EQ(h->method, "GET");
    EXPECT_EQ(h->target, "/dial/ab");
    EXPECT_TRUE(h->upgrade());
    auto plain = parse_request("GET /ping HTTP/1.1\r\nHost: r\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->upgrade());
    for (std::string bad : {"GET /ping\r\n\r\n", "GET ping HTTP/1.1\r\n\r\n", "GET /ping HTTP/2\r\n\r\n",
                            "GET /ping HTTP/1.1\r\nno colon\r\n\r\n", "GET /ping HTTP/1.1\r\n: empty name\r\n\r\n",
                            "GET /ping HTTP/1.1\r\n"})
        EXPECT_FALSE(parse_request(bad)) << bad;
}

TEST(RelayWire, AnswerHeads) {
    auto h = parse_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 404);
    EXPECT_EQ(h->content_length(), 12u);
    auto granted = parse_answer(switching_answer());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->status, 101);
    EXPECT_TRUE(granted->upgrade());
    auto odd = parse_answer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->content_length().has_value());
    for (std::string bad : {"HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", "SSH-2.0\r\n\r\n"})
        EXPECT_FALSE(parse_answer(bad)) << bad;
}

}  // namespace
}  // namespace orvane::mesh::relay
