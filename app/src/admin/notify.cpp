#include "admin/notify.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::admin::notify {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kTovik = "tovik";
constexpr std::string_view kFiles = "（文件）";
// U+26A0 U+FE0F: the built-in author's warnings begin with it.
constexpr std::string_view kWarning = "\xE2\x9A\xA0\xEF\xB8\x8F";

std::int64_t now() { return std::max<std::int64_t>(store::now_ms(), 0); }

bool blank(std::string_view text) { return text::trim(text).empty(); }

asio::awaitable<void> follow(std::shared_ptr<Notifier> notifier,
                             std::unique_ptr<broadcast::Broadcast<store::Change>::Receiver> changes) {
    for (;;) {
        auto change = co_await changes->recv();
        if (!change) {
            if (change.error().kind == broadcast::RecvError::Kind::Lagged) continue;
            co_return;
        }
        auto wiring = notifier->wiring().lock();
        if (!wiring) co_return;
        Status done;
        if (const auto* s = change->as<store::Change::Session>()) {
            // Every session change is looked at, and its statistics read can take milliseconds on
            // a long session: it runs on the pool, and the rest (rarely more) on the loop.
            auto read = [store = wiring->store, key = s->key] { return store->session_stats(key); };
            auto stats = co_await offload_or_here(wiring->pool, std::move(read));
            done = stats ? notifier->on_session_stats(*wiring, s->key, *stats) : Status(fail(std::move(stats.error())));
        } else {
            done = notifier->on_change(*change);
        }
        if (!done) log::warn("a notice could not be made", {{"error", done.error().full()}});
    }
}

}  // namespace

broadcast::Broadcast<Notice>& outbox() {
    // Never destroyed: a publisher or the station's sender may still use it while the process ends.
    static auto* box = new broadcast::Broadcast<Notice>(kOutboxCapacity);
    return *box;
}

void Notifier::start(TaskGroup& tasks, std::weak_ptr<const AdminWiring> wiring) {
    auto held = wiring.lock();
    if (!held) return;
    // Subscribed before the task runs: no change made from here on is missed.
    auto changes = held->store->changes().subscribe(tasks.executor());
    auto notifier = std::make_shared<Notifier>(std::move(wiring), now());
    tasks.spawn(follow(std::move(notifier), std::move(changes)));
}

Status Notifier::on_change(const store::Change& change) {
    auto wiring = wiring_.lock();
    if (!wiring) return {};
    if (const auto* s = change.as<store::Change::Session>()) return on_session(*wiring, s->key);
    if (const auto* t = change.as<store::Change::Thread>()) return on_thread(*wiring, t->id, t->entries);
    return {};
}

Status Notifier::on_session(const AdminWiring& wiring, const std::string& key) {
    return on_session_stats(wiring, key, TRY(wiring.store->session_stats(key)));
}

Status Notifier::on_session_stats(const AdminWiring& wiring, const std::string& key,
                                  const std::vector<store::SessionStats>& stats) {
    auto found = std::ranges::find(stats, key, &store::SessionStats::key);
    if (found == stats.end() || !found->last) return {};
    const store::TurnSummary& turn = *found->last;
    if (!turn.ended_at || *turn.ended_at < started_at_) return {};
    if (auto [at, fresh] = handled_.try_emplace(key, *turn.ended_at); !fresh) {
        if (at->second == *turn.ended_at) return {};
        at->second = *turn.ended_at;
    }
    if (turn.declared != "block" && turn.declared != "final") return {};
    // Nobody listens: no notice would be built, so the threads need not be read.
    if (outbox().receiver_count() == 0) return {};

    const views::LiveSources sources(wiring);
    for (const auto& joined : TRY(wiring.store->session_threads(key))) {
        const auto& thread = joined.thread;
        if (thread.hidden_at || thread.surface != kTovik) continue;
        auto last = TRY(wiring.store->last_message(thread.id));
        const bool own = last && last->author_kind == store::AuthorKind::Agent && last->author == key &&
                         last->created_at >= turn.started_at;
        std::optional<std::string> said;
        if (own && !blank(last->text)) said = last->text;

        std::string kind, text;
        if (turn.declared == "block") {
            kind = "block";
            if (turn.need && !blank(*turn.need)) text = *turn.need;
            else if (said) text = *said;
        } else {
            if (turn.outcome == "failed" || !own) continue;
            kind = "done";
            text = said ? *said : std::string(kFiles);
        }
        auto names = views::thread_names(wiring, sources, thread.id);
        const auto by = views::author_name(names, store::AuthorKind::Agent, key).value_or("");
        publish(wiring, sources, thread.id, key, kind, by, text, std::nullopt);
    }
    return {};
}

Status Notifier::on_thread(const AdminWiring& wiring, std::int64_t thread, const std::vector<store::EntryRow>& entries) {
    const store::EntryRow* person = nullptr;
    const store::EntryRow* warning = nullptr;
    for (const auto& e : entries) {
        if (e.kind != store::EntryKind::Message || e.at < started_at_) continue;
        if (e.author_kind == store::AuthorKind::Person) person = &e;
        else if (e.author_kind == store::AuthorKind::Tovik && e.text && e.text->starts_with(kWarning)) warning = &e;
    }
    if (!person && !warning) return {};
    if (outbox().receiver_count() == 0) return {};

    auto row = TRY(wiring.store->get_thread(thread));
    if (!row || row->hidden_at || row->surface != kTovik) return {};
    auto memberships = TRY(wiring.store->thread_sessions(thread));
    if (memberships.empty()) return {};
    const std::string session = memberships.front().session;

    const views::LiveSources sources(wiring);
    if (person) {
        auto names = views::thread_names(wiring, sources, std::move(row), std::move(memberships));
        const auto by = views::author_name(names, store::AuthorKind::Person, person->author).value_or(person->author);
        const std::string said = person->text.value_or("");
        publish(wiring, sources, thread, session, "message", by, blank(said) ? kFiles : std::string_view(said),
                person->author);
    }
    if (warning) {
        const auto said = text::trim(std::string_view(*warning->text).substr(kWarning.size()));
        publish(wiring, sources, thread, session, "failed", "", said, std::nullopt);
    }
    return {};
}

void publish(const AdminWiring& wiring, const views::Sources& sources, std::int64_t thread, std::string_view session,
             std::string_view kind, std::string_view by, std::string_view text,
             const std::optional<std::string>& author) {
    auto listings = wiring.store->list_threads("", std::nullopt, thread);
    if (!listings || listings->empty()) return;
    const auto& listing = listings->front();

    std::vector<std::string> ids;
    if (listing.thread.created_by) ids.push_back(*listing.thread.created_by);
    ids.insert(ids.end(), listing.people.begin(), listing.people.end());
    for (const auto& m : listing.sessions)
        if (auto row = wiring.store->get_session(m.session); row && *row && (*row)->created_by)
            ids.push_back(*(*row)->created_by);

    const auto author_key = author ? std::optional(unicode::lower(*author)) : std::nullopt;
    bj::array to;
    for (const auto& person : views::people_json(wiring, sources, ids)) {
        const auto* email = person.as_object().if_contains("email");
        if (!email || !email->is_string()) continue;
        auto address = unicode::lower(email->get_string());
        if (author_key && address == *author_key) continue;
        if (std::ranges::find(to, bj::value(address)) != to.end()) continue;
        to.emplace_back(std::move(address));
    }
    if (to.empty() || outbox().receiver_count() == 0) return;

    bj::object notice;
    notice.reserve(8);
    notice.emplace("to", std::move(to));
    notice.emplace("kind", kind);
    notice.emplace("session", session);
    notice.emplace("thread", thread);
    notice.emplace("title", views::chat_preview(listing.thread, listing.first_text, std::nullopt));
    notice.emplace("by", by);
    notice.emplace("text", utf8::first_chars(text, kTextLimit));
    notice.emplace("at", now());
    outbox().send(std::move(notice));
}

}  // namespace orvane::admin::notify
