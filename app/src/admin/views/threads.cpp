// The thread views: the list of threads, one thread, and a page of one thread's entries.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/try.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMostLimit = 500;
constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();

// A whole number, 0 or more, as an entry number (past the largest 64-bit value: the largest).
std::optional<std::int64_t> entry_number(std::string_view text) {
    auto d = decimal_of(text);
    if (!d || !std::isfinite(*d) || *d < 0 || std::trunc(*d) != *d) return std::nullopt;
    if (*d >= static_cast<double>(kLargest)) return kLargest;
    return static_cast<std::int64_t>(*d);
}

}  // namespace

Result<Paging> paging_of(const Asked& asked) {
    Paging paging;
    for (auto [name, slot] : {std::pair{"after", &paging.after}, std::pair{"before", &paging.before},
                              std::pair{"from", &paging.from}, std::pair{"to", &paging.to}}) {
        auto text = asked.param(name);
        if (!text) continue;
        *slot = entry_number(*text);
        if (!*slot) return fail(http_error(400, std::string(name) + " 必须是整数"));
    }
    auto limit = asked.param("limit");
    auto d = limit ? decimal_of(*limit) : std::nullopt;
    if (d && !std::isnan(*d) && *d != 0)
        paging.limit = static_cast<std::int64_t>(std::clamp(*d, 1.0, static_cast<double>(kMostLimit)));
    else
        paging.limit = kDefaultLimit;
    if (paging.from.has_value() != paging.to.has_value()) return fail(http_error(400, "from 和 to 要一起给"));
    return paging;
}

}  // namespace orvane::admin::views

namespace orvane::admin::views {

namespace bj = boost::json;

Result<bj::array> threads(const AdminWiring& wiring, const Sources& sources, const access::Viewer& viewer,
                          const std::optional<std::string>& session) {
    auto listings = TRY(wiring.store->list_threads(viewer.id(), session, std::nullopt));
    bj::array out;
    out.reserve(listings.size());
    for (const auto& listing : listings) out.push_back(thread_json(wiring, sources, listing));
    return out;
}

Result<bj::object> thread(const AdminWiring& wiring, const Sources& sources, std::int64_t id,
                          const access::Viewer& viewer) {
    auto listings = TRY(wiring.store->list_threads(viewer.id(), std::nullopt, id));
    if (listings.empty()) return fail(http_error(404, "unknown thread " + std::to_string(id)));
    return thread_json(wiring, sources, listings.front());
}

Result<bj::object> entries(const AdminWiring& wiring, const Sources& sources, std::int64_t id, const Asked& asked) {
    const auto paging = TRY(paging_of(asked));
    const auto last = TRY(wiring.store->last_entry(id));
    std::vector<store::EntryRow> chosen;
    if (paging.after) {
        // Every later entry; none after the largest number.
        constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
        if (*paging.after < kLargest) chosen = TRY(wiring.store->entries_between(id, *paging.after + 1, kLargest));
    } else if (!paging.from) {
        chosen = TRY(wiring.store->entries_before(id, paging.before, paging.limit));
    } else {
        chosen = TRY(wiring.store->entries_between(id, *paging.from, *paging.to));
    }
    auto names = thread_names(wiring, sources, id);
    bj::array entries;
    entries.reserve(chosen.size());
    for (const auto& e : chosen) entries.push_back(entry_json(e, names));
    bj::object o;
    o.reserve(2);
    o.emplace("last", last);
    o.emplace("entries", std::move(entries));
    return o;
}

}  // namespace orvane::admin::views
