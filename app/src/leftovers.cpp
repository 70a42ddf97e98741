#include "leftovers.hpp"

#include <system_error>

#include "base/files.hpp"
#include "data_dir.hpp"
#include "thumbs.hpp"

namespace orvane::leftovers {

namespace fs = std::filesystem;

namespace {

// The folders directly in `dir` (not through a link), at most `files::kMostListed` looked at.
void add_subdirs(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::size_t seen = 0;
    for (; !ec && it != fs::directory_iterator() && ++seen <= files::kMostListed; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
}

}  // namespace

std::vector<fs::path> written_dirs(const fs::path& data_dir, const fs::path& config) {
    const data_dir::Layout layout{data_dir};
    const auto run = layout.run();
    const auto remote = layout.remote();
    std::vector<fs::path> out{
        config.parent_path().empty() ? fs::path(".") : config.parent_path(),
        data_dir,
        run.dir,
        run.dir / "no-browser",
        layout.mesh(),
        layout.archive() / "threads",
        layout.archive() / "transcripts",
        layout.jobs().bin(),
        remote.outgoing(),
        thumbs::dir(data_dir),
    };
    add_subdirs(remote.incoming(), out);
    add_subdirs(layout.homes(), out);
    add_subdirs(data_dir / "agent" / "skills", out);
    return out;
}

std::size_t sweep(const fs::path& data_dir, const fs::path& config) {
    std::size_t removed = 0;
    for (const auto& dir : written_dirs(data_dir, config)) removed += files::sweep_temporaries(dir, true);
    removed += files::sweep(thumbs::dir(data_dir), thumbs::former_temporary);
    return removed;
}

}  // namespace orvane::leftovers
