#pragma once
// The names book: display names and e-mail addresses of Slack people and names of Slack
// channels, kept across restarts in slack-names.json, so that views and messages show a name at
// once. A question never waits: it answers what the book holds and, when it holds nothing
// usable, looks the name up in the background with the asking surface's bot token.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/steady_time.hpp"
#include "chat/chat.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::store {
class Store;
}

namespace orvane::chat::names {

// What the book knows under one key: "u:<team>:<user>" for a person, "c:<team>:<channel>" for a
// channel.
struct Entry {
    std::optional<Person> person;
    // Absent: not looked up; holding none: known without a name (a direct conversation, or a
    // look-up that failed); else the channel's name.
    std::optional<std::optional<std::string>> channel;
    // Milliseconds since the Unix epoch when the entry was last filled (informational).
    std::uint64_t at = 0;
    bool operator==(const Entry&) const = default;
};

using Entries = std::map<std::string, Entry, std::less<>>;

// The file's text: one compact JSON object; "person" only when there is one, "channel" only when
// known (null for known without a name), "at" always.
std::string encode(const Entries& entries);
// Reads the file's text; "at" is required, a key repeated inside an entry or a person fails.
Result<Entries> decode(std::string_view text);

// Invariants:
// 1. At most one look-up runs per key (`pending_`); a person whose look-up failed is not asked
//    again before its retry time; a channel whose look-up failed is kept as known without a name.
// 2. Entries only grow; an entry with a person or a channel value is never looked up again.
// 3. `announce_pending_` / `save_pending_` are set while an announcement / a save is waiting: all
//    changes within 200 ms make one call of the change callback, all within 2 s one write, and a
//    change after a save encoded the entries schedules another.
// 4. The book lives on the event loop: its questions, look-ups, timers and the encoding of a save
//    run there, and its state takes no lock. The pool gets values only: the callback to call, and
//    a save's text to write. Saves write one at a time, and a text encoded earlier never replaces
//    one encoded later.
class NameBook : public std::enable_shared_from_this<NameBook> {
public:
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::uint64_t()>;

    // Reads the book's file (blocking); a missing or unreadable file gives an empty book (the
    // latter with a warning). Look-ups and timers run on `executor`, transfers and writes on `pool`;
    // the delays of announcements and saves are waited with `time`.
    static std::shared_ptr<NameBook> open(std::filesystem::path path, boost::asio::any_io_executor executor,
                                          boost::asio::thread_pool& pool, Clock clock = {},
                                          SteadyTime time = SteadyTime::real());

    // From now on changes announce every session of the store as changed, so that views showing
    // names are drawn again.
    void attach(std::shared_ptr<store::Store> store);
    // Replaces the change callback (called on the blocking pool, so it must not touch the loop's
    // state).
    void on_change(std::function<void()> callback);

    // The person under `key`; none (and a look-up of `user` in the background) when unknown.
    std::optional<Person> person(const std::string& key, const std::string& user, const std::string& token);
    // The person under `key` as soon as the book knows them: at once when it does; else their
    // look-up is started (or the one running joined) and waited for, at most `bound`. None when
    // the look-up failed, a failed one is not due again yet, or the bound passed first.
    boost::asio::awaitable<std::optional<Person>> person_soon(std::string key, std::string user, std::string token,
                                                              std::chrono::milliseconds bound);
    // The channel's name under `key`; none when unknown (then looked up) or known without a name.
    std::optional<std::string> channel(const std::string& key, const std::string& channel, const std::string& token);

    // Schedules the announcement (200 ms) and the save (2 s) of a change.
    void later();

    // A copy of what the book holds.
    Entries entries() const;

    NameBook(const NameBook&) = delete;
    NameBook& operator=(const NameBook&) = delete;

private:
    enum class Kind { person, channel };
    NameBook(std::filesystem::path path, boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
             Clock clock, SteadyTime time, Entries entries);

    // Answers whether a look-up of `key` should start now, and marks it pending then.
    bool start_lookup(const std::string& key);
    static boost::asio::awaitable<void> fill(std::shared_ptr<NameBook> self, Kind kind, std::string key,
                                             std::string id, std::string token);
    static boost::asio::awaitable<void> announce(std::shared_ptr<NameBook> self);
    static boost::asio::awaitable<void> save(std::shared_ptr<NameBook> self);

    // Constant after construction.
    const std::filesystem::path path_;
    const boost::asio::any_io_executor executor_;
    boost::asio::thread_pool& pool_;
    const Clock clock_;
    const SteadyTime time_;

    // Loop only (invariant 4).
    Entries entries_;
    std::set<std::string, std::less<>> pending_;
    std::map<std::string, std::uint64_t, std::less<>> retry_after_;
    // Wakes those waiting for a person whenever a look-up ends.
    Event looked_up_;
    bool announce_pending_ = false;
    bool save_pending_ = false;
    std::shared_ptr<const std::function<void()>> callback_;
    // The serial of the latest save encoded.
    std::uint64_t saves_ = 0;

    // The blocking pool's side: the file's writes, one at a time (the pool has two threads).
    struct Writes {
        // Writes the text unless a later save's text was written already.
        void write(const std::filesystem::path& path, const std::string& text, std::uint64_t serial);
        std::mutex mutex;
        // Guarded by `mutex`: the serial of the latest text written.
        std::uint64_t written = 0;
    };
    const std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

}  // namespace orvane::chat::names
