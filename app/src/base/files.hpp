#pragma once
// Reading whole files and writing them safely.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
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
    // It ends in "tmp", "part" or "json", the forms `sweep_temporaries` knows.
    std::string_view temp_extension = "tmp";
    // Off only for files that can be made again (a cache): the bytes and the directory are then
    // not synced, and a power loss may leave the target empty.
    bool sync = true;
};

// Writes a complete new file, syncs it, renames it over the target and syncs the directory: a
// reader or a crash sees the old file or the new one, never a part. The new file has no name
// while it is written (O_TMPFILE in the target's directory), so that a process killed before the
// rename leaves nothing behind; it is linked to a unique temporary name only to be renamed. Where
// the file system has no nameless files, it is written under that name (created exclusively)
// from the start. A failed write removes its temporary file.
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

// The most entries of one directory that a listing here looks at: `exist` looks the paths of a
// larger one up one by one, `sweep` stops there.
inline constexpr std::size_t kMostListed = 100'000;

// Removes the regular files directly in `dir` whose names `stale` accepts; links and folders are
// left alone, and a missing directory is nothing to do. At most `kMostListed` entries are looked
// at. Answers how many were removed. Blocking.
std::size_t sweep(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& stale);

// Whether a name is one a write above gives its temporary file ("config.json.tmp-<pid>-<n>",
// "cloud.tmp-<pid>-<n>", ".credentials.json-<pid>-<n>", "x.jsonl.part-<pid>-<n>"), and the
// writer's process id.
std::optional<pid_t> temporary_writer(std::string_view name);
// Removes the temporary files that writers which died before their rename left in `dir`: those
// of a process that no longer runs, and, with `own_are_former`, this process's own (a process
// that has just become a new program by exec still has the old program's id, and has written
// nothing yet itself). A live writer's file stays. Blocking.
std::size_t sweep_temporaries(const std::filesystem::path& dir, bool own_are_former = false);

}  // namespace orvane::files
