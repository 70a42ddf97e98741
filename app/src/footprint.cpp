#include "footprint.hpp"

#include <sys/stat.h>

#include <array>
#include <set>
#include <string_view>

#include "base/utf8.hpp"
#include "data_dir.hpp"

namespace orvane::footprint {

namespace fs = std::filesystem;

namespace {

bool holds(const fs::path& dir, std::string_view name) {
    struct stat st {};
    return ::stat((dir / name).c_str(), &st) == 0;
}

bool holds_any(const fs::path& dir, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (holds(dir, name)) return true;
    return false;
}

class Walk {
public:
    // The allocated bytes of the tree at `path`; rebuildable directories below it are appended
    // to `found` when one is given.
    std::uint64_t measure(const fs::path& path, Measurement* found) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return 0;
        std::uint64_t size = static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (st.st_nlink >= 2 && !seen_.emplace(st.st_dev, st.st_ino).second) size = 0;
        if (!S_ISDIR(st.st_mode)) return size;
        std::error_code ec;
        fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
        if (ec) return size;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& entry = *it;
            std::error_code type_ec;
            const bool dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec) && !type_ec;
            if (found && dir && rebuildable(entry.path())) {
                auto bytes = measure(entry.path(), nullptr);
                found->rebuildable.emplace_back(entry.path(), bytes);
                size += bytes;
            } else {
                size += measure(entry.path(), found);
            }
        }
        return size;
    }

private:
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

bool rebuildable(const fs::path& path) {
    const auto name = path.filename().native();
    if (name.empty() || !utf8::valid(name)) return false;
    if (name == "node_modules" || name == "__pycache__" || name == ".next" || name == ".turbo") return true;
    const auto parent = path.parent_path();
    if (name == "target") return holds(parent, "Cargo.toml");
    if (name == "build") return holds_any(parent, {"build.gradle", "build.gradle.kts"});
    if (name == ".gradle")
        return holds_any(parent, {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts"});
    return false;
}

Measurement measure_room(const fs::path& path) {
    Measurement m;
    Walk walk;
    m.total = walk.measure(path, &m);
    return m;
}

std::optional<fs::path> room_of(const fs::path& root, const fs::path& workspace) {
    if (workspace.filename() != "workspace") return std::nullopt;
    const auto sessions = data_dir::Layout{root}.sessions();
    auto w = workspace.begin();
    for (const auto& part : sessions) {
        if (part.empty()) continue;  // a trailing separator
        if (w == workspace.end() || *w != part) return std::nullopt;
        ++w;
    }
    // At least one component below "sessions" besides the final "workspace".
    if (std::distance(w, workspace.end()) < 2) return std::nullopt;
    return workspace.parent_path();
}

}  // namespace orvane::footprint
