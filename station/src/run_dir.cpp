#include "run_dir.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "data_dir.hpp"
#include "version.hpp"

namespace orvane::station {

namespace fs = std::filesystem;

Result<posix::UniqueFd> lock_data_dir(const fs::path& lock_path) {
    auto fd = posix::open(lock_path, O_WRONLY | O_CREAT, 0666);
    if (!fd) return fd;
    int rc;
    do {
        rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    if (errno != EWOULDBLOCK) return fail_os(errno, "locking " + lock_path.string());
    fs::path data = lock_path.parent_path().parent_path();
    if (lock_path.parent_path().empty() || data.empty()) data = lock_path;
    Error e("另一个 orvane station 正在运行这个数据目录（" + data.string() +
            "）；同一台机器上的一个数据目录只能运行一个 station");
    e.tag(kDataDirLocked);
    return fail(std::move(e));
}

std::optional<posix::UniqueFd> inherited_lock(const fs::path& lock_path) {
    struct stat want {};
    if (::stat(lock_path.c_str(), &want) != 0) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        int fd = -1;
        const auto name = it->path().filename().string();
        auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (err != std::errc() || p != name.data() + name.size() || fd <= 2) continue;
        struct stat got {};
        if (::fstat(fd, &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) continue;
        // Succeeds at once when this descriptor's open file holds the lock; it fails when another
        // process holds it, and then this one is not the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        (void)posix::set_cloexec(fd, true);
        return posix::UniqueFd(fd);
    }
    return std::nullopt;
}

void write_station_json(const fs::path& run_dir, std::int64_t started_at_ms) {
    boost::json::object o;
    o["pid"] = static_cast<std::int64_t>(::getpid());
    o["startedAt"] = started_at_ms;
    o["version"] = version_text();
    o["handoff"] = 1;
    o["drain"] = 1;
    o["channel"] = 1;
    std::string text = json::write(o);
    text += '\n';
    if (auto s = files::write_in_place(data_dir::Run{run_dir}.station_json(), text); !s)
        log::warn("station.json not written", {{"error", s.error().full()}});
}

bool traces_enabled(const fs::path& data_dir) {
    auto text = files::read_file(data_dir::Layout{data_dir}.config_json());
    if (!text) return false;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return false;
    auto* telemetry = v->as_object().if_contains("telemetry");
    if (!telemetry || !telemetry->is_object()) return false;
    auto* traces = telemetry->as_object().if_contains("traces");
    return traces && traces->is_bool() && traces->as_bool();
}

}  // namespace orvane::station
