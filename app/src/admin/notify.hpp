#pragma once
// The process-wide outbox of notices for the cloud: the application's notifier publishes on it,
// the station's notice sender reads it. Publishing never waits; a receiver that falls more than
// 256 notices behind loses the oldest and is told how many.
#include <boost/json/value.hpp>

#include <cstddef>

#include "base/broadcast.hpp"

namespace orvane::admin::notify {

inline constexpr std::size_t kOutboxRoom = 256;

// Made on first use; lives as long as the process. It starts with no receiver: notices sent
// before anyone subscribed are dropped.
broadcast::Broadcast<boost::json::value>& outbox();

}  // namespace orvane::admin::notify
