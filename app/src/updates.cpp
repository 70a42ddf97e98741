#include "updates.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "settings.hpp"

namespace orvane::updates {

namespace fs = std::filesystem;

std::optional<Channel> channel_from(std::string_view text) {
    auto t = text::trim(text);
    if (t == "stable") return Channel::stable;
    if (t == "beta") return Channel::beta;
    return std::nullopt;
}

std::string_view channel_name(Channel c) { return c == Channel::beta ? "beta" : "stable"; }

std::optional<Channel> release_channel(const fs::path& app) {
    auto text = files::read_file(app / "CHANNEL");
    if (!text) return std::nullopt;
    return channel_from(*text);
}

Channel channel_of(const std::optional<std::string>& update_channel, const fs::path& app) {
    if (update_channel)
        if (auto c = channel_from(*update_channel)) return *c;
    if (auto c = release_channel(app)) return *c;
    return Channel::stable;
}

Channel channel_of(const config::RawConfig& raw, const fs::path& app) { return channel_of(raw.update_channel, app); }

void set_channel(config::RawConfig& raw, Channel channel) { raw.update_channel = std::string(channel_name(channel)); }

void set_auto(config::RawConfig& raw, bool on) { raw.auto_update = on; }

Status set_channel_in(const fs::path& config_path, const fs::path& data_dir, Channel channel) {
    auto holder = settings::Settings::open(config_path, data_dir);
    if (!holder) return fail(std::move(holder.error()));
    auto saved = (*holder)->edit([channel](config::RawConfig& raw) -> Status {
        set_channel(raw, channel);
        return {};
    });
    if (!saved) return fail(std::move(saved.error()));
    return {};
}

Updates::Updates(fs::path app, fs::path data_dir, std::shared_ptr<settings::Settings> settings)
    : app_(std::move(app)), data_dir_(std::move(data_dir)), settings_(std::move(settings)) {}

Channel Updates::channel() const { return channel_of(settings_->raw(), app_); }

Status Updates::keep_channel(Channel wanted) {
    if (wanted == channel()) return {};
    auto saved = settings_->edit([wanted](config::RawConfig& raw) -> Status {
        set_channel(raw, wanted);
        return {};
    });
    if (!saved) return fail(std::move(saved.error()));
    log::info("the station's update channel set", {{"channel", channel_name(wanted)}});
    return {};
}

bool Updates::auto_update() const { return settings_->raw().auto_update.value_or(false); }

std::optional<std::string> station_version(const fs::path& dir) {
    auto text = files::read_file(dir / "BUILD");
    if (!text) return std::nullopt;
    auto digits = text::trim(*text);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return "0.1." + std::string(digits);
}

fs::path app_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return path;
    fs::path grand = parent.parent_path();
    if (grand.empty() || grand == parent) return path;
    return grand;
}

boost::json::object SoftwareVersion::serialize() const {
    boost::json::object o;
    auto put = [&o](std::string_view key, const auto& value) {
        if (value) o.emplace(key, *value);
    };
    o.emplace("id", id);
    o.emplace("name", name);
    o.emplace("installed", installed);
    put("version", version);
    put("latest", latest);
    o.emplace("newer", newer);
    o.emplace("downgrade", downgrade);
    if (channel) o.emplace("channel", channel_name(*channel));
    put("auto", auto_update);
    o.emplace("updatable", updatable);
    put("note", note);
    o.emplace("state", state);
    put("progress", progress);
    // Clamped: whatever fills it, the page shows a share of 0 to 100.
    if (percent) o.emplace("percent", std::clamp<std::int64_t>(*percent, 0, 100));
    put("done", done);
    put("message", message);
    put("checkedAt", checked_at);
    return o;
}

}  // namespace orvane::updates
