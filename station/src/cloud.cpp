#include "cloud.hpp"

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"

namespace orvane::station {

namespace {
std::string text_of(const boost::json::value& doc, std::string_view key) {
    if (!doc.is_object()) return {};
    auto* v = doc.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
}  // namespace

std::optional<MembershipView> membership_view(const std::filesystem::path& data_dir) {
    auto text = read_file(data_dir / "mesh" / "cloud.json");
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    MembershipView view{text_of(*doc, "origin"), text_of(*doc, "workspace"), text_of(*doc, "workspace_name"),
                        text_of(*doc, "station"), std::nullopt};
    if (doc->is_object()) {
        if (auto* r = doc->as_object().if_contains("removed_at")) {
            if (r->is_uint64()) view.removed_at = r->as_uint64();
            else if (r->is_int64() && r->as_int64() >= 0) view.removed_at = static_cast<std::uint64_t>(r->as_int64());
        }
    }
    return view;
}

}  // namespace orvane::station
