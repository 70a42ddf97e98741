#include "access.hpp"

#include <boost/json/object.hpp>

namespace orvane::access {

boost::json::object to_json(const Viewer& viewer) {
    return boost::json::object{{"via", "mesh"},           {"sub", viewer.sub},   {"email", viewer.email},
                               {"name", viewer.name},     {"role", viewer.role}, {"workspace", viewer.workspace},
                               {"device", viewer.device}};
}

}  // namespace orvane::access
