#include "cloud.hpp"

#include <boost/json.hpp>

#include <array>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_read.hpp"
#include "data_dir.hpp"

namespace orvane::station {

namespace bj = boost::json;
namespace fs = std::filesystem;
using json::Field;
using json::Reader;
using namespace json::read;

namespace {

fs::path cloud_path(const fs::path& data_dir) { return data_dir::Layout{data_dir}.cloud_json(); }

constexpr std::array<Field, 3> kRevocationKeys{{{"kind", true}, {"id", true}, {"at", true}}};

Result<Revocation> revocation(Reader& r) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == json::Kind::array) {
        // [kind, id, at]
        Revocation out;
        if (auto s = r.begin_array("struct Revocation"); !s) return fail(std::move(s.error()));
        for (int i = 0;; ++i) {
            auto more = r.next_element();
            if (!more) return fail(std::move(more.error()));
            if (!*more) {
                if (i < 3) return fail(r.error("invalid length " + std::to_string(i) + ", expected struct Revocation with 3 elements"));
                return out;
            }
            Status s;
            if (i == 0) s = into(r, out.kind, string);
            else if (i == 1) s = into(r, out.id, string);
            else if (i == 2) s = into(r, out.at, u64);
            else return fail(r.error("invalid length " + std::to_string(i + 1) + ", expected 3 elements in sequence"));
            if (!s) return fail(std::move(s.error()));
        }
    }
    return record<Revocation>(r, "struct Revocation", kRevocationKeys, [&](Revocation& v, std::size_t i) -> Status {
        if (i == 0) return into(r, v.kind, string);
        if (i == 1) return into(r, v.id, string);
        return into(r, v.at, u64);
    });
}

constexpr std::array<Field, 12> kCloudKeys{{{"origin", true},
                                            {"station", true},
                                            {"workspace", true},
                                            {"workspace_name", true},
                                            {"name", true},
                                            {"relay_url", true},
                                            {"relay_urls"},
                                            {"grant_keys", true},
                                            {"peers"},
                                            {"revocations"},
                                            {"removed_at"},
                                            {"removed_code"}}};

// An optional list: absent or null is empty.
template <class T, class F>
Status opt_list(Reader& r, std::vector<T>& out, F read) {
    std::optional<std::vector<T>> v;
    if (auto s = opt(r, v, list_of(read)); !s) return s;
    out = v ? std::move(*v) : std::vector<T>{};
    return {};
}

Result<CloudState> cloud_state(Reader& r) {
    return record<CloudState>(r, "struct CloudState", kCloudKeys, [&](CloudState& c, std::size_t i) -> Status {
        switch (i) {
            case 0: return into(r, c.origin, string);
            case 1: return into(r, c.station, string);
            case 2: return into(r, c.workspace, string);
            case 3: return into(r, c.workspace_name, string);
            case 4: return into(r, c.name, string);
            case 5: return into(r, c.relay_url, string);
            case 6: return opt_list(r, c.relay_urls, string);
            case 7: return into(r, c.grant_keys, any);
            case 8: {
                std::vector<bj::value> peers;
                if (auto s = opt_list(r, peers, any); !s) return s;
                c.peers = bj::array(peers.begin(), peers.end());
                return {};
            }
            case 9: return opt_list(r, c.revocations, revocation);
            case 10: return opt(r, c.removed_at, u64);
            default: return opt(r, c.removed_code, u16);
        }
    });
}

std::optional<Revocation> revocation_of(const bj::value& v) {
    auto r = whole(json::write(v), revocation);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

Result<CloudState> parse_cloud_state(std::string_view text) { return whole(text, cloud_state); }

std::string cloud_state_text(const CloudState& c) {
    bj::object o;
    o["origin"] = c.origin;
    o["station"] = c.station;
    o["workspace"] = c.workspace;
    o["workspace_name"] = c.workspace_name;
    o["name"] = c.name;
    o["relay_url"] = c.relay_url;
    bj::array urls;
    for (const auto& u : c.relay_urls) urls.emplace_back(u);
    o["relay_urls"] = std::move(urls);
    o["grant_keys"] = c.grant_keys;
    o["peers"] = c.peers;
    bj::array revs;
    for (const auto& rv : c.revocations) revs.emplace_back(bj::object{{"kind", rv.kind}, {"id", rv.id}, {"at", rv.at}});
    o["revocations"] = std::move(revs);
    if (c.removed_at) o["removed_at"] = *c.removed_at;
    if (c.removed_code) o["removed_code"] = *c.removed_code;
    return json::write_pretty(o);
}

Result<CloudState> read_cloud_json(const fs::path& data_dir) {
    auto path = cloud_path(data_dir);
    auto text = files::read_file(path);
    if (!text)
        return fail(std::move(text.error()).context(path.string() + " is missing: enroll this station first"));
    return parse_cloud_state(*text);
}

Status write_cloud_json(const fs::path& data_dir, const CloudState& state) {
    return files::write_private_file(cloud_path(data_dir), cloud_state_text(state));
}

bool is_revoked(std::string_view sub, std::string_view sid, std::uint64_t iat, const std::vector<Revocation>& revocations) {
    for (const auto& r : revocations) {
        if (r.at < iat) continue;
        if ((r.kind == "sub" && r.id == sub) || (r.kind == "sid" && r.id == sid)) return true;
    }
    return false;
}

void SharedCloud::reload() {
    auto fresh = read_cloud_json(data_dir_);
    if (!fresh) return;
    std::lock_guard lock(mutex_);
    state_ = std::move(*fresh);
}

bool SharedCloud::is_removed() const {
    std::lock_guard lock(mutex_);
    return state_.removed_at.has_value();
}

CloudState SharedCloud::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void SharedCloud::apply_event(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return;
    const auto& o = doc->as_object();
    std::lock_guard lock(mutex_);
    auto* type = o.if_contains("type");
    if (!type || !type->is_string()) return;
    if (type->as_string() == "revoke") {
        auto rv = revocation_of(*doc);
        if (!rv) return;
        std::erase_if(state_.revocations, [&](const Revocation& x) { return x.kind == rv->kind && x.id == rv->id; });
        state_.revocations.push_back(std::move(*rv));
    } else if (type->as_string() == "state") {
        auto take_text = [&](std::string_view key, std::string& into_) {
            if (auto* v = o.if_contains(key); v && v->is_string()) into_ = std::string(v->as_string());
        };
        take_text("workspace", state_.workspace);
        take_text("workspace_name", state_.workspace_name);
        take_text("name", state_.name);
        take_text("origin", state_.origin);
        take_text("relay_url", state_.relay_url);
        auto* peers = o.if_contains("peers");
        bool have_peers = peers && peers->is_array();
        state_.peers = have_peers ? peers->as_array() : bj::array{};
        roster_current_.store(have_peers);
        if (auto* urls = o.if_contains("relay_urls"); urls && urls->is_array()) {
            state_.relay_urls.clear();
            for (const auto& u : urls->as_array())
                if (u.is_string()) state_.relay_urls.emplace_back(u.as_string());
        }
        if (auto* keys = o.if_contains("grant_keys"); keys && keys->is_object()) state_.grant_keys = *keys;
        if (auto* revs = o.if_contains("revocations"); revs && revs->is_array()) {
            std::vector<Revocation> all;
            bool valid = true;
            for (const auto& e : revs->as_array()) {
                auto rv = revocation_of(e);
                if (!rv) {
                    valid = false;
                    break;
                }
                all.push_back(std::move(*rv));
            }
            if (valid) state_.revocations = std::move(all);
        }
    } else {
        return;
    }
    // A failed write keeps the change in memory; the next successful write brings the file up to date.
    (void)write_cloud_json(data_dir_, state_);
}

std::optional<MembershipView> membership_view(const fs::path& data_dir) {
    auto text = files::read_file(cloud_path(data_dir));
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    using json::lenient::member;
    using json::lenient::text_of;
    MembershipView view{std::string(text_of(member(*doc, "origin"))), std::string(text_of(member(*doc, "workspace"))),
                        std::string(text_of(member(*doc, "workspace_name"))), std::string(text_of(member(*doc, "station"))),
                        std::nullopt};
    if (const auto* o = doc->if_object()) view.removed_at = json::lenient::unsigned_at(*o, "removed_at");
    return view;
}

}  // namespace orvane::station
