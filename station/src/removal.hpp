#pragma once
// Removal from the workspace: how long a removed station waits before it asks the cloud again,
// and how that wait is described. Marking and ending a removal are the shared cloud state's own
// (`SharedCloud::mark_removed`, `SharedCloud::take_back`, defined in removal.cpp).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::station {

// The retry period of a setting's text: trimmed, one optional "+", decimal seconds; anything else
// (none, empty, a sign, letters, an overflow) is 600 s. 0 means no wait.
std::chrono::seconds removed_retry_period(std::optional<std::string_view> setting);
// The period from ORVANE_REMOVED_RETRY_SECS, read afresh at each call.
std::chrono::seconds removed_retry_period();

// "removed from its workspace; the cloud is asked again every 10 minutes" at exactly 600 s, else
// "… every {n} s".
std::string removed_presence_error(std::chrono::seconds period);

}  // namespace orvane::station
