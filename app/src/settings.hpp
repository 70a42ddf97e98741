#pragma once
// The one owner of config.json in a process: holds the raw configuration, publishes the checked
// one, and makes every change (copy, change, check, write, publish) one at a time.
//
// Invariants:
// 1. The paths are constant after construction; the published configuration is a watch, which
//    any thread may read (the usage pass and the views read it on the blocking pool).
// 2. The raw configuration is read and changed under `mutex_`, from the loop (the admin saves,
//    the updates service, remote tasks) and from the blocking pool (the Slack configuration
//    tokens' save), so the lock stays. A change publishes before the lock is let go, so that
//    publications follow the order of the writes.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "config.hpp"

namespace orvane::settings {

// A change to the raw configuration: modifies the copy in place or refuses with an error. It runs
// while the holder's lock is held and must not wait for anything.
using Change = std::function<Status(config::RawConfig&)>;

class Settings {
public:
    // Reads the file (a missing file is the empty record) and checks it; writes nothing.
    static Result<std::shared_ptr<Settings>> open(std::filesystem::path path, std::filesystem::path data_dir);

    // A deep copy of the raw configuration, unknown keys included.
    config::RawConfig raw() const;
    // What `pick` takes from the raw configuration, read under the lock: for a few fields, without
    // a copy of the rest. `pick` must not wait for anything or call back into the settings.
    template <class Pick>
    auto read(Pick&& pick) const {
        std::lock_guard lock(mutex_);
        return std::forward<Pick>(pick)(static_cast<const config::RawConfig&>(raw_));
    }
    // The configuration last published: a new reference to the shared snapshot, never a copy.
    std::shared_ptr<const config::Config> config() const { return published_.borrow(); }
    // A receiver woken by the next publication (not by the current value).
    watch::Receiver<config::Config> subscribe() const { return published_.subscribe(); }

    // Applies the change to a copy, checks it, writes the file and publishes the result, in the
    // order of the writes. A refusal or failure at any step changes nothing and tells nobody.
    Result<std::shared_ptr<const config::Config>> edit(const Change& change);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    Settings(std::filesystem::path path, std::filesystem::path data_dir, config::RawConfig raw,
             std::shared_ptr<const config::Config> first);

    // Constant after construction.
    const std::filesystem::path path_;
    const std::filesystem::path data_dir_;
    // Any thread (invariant 1).
    watch::Sender<config::Config> published_;
    // The loop and the blocking pool (invariant 2), guarded by mutex_.
    mutable std::mutex mutex_;
    config::RawConfig raw_;
};

// Writes config.json: owner-only, through a unique temporary file that is synced and renamed over
// the target, then the directory synced. Missing parent directories are made (owner-only).
Status write(const std::filesystem::path& path, const config::RawConfig& raw);

}  // namespace orvane::settings
