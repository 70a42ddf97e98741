// The open jobs view: the jobs still running and the services still up, newest first, each with
// the chat in which a client finds the session that started it.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/try.hpp"
#include "jobs/views.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

namespace {

// Running, or a service ("exited" with its port) whose page may still answer.
bool open_job(const store::JobRow& job) { return job.state == "running" || (job.state == "exited" && job.port); }

struct ChatRef {
    bj::value ref;
    // The chat is the session's own (its `session` is the key).
    bool own = false;
};

// Each session key to the chat it is shown in: its own chat wins, else the last one seen.
void add_chat_refs(const bj::array& chats, bool archived, std::map<std::string, ChatRef, std::less<>>& table) {
    for (const auto& chat : chats) {
        const auto& item = chat.as_object();
        auto copied = [&](std::string_view key) {
            const auto* v = item.if_contains(key);
            return v ? *v : bj::value(nullptr);
        };
        bj::object ref;
        ref.reserve(3);
        ref.emplace("id", copied("id"));
        ref.emplace("title", copied("title"));
        ref.emplace("archived", archived);
        const auto* session = item.if_contains("session");
        const auto* agents = item.if_contains("agents");
        if (!agents || !agents->is_array()) continue;
        for (const auto& agent : agents->get_array()) {
            const auto* key = agent.is_object() ? agent.get_object().if_contains("key") : nullptr;
            if (!key || !key->is_string()) continue;
            const std::string_view k = key->get_string();
            if (session && *session == *key) {
                table.insert_or_assign(std::string(k), ChatRef{ref, true});
                continue;
            }
            auto found = table.find(k);
            if (found == table.end()) table.emplace(std::string(k), ChatRef{ref, false});
            else if (!found->second.own) found->second.ref = ref;
        }
    }
}

}  // namespace


SessionKeys sessions_for_open_jobs(const AdminWiring& wiring) {
    return [store = wiring.store, all = every_session(wiring)] {
        auto jobs = store->list_jobs(std::nullopt);
        if (!jobs || std::ranges::none_of(*jobs, open_job)) return std::vector<std::string>();
        return all();
    };
}

Result<bj::array> open_jobs(const AdminWiring& wiring, const Sources& sources, const access::Viewer& viewer) {
    auto jobs = TRY(wiring.store->list_jobs(std::nullopt));
    std::erase_if(jobs, [](const store::JobRow& job) { return !open_job(job); });
    // The chats lists are the costly part: none is built when nothing is open.
    if (jobs.empty()) return bj::array();
    const auto [archived, current] = TRY(both_chats(wiring, sources, viewer));
    std::map<std::string, ChatRef, std::less<>> table;
    add_chat_refs(archived, true, table);
    add_chat_refs(current, false, table);
    std::map<std::string, bj::value, std::less<>> refs;
    for (auto& [key, chat] : table) refs.emplace(key, std::move(chat.ref));
    return jobs::jobs_with_chats(*wiring.store, jobs, refs);
}

}  // namespace orvane::admin::views
