// The usage view: the tokens the agents used and their cost per day and attribution, with the
// labels a client needs for the threads, people and profiles the rows name.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "config.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

namespace {

bj::object usage_threads_json(const AdminWiring& wiring, const views::Sources& sources,
                              const std::vector<std::pair<store::ThreadRow, std::optional<std::string>>>& threads) {
    bj::object out;
    out.reserve(threads.size());
    for (const auto& [thread, first_text] : threads) {
        std::optional<std::string> channel;
        if (thread.surface != "tovik")
            if (auto chat = views::thread_chat(wiring, sources, thread.id))
                channel = sources.known_channel(*chat, thread.channel);
        bj::object label;
        label.reserve(4);
        label.emplace("title", views::chat_preview(thread, first_text, channel));
        label.emplace("surface", thread.surface);
        label.emplace("home", thread.home ? bj::value(*thread.home) : bj::value(nullptr));
        label.emplace("archived", thread.hidden_at.has_value());
        out.emplace(std::to_string(thread.id), std::move(label));
    }
    return out;
}

}  // namespace

Result<std::string> usage_report(const AdminWiring& wiring, const Sources& sources, std::int64_t from, std::int64_t to,
                                           std::int64_t tz,
                                           std::optional<std::vector<store::UsageGroup>>& grouped) {
    if (!wiring.usage) return fail(http_error(404, "这台 station 不记用量"));
    if (!grouped) grouped = TRY(wiring.store->usage_groups(from, to, tz));
    const auto& groups = *grouped;
    // Thousands of rows name a few threads and people: gathered unordered, then sorted once.
    std::unordered_set<std::int64_t> thread_seen;
    std::unordered_set<std::string_view> person_seen;
    for (const auto& g : groups) {
        if (g.thread) thread_seen.insert(*g.thread);
        if (g.person) person_seen.insert(*g.person);
    }
    std::vector<std::int64_t> thread_ids(thread_seen.begin(), thread_seen.end());
    std::ranges::sort(thread_ids);
    std::vector<std::string_view> person_ids(person_seen.begin(), person_seen.end());
    std::ranges::sort(person_ids);
    const auto threads = TRY(wiring.store->usage_threads(thread_ids));
    const auto thread_labels = usage_threads_json(wiring, sources, threads);

    bj::object people;
    people.reserve(person_ids.size());
    for (const auto id : person_ids) people.emplace(id, person_json(wiring, sources, std::string(id)));

    bj::object profiles;
    if (auto config = sources.config()) {
        profiles.reserve(config->profiles.size());
        for (const auto& p : config->profiles) {
            bj::object label;
            label.reserve(2);
            label.emplace("name", p.name);
            label.emplace("runtime", name(p.runtime));
            profiles[p.id] = std::move(label);
        }
    }

    const auto since = TRY(wiring.store->usage_since());
    std::string text;
    // A row is about 250 characters.
    text.reserve(4096 + groups.size() * 256);
    json::Writer out(text);
    out.begin_object();
    out.key("from");
    out.integer(from);
    out.key("to");
    out.integer(to);
    out.key("since");
    since ? out.integer(*since) : out.null();
    out.key("reading");
    out.boolean(wiring.usage->reading_all());
    out.key("prices");
    out.value(usage::price_table());
    out.key("rows");
    out.begin_array();
    for (const auto& g : groups) usage::to_json(out, g);
    out.end_array();
    out.key("threads");
    out.value(thread_labels);
    out.key("people");
    out.value(people);
    out.key("profiles");
    out.value(profiles);
    out.end_object();
    return text;
}

}  // namespace orvane::admin::views
