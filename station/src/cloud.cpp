#include "cloud.hpp"

#include <boost/json.hpp>

#include <array>

#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "data_dir.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr auto json_record(std::type_identity<Revocation>) {
    constexpr json::KeyOptions required{.required = true};
    return json::record<Revocation>("struct Revocation", json::key("kind", &Revocation::kind, required),
                                    json::key("id", &Revocation::id, required),
                                    json::key("at", &Revocation::at, required))
        .with_arrays();
}

constexpr auto json_record(std::type_identity<CloudState>) {
    using C = CloudState;
    constexpr json::KeyOptions required{.required = true};
    return json::record<C>("struct CloudState",
                           json::key("origin", &C::origin, required),
                           json::key("station", &C::station, required),
                           json::key("workspace", &C::workspace, required),
                           json::key("workspace_name", &C::workspace_name, required),
                           json::key("name", &C::name, required),
                           json::key("relay_url", &C::relay_url, required),
                           json::key("relay_urls", &C::relay_urls),
                           json::key("grant_keys", &C::grant_keys, required),
                           json::key("peers", &C::peers),
                           json::key("revocations", &C::revocations),
                           json::key("removed_at", &C::removed_at),
                           json::key("removed_code", &C::removed_code));
}

namespace {

fs::path cloud_path(const fs::path& data_dir) { return data_dir::Layout{data_dir}.cloud_json(); }

std::optional<Revocation> revocation_of(const bj::value& v) {
    auto r = json::read_text<Revocation>(json::write(v));
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

Result<CloudState> parse_cloud_state(std::string_view text) { return json::read_text<CloudState>(text); }

std::string cloud_state_text(const CloudState& c) { return json::write_text(c, true); }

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

std::optional<CloudEvent> read_cloud_event(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto& o = doc->as_object();
    auto* type = o.if_contains("type");
    if (!type || !type->is_string()) return std::nullopt;
    if (type->as_string() == "revoke") {
        auto rv = revocation_of(*doc);
        if (!rv) return std::nullopt;
        return CloudEvent(std::move(*rv));
    }
    if (type->as_string() != "state") return std::nullopt;
    StateChange change;
    auto text_at = [&](std::string_view key) -> std::optional<std::string> {
        if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
        return std::nullopt;
    };
    change.workspace = text_at("workspace");
    change.workspace_name = text_at("workspace_name");
    change.name = text_at("name");
    change.origin = text_at("origin");
    change.relay_url = text_at("relay_url");
    if (auto* peers = o.if_contains("peers"); peers && peers->is_array()) change.peers = std::move(peers->as_array());
    if (auto* urls = o.if_contains("relay_urls"); urls && urls->is_array()) {
        change.relay_urls.emplace();
        for (const auto& u : urls->as_array())
            if (u.is_string()) change.relay_urls->emplace_back(u.as_string());
    }
    if (auto* keys = o.if_contains("grant_keys"); keys && keys->is_object()) change.grant_keys = std::move(*keys);
    if (auto* revs = o.if_contains("revocations"); revs && revs->is_array()) {
        std::vector<Revocation> all;
        all.reserve(revs->as_array().size());
        for (const auto& e : revs->as_array()) {
            auto rv = revocation_of(e);
            if (!rv) return change;
            all.push_back(std::move(*rv));
        }
        change.revocations = std::move(all);
    }
    return change;
}

bool is_revoked(std::string_view sub, std::string_view sid, std::uint64_t iat, const std::vector<Revocation>& revocations) {
    // Runs on the loop at every request stream, over lists of thousands: the ids
    // are compared first, as most differ in length and fail at once.
    for (const auto& r : revocations) {
        if (r.at < iat) continue;
        if ((r.id == sub && r.kind == "sub") || (r.id == sid && r.kind == "sid")) return true;
    }
    return false;
}

void SharedCloud::reload() {
    // An event's change that the file lacks goes to the file first: otherwise the read below
    // would drop it (a revocation among it would stop counting).
    if (unwritten_) {
        if (!write_cloud_json(data_dir_, *state_)) return;
        unwritten_ = false;
    }
    auto fresh = read_cloud_json(data_dir_);
    if (!fresh) return;
    state_ = std::make_shared<CloudState>(std::move(*fresh));
}

bool SharedCloud::is_removed() const { return state_->removed_at.has_value(); }

CloudState SharedCloud::snapshot() const { return *state_; }

CloudState& SharedCloud::edit() {
    if (state_.use_count() > 1) state_ = std::make_shared<CloudState>(*state_);
    return *state_;
}

void SharedCloud::apply(CloudEvent& event) {
    ++changes_;
    unwritten_ = true;
    auto& state = edit();
    if (auto* rv = std::get_if<Revocation>(&event)) {
        std::erase_if(state.revocations, [&](const Revocation& x) { return x.kind == rv->kind && x.id == rv->id; });
        state.revocations.push_back(std::move(*rv));
        return;
    }
    auto& change = std::get<StateChange>(event);
    auto take = [](std::optional<std::string>& from, std::string& into) {
        if (from) into = std::move(*from);
    };
    take(change.workspace, state.workspace);
    take(change.workspace_name, state.workspace_name);
    take(change.name, state.name);
    take(change.origin, state.origin);
    take(change.relay_url, state.relay_url);
    roster_current_ = change.peers.has_value();
    // Swapped rather than assigned: the former lists go back in the event, which its owner may
    // free off the loop (freeing a large workspace's lists takes most of a millisecond).
    if (!change.peers) change.peers.emplace();
    std::swap(state.peers, *change.peers);
    if (change.relay_urls) std::swap(state.relay_urls, *change.relay_urls);
    if (change.grant_keys) std::swap(state.grant_keys, *change.grant_keys);
    if (change.revocations) std::swap(state.revocations, *change.revocations);
}

void SharedCloud::written(const Status& status, std::uint64_t change) {
    // A failed write keeps the change in memory, marked, until a reload or a later write brings
    // the file up to date.
    if (!status) {
        unwritten_ = true;
        log::warn("cloud.json not written", {{"error", status.error().full()}});
    } else if (change == changes_) {
        unwritten_ = false;
    }
}

void SharedCloud::apply_event(std::string_view text) {
    auto event = read_cloud_event(text);
    if (!event) return;
    apply(*event);
    written(write_cloud_json(data_dir_, *state_), changes_);
}

asio::awaitable<void> SharedCloud::follow_event(std::string text, asio::thread_pool* pool) {
    auto reading = offload_or_here(pool, [text = std::move(text)] { return read_cloud_event(text); });
    auto event = co_await std::move(reading);
    if (!event) co_return;
    apply(*event);
    const std::uint64_t change = changes_;
    // The write shares the record and lets go of it before its result comes back, so the next
    // change finds the record its own again (invariant 6); the event, now holding the lists it
    // replaced, goes along to be freed there too.
    auto writing = offload_or_here(
        pool, [data_dir = data_dir_, state = std::shared_ptr<const CloudState>(state_),
               replaced = std::move(*event)]() mutable {
            const auto held = std::move(state);
            return write_cloud_json(data_dir, *held);
        });
    const Status status = co_await std::move(writing);
    written(status, change);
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
