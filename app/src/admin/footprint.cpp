#include "admin/footprint.hpp"

#include <boost/json/value.hpp>

namespace orvane::admin::footprint {

boost::json::value retired() {
    namespace bj = boost::json;
    return bj::object{
        {"checkedAt", nullptr},
        {"tookMs", nullptr},
        {"scanning", false},
        {"manage", false},
        {"disk", bj::object{{"totalBytes", 0}, {"freeBytes", 0}}},
        {"parts", bj::array{}},
        {"elsewhere", bj::array{}},
        {"chats", bj::array{}},
        {"unseen", bj::object{{"count", 0}, {"bytes", 0}}},
        {"memory", bj::object{{"totalBytes", 0}, {"usedBytes", 0}, {"stationBytes", 0}}},
        {"processes", bj::array{}},
    };
}

}  // namespace orvane::admin::footprint
