#include "settings.hpp"

#include "base/files.hpp"

namespace orvane::settings {

namespace fs = std::filesystem;

Settings::Settings(fs::path path, fs::path data_dir, config::RawConfig raw, std::shared_ptr<const config::Config> first)
    : path_(std::move(path)), data_dir_(std::move(data_dir)), published_(std::move(first)), raw_(std::move(raw)) {}

Result<std::shared_ptr<Settings>> Settings::open(fs::path path, fs::path data_dir) {
    auto raw = config::read_raw(path);
    if (!raw) return fail(std::move(raw.error()));
    auto parsed = config::parse_config(*raw, data_dir);
    if (!parsed) return fail(std::move(parsed.error()));
    auto first = std::make_shared<const config::Config>(std::move(*parsed));
    return std::shared_ptr<Settings>(new Settings(std::move(path), std::move(data_dir), std::move(*raw), std::move(first)));
}

config::RawConfig Settings::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

Result<std::shared_ptr<const config::Config>> Settings::edit(const Change& change) {
    std::lock_guard lock(mutex_);
    config::RawConfig copy = raw_;
    if (auto s = change(copy); !s) return fail(std::move(s.error()));
    auto parsed = config::parse_config(copy, data_dir_);
    if (!parsed) return fail(std::move(parsed.error()));
    if (auto s = write(path_, copy); !s) return fail(std::move(s.error()));
    raw_ = std::move(copy);
    auto published = std::make_shared<const config::Config>(std::move(*parsed));
    // Published before the lock is let go, so that publications follow the order of the writes.
    published_.send(published);
    return published;
}

Status write(const fs::path& path, const config::RawConfig& raw) {
    // The file holds tokens and keys: its directory, when made here, is the owner's alone.
    if (auto s = files::create_dirs(path.parent_path(), 0700); !s) return s;
    std::string text = config::render(raw);
    return files::write_atomic(path, text, files::AtomicWrite{.mode = 0600, .temp_extension = "json.tmp"});
}

}  // namespace orvane::settings
