// Local file links in posts to the built-in chat, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "error_of.hpp"
#include "local_links.hpp"
#include "temp_dir.hpp"

namespace orvane::local_links {
namespace {

namespace fs = std::filesystem;
using orvane::testing::error_of;

class LocalLinks : public orvane::testing::InTempDir {
protected:
    LocalLinks() {
        fs::create_directories(dir / "ws" / "src");
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        for (const auto& f : {"run.log", "ws/src/notes.md", "my report.pdf", "a_b.txt", "a+b.txt", "a/report.pdf",
                              "b/report.pdf", "a.txt", "a\xff.txt"})
            put(dir / f, "x");
        fs::create_symlink(dir / "run.log", dir / "latest.log");
    }
    std::string p(std::string_view f) const { return (dir / f).string(); }
    fs::path workspace() const { return dir / "ws"; }

    Result<std::string> prepared(const std::string& text) { return prepare(text, files, workspace()); }

    std::vector<std::string> files;
};

TEST_F(LocalLinks, ALinkToAFileBecomesItsAttachment) {
    struct Case {
        std::string text, want;
        std::vector<std::string> attached;
    };
    const Case cases[] = {
        {fmt::format("see [log]({}) now", p("run.log")), "see [log](run%2Elog) now", {p("run.log")}},
        {fmt::format("[code]({}:42:7) and [c]({}:42)", p("ws/src/notes.md"), p("ws/src/notes.md")),
         "[code](notes%2Emd) and [c](notes%2Emd)", {p("ws/src/notes.md")}},
        {fmt::format("[x](<{}>)", p("my report.pdf")), "[x](<my%20report%2Epdf>)", {p("my report.pdf")}},
        {fmt::format("[x]({})", p("a+b.txt")), "[x](a%2Bb%2Etxt)", {p("a+b.txt")}},
        {fmt::format("[x]({})", p("my%20report.pdf")), "[x](my%20report%2Epdf)", {p("my report.pdf")}},
        {fmt::format("![img]( {} \"title\")", p("run.log")), "![img]( run%2Elog \"title\")", {p("run.log")}},
        {fmt::format("[x](file://{})", p("a.txt")), "[x](a%2Etxt)", {p("a.txt")}},
        {fmt::format("[x](file://localhost{})", p("a.txt")), "[x](a%2Etxt)", {p("a.txt")}},
        // A name that is no UTF-8, reached through a file URL: its bytes are escaped.
        {fmt::format("[x](file://{}/a%FF.txt)", dir.string()), "[x](a%FF%2Etxt)", {p("a\xff.txt")}},
        // A symbolic link is attached under its own name.
        {fmt::format("[x]({})", p("latest.log")), "[x](latest%2Elog)", {p("latest.log")}},
        // One file linked twice is attached once; both links are rewritten.
        {fmt::format("[a]({0}) [b]({0})", p("run.log")), "[a](run%2Elog) [b](run%2Elog)", {p("run.log")}},
        {fmt::format("- item [a]({})\n> quote [b]({})", p("run.log"), p("a.txt")),
         "- item [a](run%2Elog)\n> quote [b](a%2Etxt)", {p("run.log"), p("a.txt")}},
    };
    for (const auto& c : cases) {
        files.clear();
        auto got = prepared(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().full();
        EXPECT_EQ(*got, c.want) << c.text;
        EXPECT_EQ(files, c.attached) << c.text;
    }
}

TEST_F(LocalLinks, WhatIsNoLocalFileStaysAsWritten) {
    const std::string texts[] = {
        "[w](https://example.com/a.txt) [m](mailto:a@b.c)",
        "[a](./notes.md) [b](#top) [c](src/notes.md)",
        "[api](/api/users)",
        "[net](//server/share/a.txt)",
        fmt::format("`[x]({})`", p("run.log")),
        fmt::format("```\n[x]({})\n```", p("run.log")),
        fmt::format("    [x]({})", p("run.log")),
        "no links at all",
        "",
    };
    for (const auto& text : texts) {
        files.clear();
        EXPECT_EQ(prepared(text).value(), text);
        EXPECT_TRUE(files.empty()) << text;
    }
}

TEST_F(LocalLinks, AFaultyLinkEndsTheCallWithWhatToDo) {
    put(dir / "refs.md", "");
    const std::pair<std::string, std::string> cases[] = {
        {"[x](/tmp/orvane-no-such-dir-7f3a/missing.txt)",
         "local file link does not name a readable file: /tmp/orvane-no-such-dir-7f3a/missing.txt; correct the path or "
         "write it as code instead of a link"},
        {fmt::format("[x]({})", p("a")),
         fmt::format("local file link does not name a readable file: {}; correct the path or write it as code instead "
                     "of a link",
                     p("a"))},
        {"[x](/tmp/a%00b)", "local file link does not name a readable file: /tmp/a%00b; correct the path or write it "
                            "as code instead of a link"},
        {fmt::format("[x]({})", p("a\\_b.txt")),
         fmt::format("write local file link {} without Markdown escapes (use <…> around paths with spaces)", p("a_b.txt"))},
        {fmt::format("[x][ref]\n\n[ref]: {}", p("a.txt")),
         fmt::format("local file link {} must use inline Markdown: [label](path); it will be attached automatically",
                     p("a.txt"))},
        {fmt::format("[ref]\n\n[ref]: {}", p("a.txt")),
         fmt::format("local file link {} must use inline Markdown: [label](path); it will be attached automatically",
                     p("a.txt"))},
        {fmt::format("<file://{}>", p("a.txt")),
         fmt::format("local file link file://{} must use inline Markdown: [label](path); it will be attached "
                     "automatically",
                     p("a.txt"))},
        {"[x](file://otherhost/etc/hosts)", "invalid local file link: file://otherhost/etc/hosts; use an absolute path in files"},
        {"[x](file:relative.txt)", "invalid local file link: file:relative.txt; use an absolute path in files"},
        {"[x](file:///tmp/a%00b)", "invalid local file link: file:///tmp/a%00b; use an absolute path in files"},
        {fmt::format("[a]({}) [b]({})", p("a/report.pdf"), p("b/report.pdf")),
         "attachments have the same name: report.pdf; rename the files before posting"},
    };
    for (const auto& [text, error] : cases) {
        files.clear();
        EXPECT_EQ(error_of(prepared(text)), error) << text;
    }
}

TEST_F(LocalLinks, TheCallersOwnFilesAreCheckedToo) {
    files = {"missing.txt"};
    EXPECT_EQ(error_of(prepared("no links")), "no such file: " + (workspace() / "missing.txt").string());

    // A relative entry and a link to the same file: one attachment.
    files = {"src/notes.md"};
    EXPECT_EQ(prepared(fmt::format("[n]({})", p("ws/src/notes.md"))).value(), "[n](notes%2Emd)");
    EXPECT_EQ(files, std::vector<std::string>{"src/notes.md"});

    // An entry of the caller's and a link to another file of the same name.
    files = {p("a/report.pdf")};
    EXPECT_EQ(error_of(prepared(fmt::format("[r]({})", p("b/report.pdf")))),
              "attachments have the same name: report.pdf; rename the files before posting");
}

TEST_F(LocalLinks, ALinkAroundAnImageOfTheSameFileIsRewrittenOnce) {
    const auto text = fmt::format("[![i]({0})]({0})", p("run.log"));
    auto got = prepared(text);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(files, std::vector<std::string>{p("run.log")});
    EXPECT_EQ(*got, "[![i](run%2Elog)](run%2Elog)");
}

}  // namespace
}  // namespace orvane::local_links
