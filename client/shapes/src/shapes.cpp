#include "shapes.hpp"

#include <boost/json/value.hpp>

namespace orvane {

std::string unknown_variant(std::string_view got, std::span<const std::string_view> all) {
    std::string out = "unknown variant `";
    out += got;
    out += "`, expected ";
    if (all.size() == 1) {
        out += '`';
        out += all[0];
        out += '`';
        return out;
    }
    out += "one of ";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += all[i];
        out += '`';
    }
    return out;
}

std::optional<std::size_t> name_index(const boost::json::value& v, std::span<const std::string_view> all) {
    std::string_view text;
    if (const auto* s = v.if_string()) {
        text = *s;
    } else if (const auto* o = v.if_object()) {
        if (o->size() != 1 || !o->begin()->value().is_null()) return std::nullopt;
        text = o->begin()->key();
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == text) return i;
    return std::nullopt;
}

boost::json::value to_value(std::string_view name) { return boost::json::string(name); }

}  // namespace orvane
