#pragma once
// The retired disk-footprint page of the admin API: a fixed, empty report.
#include <boost/json/fwd.hpp>

namespace orvane::admin::footprint {

// {"checkedAt":null,"tookMs":null,"scanning":false,"manage":false,"disk":{…},"parts":[],
// "elsewhere":[],"chats":[],"unseen":{…},"memory":{…},"processes":[]} with every number 0.
boost::json::value retired();

// What every footprint action answers: 410 "占用统计已移除".
inline constexpr const char* kRemoved = "占用统计已移除";

}  // namespace orvane::admin::footprint
