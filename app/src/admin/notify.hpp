#pragma once
// Notices for the cloud: ended turns and new messages of the built-in chat become notices for the
// members concerned, on the process-wide outbox that the cloud link sends from.
//
// Invariants:
// 1. The outbox is made on first use, starts with no receiver, and is never closed; a notice sent
//    while nobody listens is dropped (and not even built).
// 2. The notices task subscribes to the store's changes before it starts, runs in the admin API's
//    task group on the event loop, holds the admin API's components only while it handles one
//    change, and is the only user of the handled-turns table (which therefore takes no lock). A
//    session's statistics are read on the blocking pool; the task waits for them before the next
//    change.
// 3. A turn end is looked at once per session and process run (the table keeps its end time,
//    marked even when no notice follows); turn ends and entries dated before the notifier started
//    give no notice.
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/broadcast.hpp"
#include "base/error.hpp"
#include "store/records.hpp"

namespace orvane::store {
struct Change;
}

namespace orvane {
class TaskGroup;
}
namespace orvane::admin {
struct AdminWiring;
}
namespace orvane::admin::views {
class Sources;
}

namespace orvane::admin::notify {

// One notice: {"to", "kind", "session", "thread", "title", "by", "text", "at"}.
using Notice = boost::json::value;

inline constexpr std::size_t kOutboxCapacity = 256;
// The longest notice text, in characters.
inline constexpr std::size_t kTextLimit = 400;

// The process-wide outbox, made on the first call.
broadcast::Broadcast<Notice>& outbox();

class Notifier {
public:
    Notifier(std::weak_ptr<const AdminWiring> wiring, std::int64_t started_at)
        : wiring_(std::move(wiring)), started_at_(started_at) {}

    // Subscribes to the store's changes and starts the notices task in `tasks`; the task holds the
    // components only while it handles a change.
    static void start(TaskGroup& tasks, std::weak_ptr<const AdminWiring> wiring);

    // The notices one change gives; an error when a store read failed.
    Status on_change(const store::Change& change);

    // A session's change, its statistics read already (the notices task reads them on the pool).
    Status on_session_stats(const AdminWiring& wiring, const std::string& key,
                            const std::vector<store::SessionStats>& stats);

    const std::weak_ptr<const AdminWiring>& wiring() const { return wiring_; }

private:
    Status on_session(const AdminWiring& wiring, const std::string& key);
    Status on_thread(const AdminWiring& wiring, std::int64_t thread, const std::vector<store::EntryRow>& entries);

    std::weak_ptr<const AdminWiring> wiring_;
    std::int64_t started_at_;
    // Loop only (invariant 2): session key to the end time of its last turn end handled.
    std::map<std::string, std::int64_t, std::less<>> handled_;
};

// Sends one notice about the thread to its members (the author left out), when it has any and
// somebody listens on the outbox.
void publish(const AdminWiring& wiring, const views::Sources& sources, std::int64_t thread, std::string_view session,
             std::string_view kind, std::string_view by, std::string_view text,
             const std::optional<std::string>& author);

}  // namespace orvane::admin::notify
