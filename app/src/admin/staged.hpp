#pragma once
// The room of staged uploads. A staged file waits in <data>/uploads for the message that takes
// it, or a day: what one member has staged, and everyone together, is bounded (413 and 507), and
// no upload takes the data disk below its floor (507).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "jobs/output.hpp"

namespace orvane::admin {

inline constexpr std::string_view kMemberStagedFull = "你上传了还没发出的文件太多了，最多 1 GB";
inline constexpr std::string_view kStagedFull = "这台 station 上等着发出的文件太多了，请稍后再传";
inline constexpr std::string_view kDiskFull = "这台 station 的磁盘空间不够了，先不收上传的文件";

struct StagedLimits {
    // A member's staged bytes: some twenty of the largest uploads waiting at once.
    std::uint64_t member = std::uint64_t(1) << 30;
    // Everyone's together.
    std::uint64_t total = std::uint64_t(4) << 30;
    // The room of the disk that holds a folder: an upload leaves at least the data disk's floor
    // free (`jobs::space_floor`, as a job's output does), since the store, the logs and the
    // sessions' transcripts need the room more than a file waiting to be sent. No floor applies
    // when the disk's size cannot be told.
    jobs::SpaceFn space = jobs::disk_space;
};

// Who staged which file, and the room taken by uploads being written.
// 1. Used by the uploads' work on the blocking pool: every member is guarded by `mutex_`.
// 2. A name is recorded from the taking of its room until its file is found gone from the folder
//    (a message took it, or it was a day old). Files staged before this process started are
//    nobody's: they count in the total and against the disk only.
// 3. While its file is being written, a name counts with the whole size it took.
class StagedBook {
public:
    explicit StagedBook(StagedLimits limits = {});

    // Room for a file of `bytes`, staged by `member` under `name` in the folder `dir`, as the
    // folder is now: 413 past the member's bytes, 507 past the total or below the disk's floor.
    // Every file counts in whole blocks of 4 KiB, at least one. Blocking: it lists the folder.
    Status take(const std::filesystem::path& dir, std::string_view member, const std::string& name,
                std::uint64_t bytes);
    // The upload's end: its file written (`kept`), or not (its room is given back).
    void end(const std::string& name, bool kept);

private:
    struct Entry {
        std::string member;
        std::uint64_t size = 0;
        bool writing = true;
    };
    const StagedLimits limits_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orvane::admin
