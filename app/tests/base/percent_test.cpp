#include "base/percent.hpp"

#include <gtest/gtest.h>

namespace orvane::percent {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PercentDecode, DecodesEscapesOnceAndKeepsWhatIsNotOne) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : std::initializer_list<Case>{{"a%20b", "a b"},
                                                     {"a+b", "a b"},
                                                     {"%2B", "+"},
                                                     {"100%", "100%"},
                                                     {"%4", "%4"},
                                                     {"x%4", "x%4"},
                                                     {"%zz", "%zz"},
                                                     {"%e4%b8%ad", "中"},
                                                     {"%ff", "\xEF\xBF\xBD"},
                                                     {"%2541", "%41"},
                                                     {"a%2Fb+c", "a/b c"},
                                                     {"%zz%4", "%zz%4"},
                                                     {"%", "%"},
                                                     {"%2525", "%25"}})
        EXPECT_EQ(decode(in), out) << in;
}

TEST(PercentEncode, KeepsItsSetAndEscapesEveryOtherByte) {
    EXPECT_EQ(encode_component("aZ09-_.!~*'() /ç?"), "aZ09-_.!~*'()%20%2F%C3%A7%3F");
    EXPECT_EQ(encode_byte('a'), "a");
    EXPECT_EQ(encode_byte(0xFF), "%FF");
    EXPECT_EQ(encode_unreserved("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(encode_unreserved("A-z.0_9~é"), "A-z.0_9~%C3%A9");
    EXPECT_EQ(encode_unreserved("!*'()"), "%21%2A%27%28%29");
}

TEST(SegmentDecode, KeepsThePlusSign) {
    EXPECT_EQ(segment_decode("a+b"), "a+b");
    EXPECT_EQ(segment_decode("a%2Bb"), "a+b");
    EXPECT_EQ(segment_decode("a%20b"), "a b");
    EXPECT_EQ(segment_decode("a%2Fb"), "a/b");
}

TEST(QueryPairs, SplitsAtAmpersandsAndTheFirstEqualsSign) {
    EXPECT_EQ(query_pairs(""), Pairs{});
    EXPECT_EQ(query_pairs("a=1&&b"), (Pairs{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(query_pairs("&a=1=2&"), (Pairs{{"a", "1=2"}}));
    EXPECT_EQ(query_pairs("a=1&a=2"), (Pairs{{"a", "1"}, {"a", "2"}}));
    EXPECT_EQ(query_pairs("x+y=%41"), (Pairs{{"x y", "A"}}));
}

TEST(PathSegments, DropsEmptyPiecesAndDecodesEach) {
    using S = std::vector<std::string>;
    EXPECT_EQ(path_segments("/sessions/a%2Fb/timeline"), (S{"sessions", "a/b", "timeline"}));
    EXPECT_EQ(path_segments("/sessions//abc/stop/"), (S{"sessions", "abc", "stop"}));
    EXPECT_EQ(path_segments("/se%73sions/a+b"), (S{"sessions", "a+b"}));
    EXPECT_EQ(path_segments("/"), S{});
}

}  // namespace
}  // namespace orvane::percent
