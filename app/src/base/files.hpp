#pragma once
// Reading whole files and writing them safely.
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane::files {

// Whether each path names something, links followed, as `stat` would say. Paths that share a
// directory are answered from one listing of it: a `stat` each is a system call each, and on a
// virtual machine hundreds of them cost a millisecond. Blocking.
std::vector<bool> exist(std::span<const std::filesystem::path> paths);

// The station's own files that are read whole are small; a file linked to a device or grown
// by mistake must not fill the memory.
inline constexpr std::size_t kSmallFileLimit = std::size_t(16) << 20;

// The whole file as bytes; the error names the path and keeps errno. A file of more than
// `limit` bytes is refused ("reading {path}: the file is larger than 16 MiB").
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = kSmallFileLimit);
// At most the first `count` bytes of the file.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t count);
// At most the last `count` bytes of a regular file (a growing log: what it held when asked),
// opened without waiting.
Result<std::string> read_file_tail(const std::filesystem::path& path, std::size_t count);
// A file that another program keeps (a login, a tool's configuration), read as `read_file` does;
// it is opened without waiting and must be a regular file, so that a pipe or a device put at the
// path can neither hold the reader nor feed it ("reading {path}: not a regular file").
Result<std::string> read_outside_file(const std::filesystem::path& path, std::size_t limit = kSmallFileLimit);

struct AtomicWrite {
    mode_t mode = 0600;
    // The temporary name's extension: the target's extension is replaced by it, and a
    // unique suffix (process id and a counter) follows, so concurrent writers never share one.
    std::string_view temp_extension = "tmp";
};

// Writes a complete new file under a unique temporary name (created exclusively), syncs it,
// renames it over the target and syncs the directory: a reader or a crash sees the old file
// or the new one, never a part. A failed write removes its temporary file.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how = {});

// Copies a file that another program keeps to `target` as `write_atomic` writes one, without
// holding it whole: through a bounded buffer into a unique temporary beside the target, synced,
// renamed over the target. The source is opened without waiting and without following a final
// link, and must be a regular file ("copying {path}: not a regular file") of at most `limit`
// bytes, also while it is read ("copying {path}: the file is larger than 256 MiB"). A failed
// copy removes its temporary and leaves the target alone.
Status copy_outside_file(const std::filesystem::path& from, const std::filesystem::path& target, std::size_t limit,
                         const AtomicWrite& how = {});

// An owner-only file (0600), written atomically.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// An owner-only file written whole only when nothing is at the path yet: of writers racing for
// it the first one wins and the others leave it alone. False when a file was already there.
Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file and writes the bytes in place (small state files).
Status write_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Creates a directory and any missing parents with the given mode (before the umask);
// existing directories are left as they are.
Status create_dirs(const std::filesystem::path& dir, mode_t mode);

// Whether `path` lies strictly below `dir`, component by component, after resolving both (the
// parts that exist); false when either cannot be resolved.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& dir);

// The temporary path a write of `target` uses (exposed for tests).
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view extension);

}  // namespace orvane::files
