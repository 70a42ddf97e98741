#include "hub/text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "hub_fixture.hpp"

namespace orvane::hub::tools_test {
namespace {

using HubTools = orvane::testing::HubFixture;
using store::testing::ok;

namespace bj = boost::json;

TEST(HubText, JsString) {
    const std::pair<const char*, std::string> cases[] = {
        {"null", "null"},     {"12", "12"},   {R"(" a ")", " a "},   {"45.9", "45.9"},
        {"true", "true"},     {R"([1,{"b":"x"}])", R"([1,{"b":"x"}])"}, {R"("")", ""},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(js_string(bj::parse(json)), want) << json;
}

TEST(HubText, NumberOf) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"5", 5},           {"-3", -3},     {"45.9", 45.9},   {R"(" 90 ")", 90}, {R"("1e2")", 100},
        {R"("90s")", {}},   {R"("")", {}},  {R"("nan")", {}}, {"null", {}},      {"[1]", {}},
        {"true", {}},
    };
    for (const auto& [json, want] : cases) {
        auto v = bj::parse(json);
        EXPECT_EQ(number_of(&v), want) << json;
    }
    EXPECT_EQ(number_of(nullptr), std::nullopt);
}

TEST(HubText, FirstLine) {
    const std::string forty(40, 'x');
    std::string cjk;
    for (int i = 0; i < 41; ++i) cjk += "标";
    const std::pair<std::string, std::string> cases[] = {
        {"\n  \n## A **bold** word and `code` here\nnext", "A bold word and code here"},
        {"\n \t\n\r\n", ""},
        {"", ""},
        {forty + "y", forty + "…"},
        {forty + "\nmore", forty},
        {cjk, cjk.substr(0, 40 * 3) + "…"},
        {"\r\n> - __quoted__ item\r\n", "quoted item"},
        {"\u3000 ### 标题 \u00a0\n", "标题"},
        // Emphasis is removed only after the first written line was chosen.
        {"** **\nsecond", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(first_line(text), want) << text;
}

TEST(HubText, CardOptions) {
    struct Case {
        std::optional<std::string> given;  // JSON text; none for an absent argument
        std::string want;                  // the options as JSON, "none", or the error
    };
    const std::string seven = R"(["1","2","3","4","5","6","7"])";
    const Case cases[] = {
        {std::nullopt, "none"},
        {"null", "none"},
        {R"("   ")", "none"},
        {R"("null")", "none"},
        {R"("\"A\"")", "none"},
        {"[]", "options must have 1 to 6 answers, got 0"},
        {seven, "options must have 1 to 6 answers, got 7"},
        {R"({"label":"A"})", "options must be an array of {label, detail?, recommended?}"},
        {"5", "options must be an array of {label, detail?, recommended?}"},
        {R"(["Yes",{"label":" No ","detail":"","recommended":"true","extra":1}])",
         R"([{"label":"Yes"},{"label":"No","recommended":true}])"},
        {R"([{"label":"A","recommended":true},{"label":"B","recommended":"true"}])",
         "only one option may be recommended"},
        {R"([{"label":"A","recommended":"yes"},{"label":"B","recommended":false}])", R"([{"label":"A"},{"label":"B"}])"},
        {R"([{"action":"close","label":5,"detail":" then stop "}])",
         R"([{"label":"5","detail":"then stop","action":"close"}])"},
        {R"(["A",{"label":"  "},7])", "options[1].label is empty: a short phrase that reads on its own"},
        {R"(["A",null])", "options[1] must be an object {label, detail?, recommended?}"},
        {R"(["A"," A "])", "options[1].label repeats A: each answer says something else"},
        {R"(["A",{"label":"B","action":"open"}])", "options[1].action must be reply or close"},
        {R"(["A",{"label":"B","action":null}])", "options[1].action must be reply or close"},
        {R"(" [\"A\", \"B\"] ")", R"([{"label":"A"},{"label":"B"}])"},
    };
    for (const auto& c : cases) {
        std::optional<bj::value> given;
        if (c.given) given = bj::parse(*c.given);
        auto got = card_options(given ? &*given : nullptr);
        std::string text = !got ? got.error().full() : *got ? json::write(**got) : "none";
        EXPECT_EQ(text, c.want) << c.given.value_or("(absent)");
    }
    // Text that is not JSON gives the reader's own error.
    const bj::value broken("[1,");
    auto got = card_options(&broken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), json::parse("[1,").error().full());
}

store::Attachment named(std::string name) { return {.name = std::move(name), .path = "/u/x"}; }

TEST(HubText, PlaceFigures) {
    const std::vector<store::Attachment> chart_and_sheet = {named("chart.HTML"), named("data.xlsx")};
    const std::string placed = place_figures("See the chart", chart_and_sheet);
    EXPECT_EQ(placed, "See the chart\n\n[chart.HTML](chart.HTML)");
    EXPECT_EQ(place_figures(placed, chart_and_sheet), placed);
    EXPECT_EQ(place_figures("", {named("a.htm"), named("b.html")}), "[a.htm](a.htm)\n\n[b.html](b.html)");
    EXPECT_EQ(place_figures("Here: [it](a.html)", {named("a.html")}), "Here: [it](a.html)");
    EXPECT_EQ(place_figures("x", {named("a.html.txt"), named("shot.png")}), "x");
}

TEST(HubText, SlackWithFiles) {
    const std::string link = "https://app.example/o/w/s/c1%3As-1";
    struct Case {
        std::string text;
        std::vector<store::Attachment> files;
        std::string slack;
        std::string stored;
    };
    const Case cases[] = {
        {"Done", {named("data.csv"), named("chart.html")},
         "Done\n\n<" + link + "?file=chart.html|在 orvane 里查看图表和附件>", "Done\n\n[chart.html](chart.html)"},
        {"", {named("only.HTM")}, "<" + link + "?file=only.HTM|在 orvane 里查看图表>", "[only.HTM](only.HTM)"},
        {"hi", {named("a b(1).pdf"), named("c.png")}, "hi\n\n<" + link + "?file=a%20b(1).pdf|在 orvane 里查看附件>", "hi"},
        {"hi", {}, "hi\n\n<" + link + "|在 orvane 里查看附件>", "hi"},
    };
    for (const auto& c : cases) {
        auto [slack, stored] = slack_with_files(c.text, c.files, link);
        EXPECT_EQ(slack, c.slack);
        EXPECT_EQ(stored, c.stored);
    }
}

TEST(HubText, IsSlackMethod) {
    const std::pair<const char*, bool> cases[] = {
        {"chat.postMessage", true}, {"admin.users.session.reset", true}, {"chat", false},
        {"Chat.postMessage", false}, {"chat.post2", false},               {"chat.post_message", false},
        {"chat.", false},           {"chat..update", false},             {".chat", false},
        {"", false},                {"chat.update ", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_slack_method(text), want) << text;
    EXPECT_TRUE(is_slack_method("a." + std::string(98, 'b')));
    EXPECT_FALSE(is_slack_method("a." + std::string(99, 'b')));
}

class EarlierMessages : public HubTools {
protected:
    std::string read(std::string_view arguments) {
        return run(hub->earlier_messages(*ok(store->get_thread(id)), "c1:s-1", "c1", "C1/100.0", args(arguments)))
            .value_or("error");
    }
    static std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find("<message "); at != std::string::npos; at = text.find("<message ", at + 1)) ++n;
        return n;
    }
    std::int64_t id = 0;
};

TEST_F(EarlierMessages, LimitsAndOrder) {
    add("c1:s-1");
    id = thread("100.0", "c1:s-1");
    for (int i = 1; i <= 250; ++i) message(id, fmt::format("100.{:06}", i), fmt::format("m{}", i));
    const std::pair<const char*, std::size_t> limits[] = {
        {R"({"limit":"500"})", 200}, {R"({"limit":-3})", 1},   {R"({"limit":0})", 30},
        {"{}", 30},                  {R"({"limit":2.7})", 2},  {R"({"limit":"x"})", 30},
        {R"({"limit":" 7 "})", 7},
    };
    for (const auto& [arguments, want] : limits) EXPECT_EQ(count(read(arguments)), want) << arguments;

    // The latest ones, oldest first; "before" bounds them.
    auto latest = read(R"({"limit":2})");
    EXPECT_LT(latest.find("ts=\"100.000249\""), latest.find("ts=\"100.000250\""));
    EXPECT_EQ(latest.find("ts=\"100.000248\""), std::string::npos);
    auto earlier = read(R"({"limit":2,"before":"100.000010"})");
    EXPECT_EQ(count(earlier), 2u);
    EXPECT_LT(earlier.find("ts=\"100.000008\""), earlier.find("ts=\"100.000009\""));
}

TEST_F(EarlierMessages, NamesBeforeAndEmptyThreads) {
    slack->names["U1"] = "Ann";
    add("c1:s-1");
    id = thread("100.0", "c1:s-1");
    EXPECT_EQ(read("{}"), "No earlier messages.");
    message(id, "100.1", "hello", store::AuthorKind::Person, "U1");
    message(id, "100.2", "who?", store::AuthorKind::Person, "U9");
    message(id, "100.3", "mine", store::AuthorKind::Agent, "c1:s-1");
    auto all = read("{}");
    EXPECT_EQ(all,
              "<message via=\"slack\" thread=\"C1/100.0\" from=\"Ann (U1)\" ts=\"100.1\">\nhello\n</message>\n"
              "<message via=\"slack\" thread=\"C1/100.0\" from=\"U9\" ts=\"100.2\">\nwho?\n</message>\n"
              "<message via=\"slack\" thread=\"C1/100.0\" from=\"you\" ts=\"100.3\">\nmine\n</message>");
    auto missing = run(hub->earlier_messages(*ok(store->get_thread(id)), "c1:s-1", "c1", "C1/100.0",
                                             args(R"({"before":"9.9"})")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "no message 9.9 in C1/100.0");
    // A ts given as a number names no message, whatever its value.
    const std::pair<const char*, const char*> numbers[] = {
        {"100.2", "100.2"}, {"1e300", "1e+300"}, {"-1", "-1"}, {"0", "0"}, {"true", "true"}, {R"(["100.2"])", R"(["100.2"])"},
    };
    for (const auto& [before, named] : numbers) {
        auto numeric = run(hub->earlier_messages(*ok(store->get_thread(id)), "c1:s-1", "c1", "C1/100.0",
                                                 args(fmt::format(R"({{"before":{}}})", before))));
        ASSERT_FALSE(numeric) << before;
        EXPECT_EQ(numeric.error().full(),
                  fmt::format("no message {} in C1/100.0: before takes a message ts as text, like \"1712345678.000100\"",
                              named));
    }
    // An empty "before" is no bound; without a chat, people keep their ids.
    auto unnamed = run(hub->earlier_messages(*ok(store->get_thread(id)), "c1:s-1", "c7", "C1/100.0",
                                             args(R"({"before":"","limit":1})")));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(count(*unnamed), 1u);
    EXPECT_NE(read(R"({"before":"100.2"})").find("from=\"Ann (U1)\""), std::string::npos);
    EXPECT_EQ(count(read(R"({"before":"100.2"})")), 1u);
}

}  // namespace
}  // namespace orvane::hub::tools_test
