#pragma once
// What writes cut off by a crash, a kill or a stop leave in the data directory: the temporary
// files of whole-file writes (`files::write_atomic` and its kind). A write now keeps its file
// nameless until the moment of its rename, but a kill in that moment, a file system without
// nameless files, or an older station can still leave a named one, and some hold every token of
// the file they were to replace. The station removes them when it starts.
#include <cstddef>
#include <filesystem>
#include <vector>

namespace orvane::leftovers {

// The directories the station writes whole files into, known from the data directory and the
// configuration file's path: config.json's own, the data directory, run/ (and its no-browser
// openers), mesh/, the archive's folders, the jobs' helper folder, the remote tasks' records,
// each profile home under homes/, the skills of the agents' home in its default place and the
// thumbnails. Directories that do not
// exist are listed too. Blocking (it lists homes/, remote/incoming/ and the skills).
std::vector<std::filesystem::path> written_dirs(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& config);

// Removes, from each of those directories, the temporary files of writers that no longer run, and
// the thumbnail writer's of an older station. To be called when the station starts, holding the
// data directory and before it writes anything itself: the process's own id is then an earlier
// program's that this one replaced by exec. Answers how many files were removed. Blocking: a
// directory listing each.
std::size_t sweep(const std::filesystem::path& data_dir, const std::filesystem::path& config);

}  // namespace orvane::leftovers
