#include "agent_home.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "config.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace orvane::agent_home {
namespace {

namespace fs = std::filesystem;

using testing::LogCapture;

std::string body(const fs::path& p) {
    auto b = files::read_file(p);
    return b ? *b : std::string("<unreadable>");
}

bool is_link_to(const fs::path& p, const fs::path& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec)) && fs::read_symlink(p, ec) == target;
}

std::string_view builtin_text(std::string_view name) {
    for (const auto& b : builtin_skills())
        if (b.name == name) return b.text;
    return {};
}

class AgentHomeTest : public testing::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        agent = dir / "agent";
        skills = agent / "skills";
        homes = {{"solo", {RuntimeKind::claude}, dir / "homes" / "solo"},
                 {"cx", {RuntimeKind::codex}, dir / "homes" / "cx"},
                 {"both", {RuntimeKind::claude, RuntimeKind::codex}, dir / "homes" / "both"}};
    }

    // What the application does at start and on every configuration change.
    void link_all(bool feedback = true) {
        ASSERT_TRUE(link_agent_home(agent, homes));
        ASSERT_TRUE(write_builtin_skills(agent, feedback));
        ASSERT_TRUE(link_transcripts(dir, homes));
    }

    void skill(std::string_view name, std::string_view text) {
        fs::create_directories(skills / name);
        put(skills / name / "SKILL.md", text);
    }

    fs::path agent, skills;
    std::vector<ProfileHome> homes;
    LogCapture log;
};

TEST_F(AgentHomeTest, FreshDataDirectoryGetsMemorySkillsAndEveryLink) {
    link_all();

    EXPECT_EQ(body(agent / "MEMORY.md"), "# orvane memory\n");
    for (const auto& b : builtin_skills()) EXPECT_EQ(body(skills / b.name / "SKILL.md"), b.text) << b.name;

    fs::path claude = dir / "transcripts" / "claude";
    fs::path codex = dir / "transcripts" / "codex";
    struct Case {
        fs::path link, target;
    };
    const std::vector<Case> links{
        {dir / "homes/solo/CLAUDE.md", agent / "MEMORY.md"}, {dir / "homes/solo/skills", skills},
        {dir / "homes/solo/projects", claude},               {dir / "homes/cx/AGENTS.md", agent / "MEMORY.md"},
        {dir / "homes/cx/skills", skills},                   {dir / "homes/cx/sessions", codex},
        {dir / "homes/both/CLAUDE.md", agent / "MEMORY.md"}, {dir / "homes/both/AGENTS.md", agent / "MEMORY.md"},
        {dir / "homes/both/skills", skills},                 {dir / "homes/both/projects", claude},
        {dir / "homes/both/sessions", codex},
    };
    for (const auto& c : links) EXPECT_TRUE(is_link_to(c.link, c.target)) << c.link;
    // A runtime the profile does not have gets nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "homes/solo/AGENTS.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "homes/cx/projects")));
    EXPECT_TRUE(fs::is_directory(claude));
    EXPECT_TRUE(fs::is_directory(codex));
    // The links lead where the runtimes read.
    EXPECT_EQ(body(dir / "homes/both/AGENTS.md"), "# orvane memory\n");
    EXPECT_EQ(body(dir / "homes/cx/skills/orvane-viz/SKILL.md"), builtin_text("orvane-viz"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AgentHomeTest, BetaStationWritesThreeSkills) {
    link_all(false);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(skills)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"orvane-jobs", "orvane-show", "orvane-viz"}));
}

TEST_F(AgentHomeTest, SecondRunChangesNothingAndLogsNothing) {
    link_all();
    auto identity = [&] {
        std::map<std::string, std::pair<ino_t, long>> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            struct stat st{};
            ::lstat(e.path().c_str(), &st);
            out[e.path().string()] = {st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000L};
        }
        return out;
    };
    auto before = identity();
    link_all();
    EXPECT_EQ(identity(), before);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AgentHomeTest, PersonsClaudeMdStaysAndSkillsAreStillLinked) {
    fs::create_directories(homes[0].home);
    put(homes[0].home / "CLAUDE.md", "my own notes\n");

    ASSERT_TRUE(link_agent_home(agent, homes));

    EXPECT_FALSE(fs::is_symlink(homes[0].home / "CLAUDE.md"));
    EXPECT_EQ(body(homes[0].home / "CLAUDE.md"), "my own notes\n");
    EXPECT_TRUE(is_link_to(homes[0].home / "skills", skills));
    // Later profiles are linked too.
    EXPECT_TRUE(is_link_to(homes[2].home / "CLAUDE.md", agent / "MEMORY.md"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning not linking the agent home over an existing path path=" +
                            (homes[0].home / "CLAUDE.md").string() + " target=" + (agent / "MEMORY.md").string());
}

TEST_F(AgentHomeTest, TranscriptPathsInTheWayAreKeptAndLogged) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"real directory",
         [](const fs::path& p) {
             fs::create_directories(p);
             put(p / "old.jsonl", "{}");
         }},
        {"link elsewhere", [&](const fs::path& p) { fs::create_directory_symlink(dir, p); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "gone", p); }},
        {"file", [](const fs::path& p) { put(p, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "homes");
        log.clear();
        fs::path p = homes[0].home / "projects";
        fs::create_directories(homes[0].home);
        c.make(p);
        auto before = fs::symlink_status(p).type();
        auto target = fs::is_symlink(p) ? fs::read_symlink(p) : fs::path();

        ASSERT_TRUE(link_transcripts(dir, homes));

        EXPECT_EQ(fs::symlink_status(p).type(), before);
        if (fs::is_symlink(p)) {
            EXPECT_EQ(fs::read_symlink(p), target);
        }
        if (c.what == "real directory") {
            EXPECT_EQ(body(p / "old.jsonl"), "{}");
        }
        // The other profiles are still linked.
        EXPECT_TRUE(is_link_to(homes[2].home / "projects", dir / "transcripts" / "claude"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"warning a profile's transcripts are not in the shared place "
                                                        "profile=solo path=" +
                                                        p.string()});
    }
}

TEST_F(AgentHomeTest, LinkOnceLinksOnlyWhereNothingIs) {
    fs::path target = agent / "skills";
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        bool warns;
    };
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&) {}, false},
        {"same link", [&](const fs::path& p) { fs::create_symlink(target, p); }, false},
        {"same link by components", [&](const fs::path& p) { fs::create_symlink(dir / "agent//./skills/", p); }, false},
        {"link elsewhere", [&](const fs::path& p) { fs::create_symlink(dir / "other", p); }, true},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"file", [](const fs::path& p) { put(p, "x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path p = dir / "link";
        fs::remove_all(p);
        log.clear();
        c.make(p);
        bool existed = fs::exists(fs::symlink_status(p));
        auto before = fs::is_symlink(p) ? fs::read_symlink(p) : fs::path();

        ASSERT_TRUE(link_once(p, target));

        if (!existed) {
            EXPECT_TRUE(is_link_to(p, target));
        } else if (fs::is_symlink(p)) {
            EXPECT_EQ(fs::read_symlink(p), before);
        }
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    }
    // A link that cannot be made is the error.
    auto failed = link_once(dir / "missing" / "link", target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().errnum(), ENOENT);
}

TEST_F(AgentHomeTest, HandEditedBuiltinIsRestoredAndExtraFilesKept) {
    link_all();
    put(skills / "orvane-show" / "SKILL.md", "edited by hand\n");
    put(skills / "orvane-jobs" / "notes.md", "mine\n");
    fs::remove(skills / "orvane-viz" / "SKILL.md");

    ASSERT_TRUE(write_builtin_skills(agent, true));

    EXPECT_EQ(body(skills / "orvane-show" / "SKILL.md"), builtin_text("orvane-show"));
    EXPECT_EQ(body(skills / "orvane-viz" / "SKILL.md"), builtin_text("orvane-viz"));
    EXPECT_EQ(body(skills / "orvane-jobs" / "notes.md"), "mine\n");
    EXPECT_EQ(body(skills / "orvane-jobs" / "SKILL.md"), builtin_text("orvane-jobs"));
}

TEST_F(AgentHomeTest, FormerSkillsAreRemovedOnlyWhileUntouched) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    const std::vector<Case> cases{
        {"only SKILL.md",
         [](const fs::path& p) {
             fs::create_directories(p);
             put(p / "SKILL.md", "old");
         },
         true},
        {"empty", [](const fs::path& p) { fs::create_directories(p); }, true},
        {"SKILL.md and notes",
         [](const fs::path& p) {
             fs::create_directories(p);
             put(p / "SKILL.md", "old");
             put(p / "notes.md", "keep me");
         },
         false},
        {"a link to a directory holding only SKILL.md",
         [&](const fs::path& p) {
             fs::create_directories(dir / "elsewhere");
             put(dir / "elsewhere" / "SKILL.md", "old");
             fs::create_directory_symlink(dir / "elsewhere", p);
         },
         false},
        {"a directory named SKILL.md",
         [](const fs::path& p) {
             fs::create_directories(p / "SKILL.md");
             put(p / "SKILL.md" / "work.txt", "keep me");
         },
         false},
        {"a file", [](const fs::path& p) { put(p, "x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(skills);
        fs::path p = skills / "tovik-viz";
        c.make(p);

        ASSERT_TRUE(write_builtin_skills(agent, true));

        EXPECT_EQ(!fs::exists(fs::symlink_status(p)), c.removed);
        if (c.what.starts_with("a link")) {
            EXPECT_EQ(body(dir / "elsewhere" / "SKILL.md"), "old");
        }
    }
}

TEST_F(AgentHomeTest, BetaRemovesUntouchedFeedbackSkillAndLeavingBetaWritesItAgain) {
    ASSERT_TRUE(write_builtin_skills(agent, true));
    ASSERT_TRUE(write_builtin_skills(agent, false));
    EXPECT_FALSE(fs::exists(skills / "orvane-feedback"));
    EXPECT_TRUE(fs::exists(skills / "orvane-jobs" / "SKILL.md"));

    ASSERT_TRUE(write_builtin_skills(agent, true));
    EXPECT_EQ(body(skills / "orvane-feedback" / "SKILL.md"), builtin_text("orvane-feedback"));

    // One that holds more than its SKILL.md stays on beta, and is left as it is.
    put(skills / "orvane-feedback" / "notes.md", "mine");
    ASSERT_TRUE(write_builtin_skills(agent, false));
    EXPECT_EQ(body(skills / "orvane-feedback" / "notes.md"), "mine");
}

TEST_F(AgentHomeTest, FirstFileSystemErrorEndsTheOperation) {
    // A file where a directory must be.
    fs::create_directories(agent);
    put(agent / "skills", "not a directory");
    EXPECT_FALSE(link_agent_home(agent, homes));
    EXPECT_FALSE(write_builtin_skills(agent, true));

    fs::remove(agent / "skills");
    put(dir / "homes", "not a directory");
    auto linked = link_agent_home(agent, homes);
    EXPECT_FALSE(linked);
    // Work done before the failure stays.
    EXPECT_EQ(body(agent / "MEMORY.md"), "# orvane memory\n");
    EXPECT_FALSE(link_transcripts(dir, homes));

    // A built-in skill whose directory is a file.
    fs::remove(dir / "homes");
    fs::create_directories(skills);
    put(skills / "orvane-show", "x");
    EXPECT_FALSE(write_builtin_skills(agent, true));
    EXPECT_EQ(body(skills / "orvane-jobs" / "SKILL.md"), builtin_text("orvane-jobs"));
}

TEST_F(AgentHomeTest, ExistingMemoryFileIsKept) {
    fs::create_directories(agent);
    put(agent / "MEMORY.md", "what we learned\n");
    ASSERT_TRUE(link_agent_home(agent, homes));
    EXPECT_EQ(body(agent / "MEMORY.md"), "what we learned\n");
    EXPECT_EQ(body(homes[0].home / "CLAUDE.md"), "what we learned\n");
}

TEST_F(AgentHomeTest, DescriptionsFromFrontMatter) {
    struct Case {
        std::string text;
        std::string description;
        bool project;
    };
    const std::vector<Case> cases{
        {"---\nname: x\ndescription: Plain words.\n---\n\n# X\n", "Plain words.", false},
        {"---\r\nname: x\r\ndescription: crlf\r\n---\r\n", "", false},
        {"---\nname: x\r\ndescription: later crlf \r\n---\r\n", "later crlf", false},
        {"---\ndescription: \"Quoted words\"\n---\n", "Quoted words", false},
        {"---\ndescription:   spaced\t\n---\n", "spaced", false},
        {"---\ndescription: first\ndescription: second\n---\n", "first", false},
        {"---\n  description: indented\n---\n", "", false},
        {"---\nname: x\ndescription: never closed\n", "", false},
        {"---\nname: x\n---\ndescription: in the body\n", "", false},
        {"description: no front matter\n", "", false},
        {"---", "", false},
        {"---\ndescription: 项目记忆：the billing service\n---\n", "项目记忆：the billing service", true},
        {"---\ndescription: about 项目记忆：\n---\n", "about 项目记忆：", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        skill("s", c.text);
        auto s = read_skill(skills / "s");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->name, "s");
        EXPECT_EQ(s->description, c.description);
        EXPECT_EQ(s->project, c.project);
        EXPECT_FALSE(s->builtin);
        EXPECT_EQ(s->text, c.text);
    }
}

TEST_F(AgentHomeTest, EntriesWithoutReadableTextAreNoSkills) {
    skill("bad-utf8", "---\ndescription: \xFF\n---\n");
    fs::create_directories(skills / "empty");
    put(skills / "loose.md", "---\ndescription: x\n---\n");
    EXPECT_FALSE(read_skill(skills / "bad-utf8"));
    EXPECT_FALSE(read_skill(skills / "empty"));
    EXPECT_FALSE(read_skill(skills / "loose.md"));
    EXPECT_TRUE(list_skills(agent).empty());
    EXPECT_TRUE(list_skills(dir / "nowhere").empty());
}

TEST_F(AgentHomeTest, ListingPutsUserAndProjectSkillsFirst) {
    ASSERT_TRUE(write_builtin_skills(agent, true));
    skill("zeta", "---\ndescription: z\n---\n");
    skill("alpha", "---\ndescription: a\n---\n");
    skill("memo", "---\ndescription: 项目记忆：payments\n---\n");
    skill("Beta", "no front matter");
    skill("bad\xFFname", "---\ndescription: b\n---\n");
    put(skills / "README.md", "not a skill");

    std::vector<std::string> names;
    for (const auto& s : list_skills(agent)) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"memo", "Beta", "alpha", "bad\xEF\xBF\xBDname", "zeta", "orvane-feedback",
                                               "orvane-jobs", "orvane-show", "orvane-viz"}));
}

TEST_F(AgentHomeTest, BuiltinSkillsReadBackWithTheirFrontMatter) {
    struct Case {
        std::string_view name, description, heading;
    };
    const std::vector<Case> cases{
        {"orvane-jobs",
         "Run background jobs, long-running watches, web previews or tasks on another orvane station. Use for work "
         "that outlives a turn or a browser service people need to use.",
         "Jobs and services"},
        {"orvane-show",
         "Show evidence of visible work such as a UI, animation or generated image. Use when people need to judge "
         "appearance or interaction.",
         "Show visible work"},
        {"orvane-viz",
         "Create inline HTML diagrams, charts, comparisons or interactive widgets in orvane chats. Use when a small "
         "visual explains better than prose; Slack receives an attached file.",
         "Inline visualizations"},
        {"orvane-feedback",
         "Offer to report bugs in orvane apps, station tools or message delivery to its team. Excludes user code, "
         "other services and agent mistakes; send only after approval.",
         "Report a orvane bug"},
    };
    ASSERT_TRUE(write_builtin_skills(agent, true));
    ASSERT_EQ(builtin_skills().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(builtin_skills()[i].name, c.name);
        std::string head = "---\nname: " + std::string(c.name) + "\ndescription: " + std::string(c.description) +
                           "\n---\n\n# " + std::string(c.heading) + "\n";
        EXPECT_TRUE(builtin_text(c.name).starts_with(head));
        auto s = read_skill(skills / c.name);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->description, c.description);
        EXPECT_TRUE(s->builtin);
        EXPECT_FALSE(s->project);
    }
}

TEST(BuiltinSkills, TheVizPageObjectIsNamedWithItsAlias) {
    // Fragments written for other chat clients reach for the alias; both names work.
    EXPECT_NE(builtin_text("orvane-viz").find("`window.tovik` (also named `window.openai`)"), std::string::npos);
}

TEST(SkillFileJson, KeysInOrder) {
    SkillFile s{"memo", "项目记忆：x", true, false, "---\n"};
    EXPECT_EQ(json::write(s.serialize()),
              R"({"name":"memo","description":"项目记忆：x","project":true,"builtin":false,"text":"---\n"})");
}

TEST(ProfileHomes, FollowTheConfiguration) {
    config::Config c;
    c.profiles.resize(2);
    c.profiles[0].id = "b";
    c.profiles[0].runtimes = {RuntimeKind::codex, RuntimeKind::claude};
    c.profiles[0].home = "/d/homes/b";
    c.profiles[1].id = "a";
    c.profiles[1].runtimes = {RuntimeKind::claude};
    c.profiles[1].home = "/elsewhere/a";
    auto homes = profile_homes(c);
    ASSERT_EQ(homes.size(), 2u);
    EXPECT_EQ(homes[0].id, "b");
    EXPECT_EQ(homes[0].runtimes, (std::vector<RuntimeKind>{RuntimeKind::codex, RuntimeKind::claude}));
    EXPECT_EQ(homes[0].home, fs::path("/d/homes/b"));
    EXPECT_EQ(homes[1].id, "a");
    EXPECT_EQ(homes[1].home, fs::path("/elsewhere/a"));
}

TEST(AgentHomePaths, MemoryAndSkills) {
    auto [memory, skills] = agent_home_paths("/d/agent");
    EXPECT_EQ(memory, fs::path("/d/agent/MEMORY.md"));
    EXPECT_EQ(skills, fs::path("/d/agent/skills"));
}

}  // namespace
}  // namespace orvane::agent_home
