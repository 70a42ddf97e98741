#include "former.hpp"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "base/utf8.hpp"
#include "data_dir.hpp"

namespace orvane::former {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNewName = ".orvane";
constexpr const char* kFormerName = ".tovik";

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    const std::string& s = p.native();
    if (!s.empty() && s.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view part(s.data() + i, j - i);
        if (!part.empty() && part != ".") out.emplace_back(part);
        i = j + 1;
    }
    // A lone "." stays a "." so that relative paths compare as themselves.
    if (out.empty() && !s.empty() && s.front() != '/') out.emplace_back(".");
    return out;
}

bool exists_nofollow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string lossy(const fs::path& p) { return utf8::lossy(p.native()); }

}  // namespace

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path(".");
}

std::optional<std::string> var(std::string_view name) {
    for (std::string_view prefix : {"ORVANE_", "TOVIK_"}) {
        std::string key(prefix);
        key += name;
        const char* v = std::getenv(key.c_str());
        if (v && *v && utf8::valid(v)) return std::string(v);
    }
    return std::nullopt;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool links_to(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(a, ec))) return false;
    fs::path target = fs::read_symlink(a, ec);
    if (ec) return false;
    return same_components(target, b);
}

fs::path data_dir(const fs::path& home, const std::optional<fs::path>& requested) {
    fs::path now = home / kNewName;
    fs::path former = home / kFormerName;
    if (!requested || same_components(*requested, now) || same_components(*requested, former))
        return move_data(former, now);
    return *requested;
}

fs::path move_data(const fs::path& former, const fs::path& now) {
    struct stat st{};
    if (::lstat(former.c_str(), &st) != 0) return now;
    if (links_to(former, now)) return now;

    if (::lstat(now.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return now;
        DIR* d = ::opendir(now.c_str());
        if (!d) return now;
        bool empty = true;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                empty = false;
                break;
            }
        }
        ::closedir(d);
        if (!empty) return now;
    }

    // A station running on the former directory keeps it. Its lock stays held by us until the
    // rename and the link are done, so that no station can start on the old path in between.
    posix::UniqueFd lock;
    if (auto fd = posix::open(data_dir::Layout{former}.run().lock(), O_WRONLY)) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            log::warn("a station runs the old data directory; not moving it now", {{"dir", lossy(former)}});
            return former;
        }
        lock = std::move(*fd);
    }

    if (::lstat(now.c_str(), &st) == 0) ::rmdir(now.c_str());

    if (::rename(former.c_str(), now.c_str()) != 0) {
        auto e = Error::os(errno, "rename");
        log::warn("the data directory could not be moved; staying where it is",
                  {{"error", e.full()}, {"from", lossy(former)}, {"to", lossy(now)}});
        return former;
    }
    std::error_code ec;
    fs::create_symlink(now, former, ec);
    if (ec) {
        log::warn("data directory moved, but no link left at the old place",
                  {{"error", ec.message()}, {"from", lossy(former)}, {"to", lossy(now)}});
        return now;
    }
    log::info("data directory moved (a link stays at the old place)", {{"from", lossy(former)}, {"to", lossy(now)}});
    return now;
}

std::optional<fs::path> former_path(const fs::path& home, const fs::path& path) {
    auto base = components(home / kNewName);
    auto parts = components(path);
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
    fs::path out = home / kFormerName;
    for (std::size_t i = base.size(); i < parts.size(); ++i) out /= parts[i];
    return out;
}

void link_claude_projects(const fs::path& data, const fs::path& former) {
    if (!links_to(former, data) && !links_to(data, former)) return;
    std::string old_name = claude_project_name(former.native());
    std::string new_name = claude_project_name(data.native());

    const data_dir::Layout layout{data};
    std::vector<fs::path> roots{layout.transcripts("claude")};
    if (DIR* d = ::opendir(layout.homes().c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            fs::path projects = layout.homes() / e->d_name / "projects";
            struct stat st{};
            if (::lstat(projects.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(projects);
        }
        ::closedir(d);
    }

    for (const auto& root : roots) {
        DIR* d = ::opendir(root.c_str());
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& raw : names) {
            std::string name = utf8::lossy(raw);
            if (name.compare(0, old_name.size(), old_name) != 0) continue;
            if (name.size() != old_name.size() && name[old_name.size()] != '-') continue;
            fs::path link = root / (new_name + name.substr(old_name.size()));
            if (exists_nofollow(link)) continue;
            std::error_code ec;
            fs::create_symlink(raw, link, ec);
            if (ec)
                log::warn("a transcript directory could not be linked under the new data directory's name",
                          {{"error", ec.message()}, {"project", name}});
        }
    }
}

std::string claude_project_name(std::string_view path) {
    std::string text = utf8::lossy(path);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            out += alnum ? static_cast<char>(c) : '-';
            ++i;
        } else {
            out += '-';
            i += utf8::sequence_length(c);
        }
    }
    return out;
}

}  // namespace orvane::former
