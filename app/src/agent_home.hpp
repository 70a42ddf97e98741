#pragma once
// The agents' shared home: one memory file and one skills directory that every profile home
// links to under the names its runtime reads, the shared transcript directories, and the
// station's built-in skills. Plain file-system work without state; every step is idempotent
// and never replaces a path that is in the way.
#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "shapes.hpp"

namespace orvane::config {
struct Config;
}

namespace orvane::agent_home {

// One configured profile as the linking sees it.
struct ProfileHome {
    std::string id;
    std::vector<RuntimeKind> runtimes;
    std::filesystem::path home;
};

// The profile homes of a configuration, in its order.
std::vector<ProfileHome> profile_homes(const config::Config& config);

// One skill of the shared skills directory, as the admin API shows it.
struct SkillFile {
    std::string name;
    std::string description;
    bool project = false;
    bool builtin = false;
    std::string text;

    // {name, description, project, builtin, text}, in this order.
    boost::json::object serialize() const;
};

// A skill the station writes itself.
struct BuiltinSkill {
    std::string_view name;
    std::string_view text;
};

// The built-in skills in the order they are written; the feedback skill is the last.
std::span<const BuiltinSkill> builtin_skills();

// (A/MEMORY.md, A/skills).
std::pair<std::filesystem::path, std::filesystem::path> agent_home_paths(const std::filesystem::path& agent_home);

// The skills under A/skills: user skills before built-in ones, project-memory skills first in
// each group, then by name. An unreadable directory lists as empty.
std::vector<SkillFile> list_skills(const std::filesystem::path& agent_home);

// Creates A/skills and A/MEMORY.md (when missing) and links each profile home's memory file
// (CLAUDE.md, AGENTS.md) and `skills` to them. The first file-system error ends it.
Status link_agent_home(const std::filesystem::path& agent_home, std::span<const ProfileHome> homes);

// Brings the built-in skills under A/skills up to date, removing those of former names (and the
// feedback skill when it is not wanted) only while they hold nothing but their SKILL.md.
Status write_builtin_skills(const std::filesystem::path& agent_home, bool feedback);

// Creates D/transcripts/claude and D/transcripts/codex as needed and links each profile home's
// `projects` (Claude) or `sessions` (Codex) there; a path in the way is kept and logged.
Status link_transcripts(const std::filesystem::path& data_dir, std::span<const ProfileHome> homes);

// Makes the symbolic link path -> target when nothing is at path; leaves a link that already
// points there, and leaves (and logs) anything else.
Status link_once(const std::filesystem::path& path, const std::filesystem::path& target);

// Whether path is a real directory holding nothing but a SKILL.md file (or nothing at all): the
// only skill directories the station may delete.
bool only_skill_file(const std::filesystem::path& path);

// The skill in a directory entry of the skills directory, when entry/SKILL.md reads as UTF-8.
std::optional<SkillFile> read_skill(const std::filesystem::path& entry);

}  // namespace orvane::agent_home
