#include "answers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace orvane::answers {
namespace {

namespace bj = boost::json;

std::string chars(std::size_t n, std::string_view one = "a") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
}

TEST(Mask, HidesShortSecretsWholeAndShowsOnlyTheEndsOfLongOnes) {
    EXPECT_EQ(mask(""), "");
    for (std::size_t n : {1u, 3u, 8u, 9u, 12u, 19u}) EXPECT_EQ(mask(chars(n)), "••••") << n;
    EXPECT_EQ(mask("abcdefghijklmnopqrst"), "abcde…qrst");
    // Counted and cut in characters, never inside one.
    EXPECT_EQ(mask(chars(19, "密")), "••••");
    EXPECT_EQ(mask("中文" + chars(16, "x") + "末尾字符"), "中文xxx…末尾字符");
}

TEST(JsonResponse, KeepsKeyOrderAndItsThreeHeaders) {
    bj::object o;
    o["b"] = 1;
    o["a"] = "中";
    auto res = json_response(201, o);
    EXPECT_EQ(res.result_int(), 201u);
    EXPECT_EQ(res.body(), R"({"b":1,"a":"中"})");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : res) headers.emplace_back(f.name_string(), f.value());
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/json"},
                           {"Cache-Control", "no-store"},
                           {"Content-Length", std::to_string(res.body().size())}}));
}

TEST(ObjectWithText, IsTheWholeObjectWrittenAtOnce) {
    const std::string inner = R"({"a":[1,"\u0001"],"b":null})";
    for (const auto& members : {bj::object{}, bj::object{{"id", "p\"1"}, {"n", 2}}}) {
        bj::object whole = members;
        whole["overview"] = bj::parse(inner);
        EXPECT_EQ(object_with_text(members, "overview", inner), json_response(200, whole).body());
    }
}

TEST(HttpError, CarriesItsStatusThroughContextAndShowsOnlyTheMessage) {
    auto e = http_error(409, "changed");
    EXPECT_EQ(e.full(), "changed");
    EXPECT_EQ(status_of(e), 409);
    EXPECT_EQ(status_of(Error("plain")), 500);
    auto bad = bad_request_from(Error("no such model").context("saving"));
    EXPECT_EQ(status_of(bad), 400);
    EXPECT_EQ(bad.message(), "saving");
}

TEST(WidgetModel, ReadsModelContentUpTo4000Characters) {
    EXPECT_EQ(widget_model(bj::parse(R"({"modelContent":{"a":1}})")), R"({"a":1})");
    EXPECT_EQ(widget_model(bj::parse(R"({"modelContent":"hi"})")), "hi");
    bj::object big{{"modelContent", chars(5000, "字")}};
    EXPECT_EQ(widget_model(big), chars(4000, "字"));
    EXPECT_EQ(widget_model(bj::parse("{}")), std::nullopt);
    EXPECT_EQ(widget_model(bj::parse(R"({"modelContent":null})")), std::nullopt);
    EXPECT_EQ(widget_model(bj::parse("[1]")), std::nullopt);
}

}  // namespace
}  // namespace orvane::answers
