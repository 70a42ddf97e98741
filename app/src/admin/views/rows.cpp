// The row builders: persons, authors' names, messages, entries, threads and previews.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <mutex>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTovik = "tovik";

std::optional<std::string> member_name(const AdminWiring& wiring, const std::string& email) {
    if (!wiring.names) return std::nullopt;
    std::lock_guard lock(wiring.names->mutex);
    auto it = wiring.names->names.find(email);
    if (it == wiring.names->names.end()) return std::nullopt;
    return it->second;
}

bj::value text_or_null(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}

// Every "<@" with upper-case ASCII letters or digits (one at least) and ">" taken out.
std::string without_mentions(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, 2) == "<@") {
            std::size_t j = i + 2;
            while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= '0' && s[j] <= '9'))) ++j;
            if (j > i + 2 && j < s.size() && s[j] == '>') {
                i = j + 1;
                continue;
            }
            out += "<@";
            i += 2;
            continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

std::optional<std::string> thread_chat(const Sources& sources, const std::vector<store::Membership>& memberships) {
    for (const auto& m : memberships)
        if (m.connect != kTovik && sources.has_chat(m.connect)) return m.connect;
    return std::nullopt;
}

std::optional<std::string> thread_chat(const AdminWiring& wiring, const Sources& sources, std::int64_t thread) {
    auto memberships = wiring.store->thread_sessions(thread);
    if (!memberships) return std::nullopt;
    return thread_chat(sources, *memberships);
}

ThreadNames thread_names(const AdminWiring& wiring, const Sources& sources, std::optional<store::ThreadRow> thread,
                         std::vector<store::Membership> memberships) {
    ThreadNames names;
    names.wiring = &wiring;
    names.sources = &sources;
    names.thread = std::move(thread);
    names.memberships = std::move(memberships);
    names.chat = thread_chat(sources, names.memberships);
    names.config = sources.config();
    return names;
}

ThreadNames thread_names(const AdminWiring& wiring, const Sources& sources, std::int64_t thread) {
    std::optional<store::ThreadRow> row;
    if (auto read = wiring.store->get_thread(thread); read) row = std::move(*read);
    std::vector<store::Membership> memberships;
    if (auto read = wiring.store->thread_sessions(thread); read) memberships = std::move(*read);
    return thread_names(wiring, sources, std::move(row), std::move(memberships));
}

bj::value person_json(const AdminWiring& wiring, const Sources& sources, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    if (*id == "local") return bj::object{{"id", "local"}, {"name", "本机管理页"}, {"email", nullptr}, {"via", "local"}};
    if (std::string_view rest = *id; rest.starts_with("slack:")) {
        rest.remove_prefix(6);
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos && colon > 0 && colon + 1 < rest.size()) {
            const auto connect = rest.substr(0, colon);
            const auto user = rest.substr(colon + 1);
            std::optional<chat::Person> known;
            if (sources.has_chat(connect)) known = sources.known_person(connect, user);
            bj::object o;
            o.reserve(4);
            o.emplace("id", *id);
            o.emplace("name", known && !known->name.empty() ? bj::value(known->name) : bj::value(user));
            o.emplace("email", known && !known->email.empty() ? bj::value(known->email) : bj::value(nullptr));
            o.emplace("via", "slack");
            return o;
        }
    }
    auto name = member_name(wiring, *id);
    return bj::object{{"id", *id}, {"name", name ? *name : *id}, {"email", *id}, {"via", "cloud"}};
}

void add_people(const AdminWiring& wiring, const Sources& sources, const std::vector<std::string>& ids,
                std::set<std::string>& seen, bj::array& out) {
    for (const auto& id : ids) {
        auto person = person_json(wiring, sources, id);
        const auto& o = person.as_object();
        std::string key;
        if (const auto* email = o.if_contains("email"); email && email->is_string()) key = email->get_string();
        else if (const auto* i = o.if_contains("id"); i && i->is_string()) key = i->get_string();
        if (seen.insert(std::move(key)).second) out.push_back(std::move(person));
    }
}

bj::array people_json(const AdminWiring& wiring, const Sources& sources, const std::vector<std::string>& ids) {
    std::set<std::string> seen;
    bj::array out;
    add_people(wiring, sources, ids, seen, out);
    return out;
}

namespace {

std::optional<std::string> agent_name(const ThreadNames& names, std::string_view author) {
    const store::SessionRow* session = nullptr;
    if (names.sessions)
        if (auto known = names.sessions->find(author); known != names.sessions->end()) session = known->second;
    std::optional<store::SessionRow> read;
    if (!session) {
        if (auto stored = names.wiring->store->get_session(author); stored) read = std::move(*stored);
        if (read) session = &*read;
    }
    std::optional<std::string> connect;
    for (const auto& m : names.memberships)
        if (m.session == author) {
            if (m.connect != kTovik) connect = m.connect;
            break;
        }
    if (!connect && session) connect = session->connect;
    if (!connect) return std::nullopt;
    if (names.config)
        for (const auto& c : names.config->connects)
            if (c.id == *connect) return c.name();
    if (session) return session->title;
    return std::nullopt;
}

std::optional<std::string> person_name(const ThreadNames& names, std::string_view author) {
    if (names.thread && names.thread->surface == kTovik) {
        if (author == "local") return "管理员";
        std::string id(author);
        if (auto name = member_name(*names.wiring, id)) return name;
        return id;
    }
    if (!names.chat) return std::nullopt;
    auto known = names.sources->known_person(*names.chat, author);
    if (!known || known->name.empty()) return std::nullopt;
    return known->name;
}

}  // namespace

std::optional<std::string> author_name(ThreadNames& names, store::AuthorKind kind, std::string_view author) {
    std::string key(store::word(kind));
    key += ':';
    key += author;
    if (auto it = names.cache.find(key); it != names.cache.end()) return it->second;
    std::optional<std::string> name;
    switch (kind) {
    case store::AuthorKind::Tovik: name = "orvane"; break;
    case store::AuthorKind::Agent: name = agent_name(names, author); break;
    case store::AuthorKind::Person: name = person_name(names, author); break;
    }
    names.cache.emplace(std::move(key), name);
    return name;
}

void put_declared(bj::object& object, const std::optional<std::string>& declared) {
    if (!declared) return;
    object["declared"] = store::declared_legacy(*declared);
    object["ending"] = store::declared_current(*declared);
}

bj::object message_json(const store::MessageRow& message, ThreadNames& names) {
    bj::object o;
    o.reserve(13);
    o.emplace("seq", message.n);
    o.emplace("thread", message.thread);
    o.emplace("ts", message.ts);
    o.emplace("authorKind", store::word(message.author_kind));
    o.emplace("author", message.author);
    o.emplace("authorName", text_or_null(author_name(names, message.author_kind, message.author)));
    o.emplace("text", message.text);
    bj::array attachments;
    for (const auto& a : message.attachments) attachments.push_back(store::to_json(a));
    o.emplace("attachments", std::move(attachments));
    bj::array quotes;
    for (const auto& q : message.quotes) quotes.push_back(store::to_json(q));
    o.emplace("quotes", std::move(quotes));
    o.emplace("declared", text_or_null(message.declared));
    o.emplace("createdAt", message.created_at);
    o.emplace("editedAt", message.edited_at ? bj::value(*message.edited_at) : bj::value(nullptr));
    put_declared(o, message.declared);
    return o;
}

bj::object entry_json(const store::EntryRow& entry, ThreadNames& names) {
    auto value = store::to_json(entry);
    bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();
    o["authorName"] = text_or_null(author_name(names, entry.author_kind, entry.author));
    put_declared(o, entry.declared);
    if (auto card = store::card_of(entry)) o["card"] = std::move(*card);
    return o;
}

std::string chat_preview(const store::ThreadRow& thread, std::optional<std::string_view> text,
                         std::optional<std::string_view> channel_name) {
    if (thread.title)
        if (auto t = text::trim(*thread.title); !t.empty()) return std::string(t);
    if (thread.auto_title)
        if (auto t = text::trim(*thread.auto_title); !t.empty()) return std::string(t);
    if (text) {
        const std::string plain = without_mentions(*text);
        std::string_view rest = plain;
        for (;;) {
            const auto end = rest.find('\n');
            auto line = text::squash_space(rest.substr(0, end));
            if (!line.empty()) return line;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (channel_name)
        if (auto t = text::trim(*channel_name); !t.empty()) return "#" + std::string(t);
    if (thread.surface != kTovik && thread.channel.starts_with('D')) return "私信";
    return "（还没有消息）";
}

bj::object thread_json(const AdminWiring& wiring, const Sources& sources, const store::ThreadListing& listing) {
    auto names = thread_names(wiring, sources, listing.thread, listing.sessions);
    std::optional<std::string> channel_name;
    if (listing.thread.surface != kTovik && names.chat)
        channel_name = sources.known_channel(*names.chat, listing.thread.channel);

    auto value = store::to_json(listing.thread);
    bj::object o = value.is_object() ? std::move(value.as_object()) : bj::object();
    o.reserve(o.size() + 9);
    bj::array sessions;
    for (const auto& m : listing.sessions) sessions.push_back(store::to_json(m));
    o.emplace("sessions", std::move(sessions));
    o.emplace("last", listing.last);
    o.emplace("lastMessage",
              listing.last_message ? bj::value(message_json(*listing.last_message, names)) : bj::value(nullptr));
    o.emplace("read", listing.read);
    o.emplace("unread", listing.unread);
    o.emplace("people", people_json(wiring, sources, listing.people));
    o.emplace("firstText", text_or_null(listing.first_text));
    o.emplace("channelName", text_or_null(channel_name));
    o.emplace("creator", person_json(wiring, sources, listing.thread.created_by));
    return o;
}

}  // namespace orvane::admin::views
