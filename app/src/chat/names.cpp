#include "chat/names.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "chat/web_api.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace orvane::chat::names {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::uint64_t kPersonRetryMs = 600'000;
// Look-ups under way at once: every unknown person or channel of every envelope starts one, so a
// burst of strangers would otherwise open as many Web API calls; past it a name is left to a later
// envelope (the id stands in meanwhile).
constexpr std::size_t kMostLookups = 32;
constexpr std::chrono::milliseconds kAnnounceAfter{200};
constexpr std::chrono::seconds kSaveAfter{2};

std::uint64_t epoch_ms() {
    return static_cast<std::uint64_t>(clock::now_ms());
}

using json::lenient::filled_text_at;
using json::lenient::member;

Person person_of(const bj::value& answer) {
    const bj::value* user = member(&answer, "user");
    const bj::value* profile = member(user, "profile");
    Person p;
    for (auto name :
         {filled_text_at(profile, "display_name"), filled_text_at(user, "real_name"), filled_text_at(user, "name")})
        if (name) {
            p.name = std::string(*name);
            break;
        }
    if (auto email = filled_text_at(profile, "email")) p.email = unicode::lower(*email);
    return p;
}

// Known without a name unless the answer names a channel that is not a direct conversation.
std::optional<std::string> channel_of(const bj::value& answer) {
    const bj::value* channel = member(&answer, "channel");
    const bj::value* im = member(channel, "is_im");
    if (im && im->is_bool() && im->get_bool()) return std::nullopt;
    if (auto name = filled_text_at(channel, "name")) return std::string(*name);
    return std::nullopt;
}

Result<Entry> read_entry(json::Reader& r) {
    static constexpr std::array<json::Field, 3> keys{{{"person", false}, {"channel", false}, {"at", true}}};
    return json::by_hand::record<Entry>(r, "struct Entry", keys, [&](Entry& e, std::size_t i) -> Status {
        if (i == 0) return json::by_hand::opt(r, e.person, read_person);
        if (i == 2) return json::by_hand::into(r, e.at, json::by_hand::u64);
        std::optional<std::string> name;
        if (auto s = json::by_hand::opt(r, name, json::by_hand::string); !s) return s;
        e.channel.emplace(std::move(name));
        return {};
    });
}

Result<Entries> read_entries(json::Reader& r) {
    Entries out;
    if (auto s = r.begin_object("a map"); !s) return fail(std::move(s.error()));
    for (;;) {
        auto more = r.next_member();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return out;
        std::string key(r.key());
        auto entry = read_entry(r);
        if (!entry) return fail(std::move(entry.error()));
        out.insert_or_assign(std::move(key), std::move(*entry));
    }
}

}  // namespace

std::string encode(const Entries& entries) {
    std::string out = "{";
    for (const auto& [key, e] : entries) {
        if (out.size() > 1) out += ',';
        json::append_string(out, key);
        out += ":{";
        if (e.person) {
            out += "\"person\":{\"name\":";
            json::append_string(out, e.person->name);
            out += ",\"email\":";
            json::append_string(out, e.person->email);
            out += "},";
        }
        if (e.channel) {
            out += "\"channel\":";
            if (*e.channel) json::append_string(out, **e.channel);
            else out += "null";
            out += ',';
        }
        out += "\"at\":" + std::to_string(e.at) + "}";
    }
    out += '}';
    return out;
}

Result<Entries> decode(std::string_view text) { return json::by_hand::whole(text, read_entries); }

NameBook::NameBook(std::filesystem::path path, asio::any_io_executor executor, asio::thread_pool& pool, Clock clock,
                   SteadyTime time, Entries entries)
    : path_(std::move(path)),
      executor_(std::move(executor)),
      pool_(pool),
      clock_(clock ? std::move(clock) : Clock(epoch_ms)),
      time_(std::move(time)),
      entries_(std::move(entries)),
      callback_(std::make_shared<const std::function<void()>>([] {})) {}

std::shared_ptr<NameBook> NameBook::open(std::filesystem::path path, asio::any_io_executor executor,
                                         asio::thread_pool& pool, Clock clock, SteadyTime time) {
    Entries entries;
    // A file that cannot be read (missing, no permission, not UTF-8) is simply no names yet.
    if (auto text = files::read_file(path); text && utf8::valid(*text)) {
        if (auto decoded = decode(*text)) entries = std::move(*decoded);
        else log::warn("slack names file unreadable; starting empty", {{"error", decoded.error().full()}});
    }
    return std::shared_ptr<NameBook>(
        new NameBook(std::move(path), std::move(executor), pool, std::move(clock), std::move(time), std::move(entries)));
}

void NameBook::attach(std::shared_ptr<store::Store> store) {
    on_change([store = std::move(store)] {
        auto sessions = store->list_sessions();
        if (!sessions) return;
        for (auto& s : *sessions) store->notify(std::move(s.key));
    });
}

void NameBook::on_change(std::function<void()> callback) {
    callback_ = std::make_shared<const std::function<void()>>(std::move(callback));
}

Entries NameBook::entries() const {
    return entries_;
}

bool NameBook::start_lookup(const std::string& key) {
    if (pending_.contains(key) || pending_.size() >= kMostLookups) return false;
    if (auto retry = retry_after_.find(key); retry != retry_after_.end() && retry->second > clock_()) return false;
    pending_.insert(key);
    return true;
}

std::optional<Person> NameBook::person(const std::string& key, const std::string& user, const std::string& token) {
    {
        if (auto e = entries_.find(key); e != entries_.end() && e->second.person) return e->second.person;
    }
    // A lookup ends by itself after its one Web API call.
    if (start_lookup(key)) asio::co_spawn(executor_, fill(shared_from_this(), Kind::person, key, user, token), asio::detached);
    return std::nullopt;
}

asio::awaitable<std::optional<Person>> NameBook::person_soon(std::string key, std::string user, std::string token,
                                                             std::chrono::milliseconds bound) {
    if (auto known = person(key, user, token)) co_return known;
    auto self = shared_from_this();
    // Not pending after `person`: a failed look-up not due again yet.
    auto ended = [self, key]() -> asio::awaitable<void> {
        while (self->pending_.contains(key)) co_await self->looked_up_.wait();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (ended() || self->time_.sleep(bound));
    if (auto e = self->entries_.find(key); e != self->entries_.end() && e->second.person) co_return e->second.person;
    co_return std::nullopt;
}

std::optional<std::string> NameBook::channel(const std::string& key, const std::string& channel,
                                             const std::string& token) {
    {
        if (auto e = entries_.find(key); e != entries_.end() && e->second.channel) return *e->second.channel;
    }
    if (start_lookup(key))  // ends by itself after its one Web API call
        asio::co_spawn(executor_, fill(shared_from_this(), Kind::channel, key, channel, token), asio::detached);
    return std::nullopt;
}

asio::awaitable<void> NameBook::fill(std::shared_ptr<NameBook> self, Kind kind, std::string key, std::string id,
                                     std::string token) {
    const bool person = kind == Kind::person;
    std::string method = person ? "users.info" : "conversations.info";
    web_api::Fields fields{{person ? "user" : "channel", std::move(id)}};
    auto answer = co_await web_api::call(self->pool_, std::move(method), std::move(fields), std::move(token));
    const std::uint64_t now = self->clock_();
    // Whatever the outcome, those waiting for this key look again (after the entry is made below).
    struct Wake {
        Event& event;
        ~Wake() { event.notify(); }
    } wake{self->looked_up_};
    {
        self->pending_.erase(key);
        if (person && !answer) {
            self->retry_after_[key] = now + kPersonRetryMs;
            co_return;
        }
        Entry& e = self->entries_[key];
        if (person) e.person = person_of(*answer);
        else e.channel.emplace(answer ? channel_of(*answer) : std::nullopt);
        e.at = now;
    }
    self->later();
}

void NameBook::later() {
    bool announce_now = false, save_now = false;
    {
        announce_now = !std::exchange(announce_pending_, true);
        save_now = !std::exchange(save_pending_, true);
    }
    // Both end by themselves after their short delay; cutting a save short would lose names.
    if (announce_now) asio::co_spawn(executor_, announce(shared_from_this()), asio::detached);
    if (save_now) asio::co_spawn(executor_, save(shared_from_this()), asio::detached);
}

asio::awaitable<void> NameBook::announce(std::shared_ptr<NameBook> self) {
    // Named: see base/gcc12_await.hpp.
    auto wait = self->time_.sleep(kAnnounceAfter);
    co_await std::move(wait);
    {
        self->announce_pending_ = false;
    }
    // The store's listing may take a while with many sessions: off the event loop, with the
    // callback taken here.
    auto call = [callback = self->callback_] {
        (*callback)();
        return true;
    };
    co_await offload(self->pool_, std::move(call));
}

asio::awaitable<void> NameBook::save(std::shared_ptr<NameBook> self) {
    auto wait = self->time_.sleep(kSaveAfter);
    co_await std::move(wait);
    // Encoded here, on the loop; only the file is written on the pool.
    self->save_pending_ = false;
    auto write = [writes = self->writes_, path = self->path_, text = encode(self->entries_),
                  serial = ++self->saves_] {
        writes->write(path, text, serial);
        return true;
    };
    co_await offload(self->pool_, std::move(write));
}

void NameBook::Writes::write(const std::filesystem::path& path, const std::string& text, std::uint64_t serial) {
    std::lock_guard lock(mutex);
    // Two pool threads may take two saves in either order: an older text never replaces a newer.
    if (serial <= written) return;
    written = serial;
    if (auto s = files::write_atomic(path, text); !s)
        log::warn("cannot save slack names", {{"error", s.error().full()}});
}

}  // namespace orvane::chat::names
