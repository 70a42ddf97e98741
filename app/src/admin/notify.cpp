#include "admin/notify.hpp"

namespace orvane::admin::notify {

broadcast::Broadcast<boost::json::value>& outbox() {
    // Never destroyed: a publisher or the sender may still use it while the process ends.
    static auto* box = new broadcast::Broadcast<boost::json::value>(kOutboxRoom);
    return *box;
}

}  // namespace orvane::admin::notify
