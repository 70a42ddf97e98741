#include "own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <string>
#include <system_error>

#include "config.hpp"
#include "data_dir.hpp"

namespace orvane::own_files {

namespace fs = std::filesystem;

namespace {

// The running system's live files: what they read is the state of a process or of the kernel.
const fs::path kSystemPlaces[] = {"/proc", "/sys"};
// Links followed on one path before the walk stops, as the system's own resolution does (ELOOP).
constexpr int kMostLinks = 40;
// Folder levels the search for a file's second name goes down.
constexpr std::size_t kMostDepth = 64;

fs::path resolved_place(const fs::path& p) {
    std::error_code ec;
    auto out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

std::optional<std::string> variable(const profiles::Env& env, std::string_view name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The components of `path`, last first, to be taken from the back.
void push_parts(std::vector<std::string>& todo, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.native());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// The target of the link `path`; none when it cannot be read whole.
std::optional<std::string> link_target(const fs::path& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace

Station station_of(const config::Config& config, profiles::Env env) {
    Station s{config.data_dir, {}, std::move(env)};
    for (const auto& p : config.profiles) s.profile_homes.push_back(p.home);
    return s;
}

std::vector<fs::path> places_of(const Station& station) {
    const data_dir::Layout layout{station.data_dir};
    std::vector<fs::path> out{layout.config_json(), layout.mesh(),   layout.secret_key(), layout.cloud_json(),
                              layout.run().dir,     layout.homes(), layout.database()};
    for (const char* journal : {"-wal", "-shm", "-journal"}) out.push_back(fs::path(layout.database()) += journal);
    for (const auto& home : station.profile_homes)
        if (!home.empty()) out.push_back(home);
    // The machine's logins, where the tools keep them on Linux (see machine_logins): Claude Code in
    // ".claude" of the home or in CLAUDE_CONFIG_DIR, Codex in ".codex" of the home or in CODEX_HOME.
    // A machine profile's home links to them: its link is refused as in the home, they by their own.
    std::vector<fs::path> logins;
    if (auto home = variable(station.env, "HOME")) {
        logins.push_back(fs::path(*home) / ".claude" / ".credentials.json");
        logins.push_back(fs::path(*home) / ".codex" / "auth.json");
    }
    if (auto dir = variable(station.env, "CLAUDE_CONFIG_DIR")) logins.push_back(fs::path(*dir) / ".credentials.json");
    if (auto dir = variable(station.env, "CODEX_HOME")) logins.push_back(fs::path(*dir) / "auth.json");
    for (auto& login : logins)
        if (login.is_absolute()) out.push_back(std::move(login));
    return out;
}

std::string_view word(Refusal refusal) {
    switch (refusal) {
        case Refusal::not_file: return "not a regular file";
        case Refusal::gone: return "removed";
        case Refusal::system: return "a live file of the system";
        case Refusal::own: return "one of the station's own files";
        case Refusal::linked: return "a file of several links";
    }
    return "refused";
}

bool within(const fs::path& path, const fs::path& place) {
    const std::string_view p = path.native(), d = place.native();
    return !d.empty() && p.starts_with(d) && (p.size() == d.size() || p[d.size()] == '/' || d.ends_with('/'));
}

OwnFiles::OwnFiles(const Station& station) {
    for (const auto& place : places_of(station)) {
        auto real = resolved_place(place);
        struct stat st {};
        if (::stat(real.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) files_.push_back({st.st_dev, st.st_ino});
            else if (S_ISDIR(st.st_mode)) folders_.emplace_back(real, st.st_dev);
        }
        places_.push_back(std::move(real));
    }
}

std::optional<Refusal> OwnFiles::on_the_way(const fs::path& path) const {
    auto refused = [&](const fs::path& p) -> std::optional<Refusal> {
        for (const auto& place : kSystemPlaces)
            if (within(p, place)) return Refusal::system;
        for (const auto& place : places_)
            if (within(p, place)) return Refusal::own;
        return std::nullopt;
    };
    std::vector<std::string> todo;
    std::error_code ec;
    push_parts(todo, path.is_absolute() ? path : fs::absolute(path, ec));
    // `at` stays a path without links: each of its parts was looked at on the way.
    fs::path at = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        fs::path next = at / part;
        if (auto r = refused(next)) return r;
        struct stat st {};
        if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // Past the links the system follows, opening fails anyway.
            if (++links > kMostLinks) return std::nullopt;
            if (auto target = link_target(next)) {
                if (target->starts_with('/')) at = "/";
                push_parts(todo, *target);
                continue;
            }
        }
        at = std::move(next);
    }
    return std::nullopt;
}

bool OwnFiles::twin_in_folders(const struct stat& st) const {
    std::size_t seen = 0;
    for (const auto& [folder, dev] : folders_) {
        // A second name lives on the same file system as the first.
        if (dev != st.st_dev) continue;
        std::vector<std::pair<fs::path, std::size_t>> todo{{folder, 0}};
        while (!todo.empty()) {
            auto [dir, depth] = std::move(todo.back());
            todo.pop_back();
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            DIR* listing = ::fdopendir(fd);
            if (!listing) {
                ::close(fd);
                continue;
            }
            bool found = false, too_many = false;
            while (const dirent* e = ::readdir(listing)) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                if (++seen > kMostEntries) {
                    too_many = true;
                    break;
                }
                const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
                if (e->d_ino != st.st_ino && !maybe_dir) continue;
                struct stat entry {};
                if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) {
                    found = true;
                    break;
                }
                if (S_ISDIR(entry.st_mode) && entry.st_dev == st.st_dev) {
                    if (depth + 1 > kMostDepth) {
                        too_many = true;
                        break;
                    }
                    todo.emplace_back(dir / name, depth + 1);
                }
            }
            ::closedir(listing);
            // Past the bound the file cannot be cleared: it is taken for one of them.
            if (found || too_many) return true;
        }
    }
    return false;
}

std::optional<Refusal> OwnFiles::judge(int fd, struct stat& st, bool single_link) const {
    // The path first, then the file's state: a file removed before its path was read has no
    // links left (its path reads "… (deleted)") and is refused as gone.
    std::error_code ec;
    const fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    if (::fstat(fd, &st) != 0) return Refusal::gone;
    if (!S_ISREG(st.st_mode)) return Refusal::not_file;
    if (st.st_nlink == 0 || ec) return Refusal::gone;
    struct statfs where {};
    if (::fstatfs(fd, &where) != 0 || where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC)
        return Refusal::system;
    for (const auto& id : files_)
        if (id.dev == st.st_dev && id.ino == st.st_ino) return Refusal::own;
    for (const auto& place : places_)
        if (within(opened, place)) return Refusal::own;
    if (st.st_nlink > 1) {
        if (single_link) return Refusal::linked;
        if (twin_in_folders(st)) return Refusal::own;
    }
    return std::nullopt;
}

Result<posix::UniqueFd> open_upload(const fs::path& folder, const fs::path& relative, int flags, const OwnFiles& own) {
    auto fd = posix::open_beneath(folder, relative, flags);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st {};
    if (auto refused = own.judge(fd->get(), st, true))
        return fail(Error(fmt::format("{} ({})", word(*refused), (folder / relative).string())));
    return fd;
}

}  // namespace orvane::own_files
