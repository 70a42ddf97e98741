#include "removal.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud.hpp"
#include "identity.hpp"

namespace orvane::station {

namespace {

constexpr std::chrono::seconds kDefaultRetry{600};

}  // namespace

std::chrono::seconds removed_retry_period(std::optional<std::string_view> setting) {
    if (!setting) return kDefaultRetry;
    std::string_view text = text::trim(*setting);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultRetry;
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc{} || end != text.data() + text.size()) return kDefaultRetry;
    // Past what a steady clock can add without overflow, a wait is as good as for ever.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongest)));
}

std::chrono::seconds removed_retry_period() {
    const char* value = std::getenv("ORVANE_REMOVED_RETRY_SECS");
    if (!value) return removed_retry_period(std::nullopt);
    return removed_retry_period(std::string_view(value));
}

std::string removed_presence_error(std::chrono::seconds period) {
    const std::string when = period == kDefaultRetry ? "every 10 minutes" : "every " + std::to_string(period.count()) + " s";
    return "removed from its workspace; the cloud is asked again " + when;
}

void SharedCloud::mark_removed(std::uint16_t code) {
    if (state_->removed_at) return;
    log::warn("this station was removed from its workspace; it stops its work and refuses connections",
              {{"code", std::to_string(code)}, {"workspace", state_->workspace_name}});
    auto& state = edit();
    state.removed_at = now_secs();
    state.removed_code = code;
    auto written = write_cloud_json(data_dir_, state);
    if (!written) log::warn("the removal not written to cloud.json", {{"error", written.error().full()}});
    else unwritten_ = false;
}

void SharedCloud::take_back() {
    if (!state_->removed_at) return;
    log::info("orvane cloud takes this station again; back to work", {{"workspace", state_->workspace_name}});
    auto& state = edit();
    state.removed_at.reset();
    state.removed_code.reset();
    auto written = write_cloud_json(data_dir_, state);
    if (!written) log::warn("cloud.json not written", {{"error", written.error().full()}});
    else unwritten_ = false;
}

}  // namespace orvane::station
