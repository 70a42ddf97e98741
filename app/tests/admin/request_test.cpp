#include "admin/request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>


namespace orvane::admin {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;

Asked with_query(std::string_view query) {
    handoff::Request r{http::verb::get, "/admin/api/x?" + std::string(query), 11};
    return asked_of(r);
}

TEST(AskedOf, SplitsThePathFromTheRawQueryAndEmptiesUnreadableHeaderValues) {
    handoff::Request r{http::verb::post, "/admin/api/sessions/a%2Fb?x=1&y=%41", 11};
    r.set("idempotency-key", "k1");
    r.insert("X-Two", "one");
    r.insert("X-Two", "caf\xC3\xA9");
    r.set("X-Tab", "a\tb");
    auto asked = asked_of(r);
    EXPECT_EQ(asked.method, "POST");
    EXPECT_EQ(asked.path, "/sessions/a%2Fb");
    EXPECT_EQ(asked.search, "?x=1&y=%41");
    EXPECT_EQ(asked.param("y"), "A");
    EXPECT_EQ(asked.header("Idempotency-Key"), "k1");
    EXPECT_EQ(asked.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"idempotency-key", "k1"}, {"X-Two", "one"}, {"X-Two", ""}, {"X-Tab", "a\tb"}}));

    handoff::Request bare{http::verb::get, "/admin/api/", 11};
    EXPECT_EQ(asked_of(bare).path, "/");
    EXPECT_EQ(asked_of(bare).search, "");
}

TEST(AskedParams, ReadFirstAndAllValuesOfAName) {
    auto asked = with_query("a=1&b=x&a=2");
    EXPECT_EQ(asked.param("a"), "1");
    EXPECT_EQ(asked.params("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(asked.param("c"), std::nullopt);
    EXPECT_TRUE(asked.params("c").empty());
}

TEST(QueryReaders, ClampCountsAndSaturateNumbers) {
    struct Count {
        std::string_view query;
        std::uint64_t count;
    };
    for (auto [query, count] : std::initializer_list<Count>{{"", 200},
                                                            {"limit=0", 1},
                                                            {"limit=5000", 1000},
                                                            {"limit=x", 200},
                                                            {"limit=%2B7", 7},
                                                            {"limit=-7", 200},
                                                            {"limit=99999999999999999999999", 1000}})
        EXPECT_EQ(count_param(with_query(query), "limit"), count) << query;
    EXPECT_EQ(position_param(with_query("before=42"), "before"), 42u);
    EXPECT_EQ(position_param(with_query("before=x"), "before"), 0u);
    EXPECT_EQ(position_param(with_query(""), "before"), 0u);

    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Number {
        std::string_view query;
        std::optional<std::int64_t> n;
    };
    for (auto [query, n] : std::initializer_list<Number>{{"from=1.9", 1},
                                                         {"from=-1.9", -1},
                                                         {"from=-1e400", kMin},
                                                         {"from=1e400", kMax},
                                                         {"from=1e-400", 0},
                                                         {"from=%2B60", 60},
                                                         {"from=", std::nullopt},
                                                         {"from=0x10", std::nullopt},
                                                         {"from=%2012", std::nullopt},
                                                         {"from=12abc", std::nullopt},
                                                         {"", std::nullopt}})
        EXPECT_EQ(number_param(with_query(query), "from"), n) << query;

    EXPECT_TRUE(flag_param(with_query("archived=1"), "archived"));
    for (auto q : {"archived=true", "archived=01", "archived", ""})
        EXPECT_FALSE(flag_param(with_query(q), "archived")) << q;
}

TEST(ReadInput, TakesObjectsUpToTheLimitAndRefusesWhatIsNotJson) {
    // Exactly the limit: an object padded with blanks.
    std::string exact = "{}" + std::string(kInputLimit - 2, ' ');
    ASSERT_TRUE(read_input(exact)) << read_input(exact).error().full();
    auto over = read_input(exact + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(status_of(over.error()), 413);
    EXPECT_EQ(over.error().message(), "request too large");

    std::string deep(200'000, '[');
    for (std::string_view bad : {std::string_view("[1"), std::string_view("{\"a\":\"\xFF\"}"), std::string_view(deep)}) {
        auto r = read_input(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(status_of(r.error()), 400);
        EXPECT_EQ(r.error().message(), "invalid JSON");
    }
    for (std::string_view empty : {"[]", "3", "", "null", "\"s\""}) {
        auto r = read_input(empty);
        ASSERT_TRUE(r) << empty;
        EXPECT_TRUE(r->object().empty()) << empty;
    }
    auto kept = read_input(R"({"b":1,"a":2})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->object().begin()->key(), "b");
}

TEST(InputReaders, ReadTextsStringsAndThreeWayFields) {
    Input in(bj::parse(R"({"n":5,"t":true,"z":null,"o":{"a":1},"s":"x","e":""})").as_object());
    EXPECT_EQ(in.text("n"), "5");
    EXPECT_EQ(in.text("t"), "true");
    EXPECT_EQ(in.text("z"), "");
    EXPECT_EQ(in.text("missing"), "");
    EXPECT_EQ(in.text("o"), R"({"a":1})");
    EXPECT_EQ(in.text("s"), "x");
    EXPECT_EQ(in.str("s"), "x");
    EXPECT_EQ(in.str("n"), std::nullopt);
    EXPECT_EQ(in.nonempty("e"), std::nullopt);
    EXPECT_EQ(in.nonempty("s"), "x");
    EXPECT_EQ(in.three_way("missing"), std::nullopt);
    auto cleared = in.three_way("z");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, std::nullopt);
    EXPECT_EQ(in.three_way("s"), std::optional<std::optional<std::string>>("x"));
    EXPECT_EQ(in.three_way("n"), std::optional<std::optional<std::string>>("5"));
    ASSERT_NE(in.get("o"), nullptr);
    EXPECT_EQ(in.get("missing"), nullptr);
}

}  // namespace
}  // namespace orvane::admin
