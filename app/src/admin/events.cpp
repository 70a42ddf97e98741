#include "admin/events.hpp"

namespace orvane::admin::events {

std::shared_ptr<Events> Events::create(boost::asio::any_io_executor executor, std::weak_ptr<AdminApi> admin) {
    return std::shared_ptr<Events>(new Events(executor, std::move(admin)));
}

void Events::rows_changed(std::optional<std::string_view> viewer) {
    {
        std::lock_guard lock(pending.mutex);
        if (!viewer) pending.value.all_rows = true;
        else if (!pending.value.rows.contains(*viewer)) pending.value.rows.emplace(*viewer);
    }
    wake.wake();
}

void Events::overview_changed() {
    {
        std::lock_guard lock(pending.mutex);
        pending.value.overview = true;
    }
    wake.wake();
}

Pending Events::take_pending() {
    std::lock_guard lock(pending.mutex);
    return std::exchange(pending.value, Pending{});
}

}  // namespace orvane::admin::events
