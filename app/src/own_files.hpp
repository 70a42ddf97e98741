#pragma once
// The files the station never hands to a chat or a member: its own (configuration, mesh keys,
// database, run state, the profiles' homes), the machine's Claude Code and Codex logins, and the
// running system's live files (procfs, sysfs, devices). Agents write their workspaces on outside
// input and members name files in requests, so a file is judged by what was opened (its kind,
// file system, device and inode, link count) and by every place its path passes through, never by
// the name it was asked for alone.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "profiles.hpp"

namespace orvane::config {
struct Config;
}

namespace orvane::own_files {

// Where the station's own files are, as configured. Cheap to make: nothing is looked at.
struct Station {
    std::filesystem::path data_dir;
    std::vector<std::filesystem::path> profile_homes;
    // Where the machine's logins are: HOME, CLAUDE_CONFIG_DIR, CODEX_HOME.
    profiles::Env env;
};
Station station_of(const config::Config& config, profiles::Env env);

// The places of a station, as configured: `config.json`, `mesh/` (its key and workspace record),
// the database and its journals, `run/`, `homes/`, every profile's home, and the machine's logins
// (".claude/.credentials.json" in the home and in CLAUDE_CONFIG_DIR, "auth.json" in CODEX_HOME and
// in ".codex" in the home). The sessions' workspaces are not among them.
std::vector<std::filesystem::path> places_of(const Station& station);

// Why a file is not sent.
enum class Refusal {
    not_file,  // not a regular file: a folder, FIFO, socket or device
    gone,      // removed since it was opened
    system,    // a live file of the running system: on procfs or sysfs, or reached through /proc, /sys
    own,       // one of the station's own files or the machine's logins, or in one of their folders
    linked,    // a second name of a file (more than one link) where only single names are taken
};
std::string_view word(Refusal refusal);

// Whether `path` is `place` or lies in it, by text (both resolved).
bool within(const std::filesystem::path& path, const std::filesystem::path& place);

// The places of one station, looked at once.
// 1. Constant after construction: safe to share between threads.
// 2. A default one lists nothing: only the system's places and kinds are refused.
class OwnFiles {
public:
    OwnFiles() = default;
    // Resolves each place through its links and looks at it. Blocking.
    explicit OwnFiles(const Station& station);

    // The places resolved through their links.
    const std::vector<std::filesystem::path>& places() const { return places_; }

    // Follows `path` (absolute) one component and one link at a time, as the system resolves it,
    // and answers whether any name on the way is one of the places, or lies in one or in /proc or
    // /sys: a path given inside a refused place is refused wherever its links lead. Blocking.
    std::optional<Refusal> on_the_way(const std::filesystem::path& path) const;

    // The verdict on an open descriptor, whose state is left in `st`: a regular file, still
    // linked, on a file system of stored files, none of the places (the same device and inode as
    // a listed file; opened inside a listed folder; or, when it has more than one link, the same
    // file as one found in a listed folder on its device). With `single_link`, a file of more
    // than one link is refused outright. Blocking: a file of several links may walk the folders
    // (at most `kMostEntries` entries; past that it is refused, as its twin cannot be ruled out).
    std::optional<Refusal> judge(int fd, struct stat& st, bool single_link) const;

    static constexpr std::size_t kMostEntries = 100'000;

private:
    struct Identity {
        dev_t dev;
        ino_t ino;
    };
    bool twin_in_folders(const struct stat& st) const;

    std::vector<std::filesystem::path> places_;
    std::vector<Identity> files_;
    std::vector<std::pair<std::filesystem::path, dev_t>> folders_;
};

// Opens `relative` in a session's uploads folder `folder`: the folder itself is taken from its
// parent without following it when it is a link, nothing below it may be a link or leave it, and
// the file must pass `own.judge` with a single link (a hard link is a file from elsewhere that no
// path shows). Blocking. "{refusal} ({path})" when the file is refused.
Result<posix::UniqueFd> open_upload(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                    int flags, const OwnFiles& own);

}  // namespace orvane::own_files
