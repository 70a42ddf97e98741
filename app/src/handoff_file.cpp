#include "handoff_file.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "data_dir.hpp"

namespace orvane::handoff_file {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace jr = json::by_hand;

namespace {

// Depth bound of the walk: the reader refuses deeper documents, so this is never reached by a
// record that was read; it keeps a hand-built value from exhausting the stack.
constexpr int kMaxWalkDepth = 128;

void walk(const bj::value& v, std::vector<std::int64_t>& out, int depth) {
    if (depth > kMaxWalkDepth) return;
    if (const auto* o = v.if_object()) {
        // A process record: its group id, when it is an integer of 64 bits, and a stdout.
        const auto* pgid = o->if_contains("pgid");
        if (pgid && o->contains("stdout")) {
            if (pgid->is_int64()) out.push_back(pgid->get_int64());
            else if (pgid->is_uint64() && pgid->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                out.push_back(static_cast<std::int64_t>(pgid->get_uint64()));
        }
        for (const auto& member : *o) walk(member.value(), out, depth + 1);
    } else if (const auto* a = v.if_array()) {
        for (const auto& element : *a) walk(element, out, depth + 1);
    }
}

bj::value descriptor(const std::optional<std::int32_t>& fd) { return fd ? bj::value(*fd) : bj::value(nullptr); }

Result<std::int32_t> read_fd(json::Reader& r) {
    auto n = r.read_int64();
    if (!n) return fail(std::move(n.error()));
    if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
        return fail(r.error("invalid value: integer `" + std::to_string(*n) + "`, expected i32"));
    return static_cast<std::int32_t>(*n);
}

Result<HandedApp> read_app(json::Reader& r) {
    static constexpr std::array<json::Field, 2> keys{{{"mcp", false}, {"hub", false}}};
    HandedApp out;
    auto s = jr::object_or_array(r, "struct HandedApp", keys, 1, [&](std::size_t i) -> Status {
        if (i == 0) return jr::opt(r, out.mcp, read_fd);
        return jr::into(r, out.hub, hub::HandedHub::read);
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

Result<Handoff> read_record(json::Reader& r) {
    static constexpr std::array<json::Field, 3> keys{{{"version", true}, {"admin", false}, {"app", true}}};
    Handoff out;
    auto s = jr::object_or_array(r, "struct Handoff", keys, 3, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return jr::into(r, out.version, jr::u32);
            case 1: return jr::opt(r, out.admin, read_fd);
            default: return jr::into(r, out.app, read_app);
        }
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

}  // namespace

std::vector<std::int64_t> HandedApp::pgids() const {
    std::vector<std::int64_t> out;
    walk(hub.to_json(), out, 0);
    return out;
}

std::string render_handoff(const Handoff& handoff) {
    bj::object app;
    app["mcp"] = descriptor(handoff.app.mcp);
    app["hub"] = handoff.app.hub.to_json();
    bj::object o;
    o["version"] = handoff.version;
    o["admin"] = descriptor(handoff.admin);
    o["app"] = std::move(app);
    return json::write(o);
}

Result<Handoff> parse_handoff(std::string_view text) { return jr::whole(text, read_record); }

Result<fs::path> write_handoff(const fs::path& data, const Handoff& handoff) {
    auto path = data_dir::Layout{data}.run().handoff_json();
    if (auto s = files::write_private_file(path, render_handoff(handoff)); !s) return fail(std::move(s.error()));
    return path;
}

std::optional<Handoff> read_handoff(const fs::path& path) {
    auto text = files::read_file(path);
    // Never read twice: a file that could not be used must not be taken up by a later start.
    std::error_code ignored;
    fs::remove(path, ignored);
    Result<Handoff> handoff = fail("");
    if (text) handoff = parse_handoff(*text);
    else handoff = fail(std::move(text.error()));
    if (!handoff) {
        log::warn("handoff not read; starting afresh", {{"error", handoff.error().full()}});
        return std::nullopt;
    }
    if (handoff->version != kVersion) {
        log::warn("handoff of another version; starting afresh", {{"version", std::to_string(handoff->version)}});
        return std::nullopt;
    }
    log::info("taking over from the previous binary", {{"sessions", std::to_string(handoff->app.hub.sessions.size())}});
    return std::move(*handoff);
}

}  // namespace orvane::handoff_file
