// Deliveries (which session is to hear which message, and whether it has) and read marks.
#include "store/inner.hpp"

namespace orvane::store {

Result<std::vector<std::string>> Store::deliver(std::int64_t thread, std::int64_t n,
                                                const std::vector<std::string>& sessions) {
    return locked([&](Inner& in, Notices& out) -> Result<std::vector<std::string>> {
        // No transaction: rows queued before a failure stay queued, and their notices go out.
        std::vector<std::string> queued;
        for (const auto& session : sessions) {
            if (TRY(in.db.run("INSERT OR IGNORE INTO deliveries (thread, n, session) VALUES (?, ?, ?)", thread, n,
                              session)) == 0)
                continue;
            queued.push_back(session);
            out.emplace_back(Change::Session{session});
        }
        return queued;
    });
}

}  // namespace orvane::store
