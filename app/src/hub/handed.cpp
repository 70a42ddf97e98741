#include "hub/handed.hpp"

#include <array>

#include "base/json.hpp"
#include "base/json_read.hpp"

namespace orvane::hub {

namespace bj = boost::json;
namespace jr = json::by_hand;

bj::value HandedHub::to_json() const {
    bj::object o;
    bj::object d;
    for (const auto& [kind, value] : drivers) d[name(kind)] = value;
    o["drivers"] = std::move(d);
    bj::array s;
    for (const auto& session : sessions) s.push_back(session.to_json());
    o["sessions"] = std::move(s);
    return o;
}

Result<HandedHub> HandedHub::read(json::Reader& r) {
    static constexpr std::array<json::Field, 2> keys{{{"drivers", false}, {"sessions", false}}};
    HandedHub out;
    auto read_drivers = [&]() -> Status {
        if (auto s = r.begin_object("a map"); !s) return s;
        for (;;) {
            auto more = r.next_member();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
            auto kind = named<RuntimeKind>(r.key());
            if (!kind) return fail(r.error(unknown_variant(r.key(), names<RuntimeKind>())));
            auto value = r.read_value();
            if (!value) return fail(std::move(value.error()));
            out.drivers[*kind] = std::move(*value);
        }
    };
    // Both fields may be left off the end of the array form: they read as empty.
    auto s = jr::object_or_array(r, "struct HandedHub", keys, 0, [&](std::size_t i) -> Status {
        if (i == 0) return read_drivers();
        return jr::into(r, out.sessions, jr::list_of(session::HandedSession::read));
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<HandedHub> HandedHub::from_text(std::string_view text) { return jr::whole(text, HandedHub::read); }

}  // namespace orvane::hub
