#include "chat/chat.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "unicode.hpp"

namespace orvane::chat {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::size_t kLongestChannel = 64;
constexpr std::size_t kLongestTsPart = 20;
// How much of a refused value an error shows.
constexpr std::size_t kShown = 40;

bool all_of(std::string_view s, bool (*accept)(char)) {
    return std::all_of(s.begin(), s.end(), accept);
}
bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool digits(std::string_view s) { return !s.empty() && s.size() <= kLongestTsPart && all_of(s, digit); }

// A refused value as an error shows it: a JSON string, a long one cut.
std::string shown(std::string_view value) {
    std::string out;
    const auto kept = utf8::first_chars(value, kShown);
    json::append_string(out, kept);
    if (kept.size() < value.size()) out += "…";
    return out;
}

}  // namespace

Status plain_channel(std::string_view channel) {
    if (channel.empty() || channel.size() > kLongestChannel || !all_of(channel, letter_or_digit))
        return fail("channel " + shown(channel) + " is not 1 to 64 ASCII letters and digits");
    return {};
}

Status channel_id(std::string_view channel) {
    const auto capital_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || digit(c); };
    const bool kind = channel.starts_with('C') || channel.starts_with('G') || channel.starts_with('D');
    if (!kind || channel.size() < 2 || channel.size() > kLongestChannel || !all_of(channel, capital_or_digit))
        return fail("channel " + shown(channel) + " is not a Slack channel id (C, G or D, then capitals and digits)");
    return {};
}

Status plain_ts(std::string_view ts, std::string_view what) {
    const auto dot = ts.find('.');
    if (dot == std::string_view::npos || !digits(ts.substr(0, dot)) || !digits(ts.substr(dot + 1)))
        return fail(std::string(what) + " " + shown(ts) + " is not digits, a point and digits");
    return {};
}

Result<Person> read_person(json::Reader& r) {
    static constexpr std::array<json::Field, 2> keys{{{"name", true}, {"email", true}}};
    return json::by_hand::record<Person>(r, "struct Person", keys, [&](Person& p, std::size_t i) {
        return json::by_hand::into(r, i == 0 ? p.name : p.email, json::by_hand::string);
    });
}

bj::object to_json(const Person& person) {
    bj::object o;
    o["name"] = person.name;
    o["email"] = person.email;
    return o;
}

bj::object to_json(const SlackIdentity& identity) {
    bj::object o;
    o["team"] = identity.team;
    o["teamId"] = identity.team_id;
    o["url"] = identity.url;
    o["botUserId"] = identity.bot_user_id;
    o["botName"] = identity.bot_name;
    if (identity.bot_image) o["botImage"] = *identity.bot_image;
    else o["botImage"] = nullptr;
    return o;
}

std::string ChatSurface::bot_name() const { return {}; }

std::optional<std::string> ChatSurface::workspace() const { return std::nullopt; }

void ChatSurface::working(const ThreadRef&, const std::optional<std::string>&, const std::string&) {}

asio::awaitable<Result<bj::value>> ChatSurface::api(std::string method, bj::object) {
    co_return fail(method + ": this conversation has no API");
}

asio::awaitable<Status> ChatSurface::api_read(std::string method, bj::object args,
                                              std::function<bool(std::string_view)> read) {
    auto calling = api(method, std::move(args));
    auto got = co_await std::move(calling);
    auto answer = CO_TRY(std::move(got));
    if (!read(json::write(answer))) co_return fail(method + ": the answer could not be read");
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> ChatSurface::user_email(std::string) { co_return std::nullopt; }

std::optional<Person> ChatSurface::known_person(std::string_view) const { return std::nullopt; }

std::optional<std::string> ChatSurface::known_channel(std::string_view) const { return std::nullopt; }

asio::awaitable<std::optional<std::string>> ChatSurface::channel_name(std::string) { co_return std::nullopt; }

asio::awaitable<std::optional<Result<std::vector<HistoryMessage>>>> ChatSurface::history(ThreadRef, std::string,
                                                                                          std::size_t) {
    co_return std::nullopt;
}

namespace {

// What one window of the remaining text holds: where its characters end and where its breaks
// lie, each as a character position and a byte offset.
struct Window {
    std::size_t chars = 0;            // characters in the window (at most limit + 1)
    std::size_t limit_byte = 0;       // byte offset of character `limit` (the hard cut)
    std::size_t end_byte = 0;         // byte offset after the window
    std::size_t pair_char = 0, pair_byte = 0;  // the last "\n\n" that lies wholly inside
    bool has_pair = false;
    std::size_t line_char = 0, line_byte = 0;  // the last "\n"
    bool has_line = false;
};

// Scans the first limit + 1 characters of `text` from byte `from`.
Window scan(std::string_view text, std::size_t from, std::size_t limit) {
    Window w;
    std::size_t i = from;
    const std::size_t n = text.size();
    while (i < n && w.chars <= limit) {
        if (w.chars == limit) w.limit_byte = i;
        if (text[i] == '\n') {
            if (w.has_line && w.line_char + 1 == w.chars) {
                w.has_pair = true;
                w.pair_char = w.line_char;
                w.pair_byte = w.line_byte;
            }
            w.has_line = true;
            w.line_char = w.chars;
            w.line_byte = i;
            ++i;
        } else {
            ++i;
            while (i < n && unicode::continuation(static_cast<unsigned char>(text[i]))) ++i;
        }
        ++w.chars;
    }
    w.end_byte = i;
    return w;
}

}  // namespace

std::vector<std::string> split_for_slack(std::string_view text, std::size_t limit) {
    if (limit < 2) limit = 2;
    const std::size_t half = limit / 2;
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        Window w = scan(text, pos, limit);
        if (w.chars <= limit) {
            // What is left fits: the whole text as one piece (even empty), or the rest unless empty.
            if (first || pos < text.size()) pieces.emplace_back(text.substr(pos));
            return pieces;
        }
        std::size_t cut_byte = w.limit_byte;
        if (w.has_pair && w.pair_char >= half) cut_byte = w.pair_byte;
        else if (w.has_line && w.line_char >= half) cut_byte = w.line_byte;
        pieces.emplace_back(text.substr(pos, cut_byte - pos));
        pos = cut_byte;
        while (pos < text.size() && text[pos] == '\n') ++pos;
    }
}

}  // namespace orvane::chat
