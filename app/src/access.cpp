#include "access.hpp"

#include <boost/json/object.hpp>

namespace orvane::access {

boost::json::object to_json(const Viewer& viewer) {
    return boost::json::object{{"via", "mesh"},           {"sub", viewer.sub},   {"email", viewer.email},
                               {"name", viewer.name},     {"role", viewer.role}, {"workspace", viewer.workspace},
                               {"device", viewer.device}};
}

std::string name_of(const MemberNames& names, std::string_view key) {
    std::lock_guard lock(names.mutex);
    if (auto it = names.names.find(std::string(key)); it != names.names.end()) return it->second;
    if (key == "local") return "管理员";
    return std::string(key);
}

}  // namespace orvane::access
