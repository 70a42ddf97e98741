// The tool calls a Codex script makes that a reader can name without running it.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "runtime/codex_script.hpp"

namespace orvane::runtime::codex {
namespace {

TEST(ScriptCalls, FindsLiteralCallsAndTellsWhetherTheScriptIsNothingElse) {
    struct Case {
        const char* script;
        std::vector<std::pair<std::string, const char*>> calls;  // name, args as JSON
        bool only_calls;
    };
    const Case cases[] = {
        {"await tools.a({x: 1, y: [true, null]});\nawait tools.b('two');",
         {{"a", R"({"x":1,"y":[true,null]})"}, {"b", R"("two")"}},
         true},
        {"const r1 = await tools.a({x: 1, y: [true, null]});\nconst r2 = await tools.b('two');",
         {{"a", R"({"x":1,"y":[true,null]})"}, {"b", R"("two")"}},
         false},
        {"text(await tools.a({\"k\": \"v\"}))", {{"a", R"({"k":"v"})"}}, true},
        {"text( tools.a(1) );\n", {{"a", "1"}}, true},
        // No argument, a variable, two arguments, a name starting with a digit.
        {"await tools.a(); await tools.b(x); await tools.c(1, 2); await tools.1d(3);", {}, false},
        {"await tools.a(`hello ${name}`)", {}, false},
        {"await tools.a({path: 'x', list: [1, [2, 3],], 'q': -2.5e1, })",
         {{"a", R"({"path":"x","list":[1,[2,3]],"q":-25.0})"}},
         true},
        {"console.log('no calls here')", {}, false},
        {"await tools.$go_1 ( \"ä\\u00e9\\n\\x\" ) ; ;", {{"$go_1", R"("äé\nx")"}}, true},
        {"await tools.é({a: 1, a: 2, b: 3})", {{"é", R"({"a":2,"b":3})"}}, true},
    };
    for (const auto& c : cases) {
        ScriptCalls found = script_calls(c.script);
        ASSERT_EQ(found.calls.size(), c.calls.size()) << c.script;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(found.calls[i].name, c.calls[i].first) << c.script;
            EXPECT_EQ(json::write(found.calls[i].args), c.calls[i].second) << c.script;
        }
        EXPECT_EQ(found.only_calls, c.only_calls) << c.script;
    }
}

TEST(ScriptCalls, LiteralsThatAreNotReadFailWholly) {
    for (const char* text : {"'open", "\"a\\u12\"", "\"\\ud800\"", "`a${b}`", "[1 2]", "{a 1}", "{1: 2}", "x", "1.",
                             "-", "\"bad\\"}) {
        std::u32string chars;
        for (const char* p = text; *p; ++p) chars += static_cast<char32_t>(static_cast<unsigned char>(*p));
        EXPECT_FALSE(parse_literal(chars, 0)) << text;
    }
    auto quoted = parse_quoted(U"'line\nbreak' rest", 0);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->first, "line\nbreak");
    EXPECT_EQ(quoted->second, 12u);
}

TEST(ScriptCalls, LiteralsNestAsDeepAsJsonAndNoDeeper) {
    auto arrays = [](std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
    auto objects = [](std::size_t levels) {
        std::string out;
        for (std::size_t i = 0; i < levels; ++i) out += "{a: ";
        return out + "1" + std::string(levels, '}');
    };
    struct Case {
        std::string literal;
        bool call;
    };
    // 100,000 levels overflowed the stack of a reader that recursed once a level.
    const Case cases[] = {
        {arrays(127), true},   {arrays(128), false},  {objects(127), true},
        {objects(128), false}, {"[" + objects(126) + "]", true}, {"[" + objects(127) + "]", false},
        {arrays(100'000), false}, {objects(100'000), false},
    };
    for (const auto& c : cases) {
        ScriptCalls found = script_calls("await tools.a(" + c.literal + ");");
        EXPECT_EQ(found.calls.size(), c.call ? 1u : 0u) << c.literal.substr(0, 20) << " of " << c.literal.size();
    }
}

}  // namespace
}  // namespace orvane::runtime::codex
