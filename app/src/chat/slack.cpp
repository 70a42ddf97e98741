#include "chat/slack.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <set>

#include "base/backoff.hpp"
#include "base/blocking.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "config.hpp"
#include "chat/internal.hpp"
#include "chat/names.hpp"
#include "chat/status.hpp"
#include "chat/web_api.hpp"

namespace orvane::chat::slack {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::size_t kPieceLimit = 3500;
constexpr std::chrono::seconds kUploadLimit{300};
constexpr int kSharePolls = 10;
constexpr std::chrono::milliseconds kSharePollPause{500};
// A thread's history stops after this many pages even when Slack offers more.
constexpr int kMostHistoryPages = 50;

using json::lenient::at_path;
using json::lenient::member;
using json::lenient::owned_text;

bool has_visible(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

// A Slack timestamp (or any decimal number) as a number; none when it does not read as one.
std::optional<double> decimal(std::string_view s) {
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

// The ts of the message that shared a file into the channel, from a file object.
std::optional<std::string> share_ts(const bj::value& file, const std::string& channel) {
    for (std::string_view kind : {"public", "private"}) {
        const bj::value* list = member(at_path(file, "shares", kind), channel);
        const bj::array* a = list ? list->if_array() : nullptr;
        if (a && !a->empty())
            if (auto ts = owned_text(member(&a->front(), "ts"))) return ts;
    }
    return std::nullopt;
}

// The bot's name and image from its "users.info" answer.
void bot_profile(const bj::value& info, SlackIdentity& id) {
    for (const bj::value* v : {at_path(info, "user", "profile", "display_name"),
                               at_path(info, "user", "real_name"), at_path(info, "user", "profile", "real_name")}) {
        auto name = owned_text(v);
        if (name && has_visible(*name)) {
            id.bot_name = std::move(*name);
            break;
        }
    }
    for (std::string_view key : {"image_72", "image_48", "image_original"}) {
        auto image = owned_text(at_path(info, "user", "profile", key));
        if (image && image->starts_with("https://")) {
            id.bot_image = std::move(*image);
            break;
        }
    }
}

// A person from a "users.info" answer; the e-mail address in lower case.
Person person_of(const bj::value& info) {
    Person person;
    for (const bj::value* v :
         {at_path(info, "user", "profile", "display_name"), at_path(info, "user", "real_name"),
          at_path(info, "user", "name")}) {
        auto name = owned_text(v);
        if (name && !name->empty()) {
            person.name = std::move(*name);
            break;
        }
    }
    person.email = owned_text(at_path(info, "user", "profile", "email")).value_or("");
    std::transform(person.email.begin(), person.email.end(), person.email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return person;
}

// Form fields from names and values in turn: form("user", id, "limit", "200").
template <class... S>
web_api::Fields form(const S&... names_and_values) {
    const std::string flat[] = {std::string(names_and_values)...};
    web_api::Fields out;
    for (std::size_t i = 0; i + 1 < sizeof...(S); i += 2) out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

bj::object file_entry(const std::string& id, const std::string& title) { return {{"id", id}, {"title", title}}; }

std::string now_ts() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return internal::format_ts(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)));
}

}  // namespace

Result<std::shared_ptr<SlackSurface>> SlackSurface::create(asio::any_io_executor executor, asio::thread_pool& pool,
                                                           std::string app_token, std::string bot_token,
                                                           std::shared_ptr<names::NameBook> names,
                                                           SocketTimes times) {
    if (!app_token.starts_with(kAppTokenPrefix))
        return fail("slack.appToken must be an app-level token (" + std::string(kAppTokenPrefix) + "…)");
    if (!bot_token.starts_with(kBotTokenPrefix))
        return fail("slack.botToken must be a bot token (" + std::string(kBotTokenPrefix) + "…)");
    return std::shared_ptr<SlackSurface>(new SlackSurface(std::move(executor), pool, std::move(app_token),
                                                          std::move(bot_token), std::move(names), times));
}

SlackSurface::SlackSurface(asio::any_io_executor executor, asio::thread_pool& pool, std::string app_token,
                           std::string bot_token, std::shared_ptr<names::NameBook> names, SocketTimes times)
    : executor_(executor),
      pool_(pool),
      app_token_(std::move(app_token)),
      bot_token_(std::move(bot_token)),
      names_(std::move(names)),
      times_(times),
      statuses_(std::make_unique<status::StatusTable>(
          executor,
          [&pool, token = bot_token_](std::string method, web_api::Fields fields) -> asio::awaitable<Status> {
              auto answer = co_await web_api::call(pool, std::move(method), std::move(fields), token);
              CO_TRY(std::move(answer));
              co_return Status{};
          })),
      socket_state_(std::make_shared<const SocketState>()),
      stop_signal_(std::make_shared<const bool>(false)),
      tasks_(executor, "slack") {}

SlackSurface::~SlackSurface() = default;

asio::awaitable<Result<bj::value>> SlackSurface::call(std::string method, web_api::Fields fields) const {
    return web_api::call(pool_, std::move(method), std::move(fields), bot_token_);
}

std::string SlackSurface::bot_user_id() const {
    return identity_ ? identity_->bot_user_id : std::string();
}

std::string SlackSurface::bot_name() const {
    return identity_ ? identity_->bot_name : std::string();
}

std::optional<std::string> SlackSurface::workspace() const {
    if (!identity_ || identity_->team_id.empty()) return std::nullopt;
    return identity_->team_id;
}

std::optional<SlackIdentity> SlackSurface::identity() const {
    return identity_;
}

SocketState SlackSurface::socket() const { return *socket_state_.borrow(); }

watch::Receiver<SocketState> SlackSurface::changes() const { return socket_state_.subscribe(); }

void SlackSurface::publish(bool connected, std::optional<std::string> detail) {
    SocketState next{connected, std::move(detail)};
    if (*socket_state_.borrow() == next) return;
    socket_state_.send(std::make_shared<const SocketState>(std::move(next)));
}

void SlackSurface::disconnected() { publish(false, socket_state_.borrow()->detail); }

asio::awaitable<Result<SlackIdentity>> bot_identity(asio::thread_pool& pool, std::string bot_token) {
    auto authing = web_api::call(pool, "auth.test", web_api::Fields(), bot_token);
    auto authed = co_await std::move(authing);
    auto auth = CO_TRY(std::move(authed));
    SlackIdentity id;
    id.team = owned_text(member(&auth, "team")).value_or("");
    id.team_id = owned_text(member(&auth, "team_id")).value_or("");
    id.url = owned_text(member(&auth, "url")).value_or("");
    id.bot_user_id = owned_text(member(&auth, "user_id")).value_or("");
    id.bot_id = owned_text(member(&auth, "bot_id")).value_or("");
    auto asking = web_api::call(pool, "users.info", form("user", id.bot_user_id), std::move(bot_token));
    auto info = co_await std::move(asking);
    if (info) bot_profile(*info, id);
    if (id.bot_name.empty()) id.bot_name = owned_text(member(&auth, "user")).value_or("");
    co_return id;
}

asio::awaitable<Status> SlackSurface::start(std::shared_ptr<ChatSurface>, InboundHandler inbound) {
    auto got = co_await bot_identity(pool_, bot_token_);
    auto id = CO_TRY(std::move(got));
    log::info("slack authenticated", {{"bot_user_id", id.bot_user_id}, {"team", id.team}});
    {
        identity_ = std::move(id);
    }
    tasks_.spawn(connect_loop(shared_from_this(), std::move(inbound)));
    co_return Status{};
}

asio::awaitable<Status> SlackSurface::refresh_identity() {
    auto got = co_await bot_identity(pool_, bot_token_);
    auto id = CO_TRY(std::move(got));
    {
        identity_ = std::move(id);
    }
    socket_state_.send(socket_state_.borrow());
    co_return Status{};
}

asio::awaitable<void> SlackSurface::stop() {
    stop_signal_.send(std::make_shared<const bool>(true));
    co_await tasks_.shutdown(TaskGroup::kStopLimit);
}

asio::awaitable<std::optional<Person>> SlackSurface::look_up(const std::string& user) {
    // A person in the names book is answered at once; a new one waits for its look-up, started at
    // the envelope, only so long: then the caller goes on with the id.
    if (names_) co_return co_await names_->person_soon(book_key('u', user), user, bot_token_, kNewPersonWait);
    {
        if (auto it = people_.find(user); it != people_.end()) co_return it->second;
    }
    auto info = co_await call("users.info", form("user", user));
    if (!info) co_return std::nullopt;
    Person person = person_of(*info);
    people_[user] = person;
    co_return person;
}

asio::awaitable<std::optional<std::string>> SlackSurface::user_name(std::string user) {
    auto person = co_await look_up(user);
    if (!person || person->name.empty()) co_return std::nullopt;
    co_return person->name;
}

asio::awaitable<std::optional<std::string>> SlackSurface::user_email(std::string user) {
    auto person = co_await look_up(user);
    if (!person || person->email.empty()) co_return std::nullopt;
    co_return person->email;
}

std::string SlackSurface::book_key(char kind, std::string_view id) const {
    std::string key{kind};
    key += ':';
    key += workspace().value_or("?");
    key += ':';
    key += id;
    return key;
}

std::optional<Person> SlackSurface::known_person(std::string_view user) const {
    if (!names_) return std::nullopt;
    return names_->person(book_key('u', user), std::string(user), bot_token_);
}

std::optional<std::string> SlackSurface::known_channel(std::string_view channel) const {
    if (!names_) return std::nullopt;
    return names_->channel(book_key('c', channel), std::string(channel), bot_token_);
}

asio::awaitable<std::optional<std::string>> SlackSurface::channel_name(std::string channel) {
    {
        if (auto it = channels_.find(channel); it != channels_.end()) co_return it->second;
    }
    auto info = co_await call("conversations.info", form("channel", channel));
    std::optional<std::string> name;
    if (info) {
        const bj::value* im = at_path(*info, "channel", "is_im");
        bool is_im = im && im->is_bool() && im->get_bool();
        auto n = owned_text(at_path(*info, "channel", "name"));
        if (!is_im && n && !n->empty()) name = std::move(n);
    }
    channels_[channel] = name;
    co_return name;
}

namespace {

// A raw call's arguments as form fields: strings as they are, other values as JSON, nulls left out.
web_api::Fields fields_of(const bj::object& args) {
    web_api::Fields fields;
    for (const auto& [key, value] : args) {
        if (value.is_null()) continue;
        fields.emplace_back(std::string(key),
                            value.is_string() ? std::string(value.get_string()) : json::write(value));
    }
    return fields;
}

}  // namespace

asio::awaitable<Result<bj::value>> SlackSurface::api(std::string method, bj::object args) {
    co_return co_await call(std::move(method), fields_of(args));
}

asio::awaitable<Status> SlackSurface::api_read(std::string method, bj::object args,
                                               std::function<bool(std::string_view)> read) {
    co_return co_await web_api::call_read(pool_, std::move(method), fields_of(args), bot_token_, std::move(read));
}

void SlackSurface::working(const ThreadRef& thread, const std::optional<std::string>& message_ts,
                           const std::string& status) {
    statuses_->working(thread.channel, thread.thread_ts, message_ts, status);
}

asio::awaitable<Result<std::string>> SlackSurface::post(ThreadRef thread, std::string text,
                                                        std::vector<store::Attachment> attachments) {
    // 1. Every file, one after another; a failing one stops the post before any text.
    std::vector<std::pair<std::string, std::string>> uploaded;  // (file id, name)
    for (const auto& attachment : attachments) {
        // Named: see base/gcc12_await.hpp.
        const std::string file_path = attachment.path;
        auto read = [&file_path] { return files::read_file(file_path, kLargestAttachment); };
        auto bytes = co_await offload(pool_, read);
        if (!bytes)
            co_return fail(with_reason("slack upload of " + attachment.name, std::move(bytes.error())));
        web_api::Fields ask = form("filename", attachment.name, "length", std::to_string(bytes->size()));
        auto asked = co_await call("files.getUploadURLExternal", std::move(ask));
        auto address = CO_TRY(std::move(asked));
        auto url = owned_text(member(&address, "upload_url"));
        auto file_id = owned_text(member(&address, "file_id"));
        if (!url || !file_id) co_return fail("slack files.getUploadURLExternal: no upload_url");
        http_client::Request upload;
        upload.method = "POST";
        upload.url = std::move(*url);
        // The raw bytes alone: no token goes to the upload address, and no content type.
        upload.headers.emplace_back("Content-Type", "");
        upload.body = std::move(*bytes);
        upload.timeout = kUploadLimit;
        // Named: see base/gcc12_await.hpp.
        auto sending = http_client::send(std::move(upload));
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return fail(
                web_api::transfer_failure("slack upload of " + attachment.name, std::move(sent.error()), kUploadLimit));
        if (!sent->ok()) co_return fail("slack upload of " + attachment.name + ": HTTP " + sent->status_text());
        uploaded.emplace_back(std::move(*file_id), attachment.name);
    }

    // 2. The text in pieces.
    std::optional<std::string> first_ts;
    for (auto& piece : split_for_slack(text, kPieceLimit)) {
        if (piece.empty()) continue;
        auto sent = co_await call("chat.postMessage", form("channel", thread.channel, "thread_ts", thread.thread_ts,
                                                            "text", piece, "unfurl_links", "false"));
        auto posted = CO_TRY(std::move(sent));
        if (!first_ts) first_ts = owned_text(member(&posted, "ts"));
    }
    if (uploaded.empty()) {
        if (first_ts) co_return *first_ts;
        co_return fail("nothing to post");
    }

    // 3. One completion shares every file into the thread.
    bj::array files;
    for (const auto& [id, name] : uploaded) files.push_back(file_entry(id, name));
    auto finished = co_await call("files.completeUploadExternal", form("files", json::write(files), "channel_id",
                                                                 thread.channel, "thread_ts", thread.thread_ts));
    auto completed = CO_TRY(std::move(finished));
    if (first_ts) co_return *first_ts;

    // 4. Files alone: the ts of the message that shared them, which may show up only later.
    const bj::value* shared = member(&completed, "files");
    if (shared && shared->is_array() && !shared->get_array().empty())
        if (auto ts = share_ts(shared->get_array().front(), thread.channel)) co_return *ts;
    for (int i = 0; i < kSharePolls; ++i) {
        co_await timer_sleep(kSharePollPause);
        auto info = co_await call("files.info", form("file", uploaded.front().first));
        if (!info) break;
        if (const bj::value* file = member(&*info, "file"))
            if (auto ts = share_ts(*file, thread.channel)) co_return *ts;
    }
    log::warn("slack: shared files without text, their message's ts did not show up");
    co_return now_ts();
}

asio::awaitable<std::optional<Result<std::vector<HistoryMessage>>>> SlackSurface::history(ThreadRef thread,
                                                                                          std::string before,
                                                                                          std::size_t limit) {
    const std::string bot = bot_user_id();
    const std::optional<double> bound = decimal(before);
    std::deque<HistoryMessage> kept;
    std::optional<std::string> cursor;
    // A cursor Slack hands out twice would page for ever.
    std::set<std::string, std::less<>> cursors;
    for (int pages = 0;; ++pages) {
        if (pages == kMostHistoryPages) {
            log::warn("slack: a thread's history ends after its page limit",
                      {{"channel", thread.channel}, {"thread_ts", thread.thread_ts}, {"pages", std::to_string(pages)}});
            break;
        }
        web_api::Fields fields = form("channel", thread.channel, "ts", thread.thread_ts, "limit", "200");
        if (cursor) fields.emplace_back("cursor", *cursor);
        auto page = co_await call("conversations.replies", std::move(fields));
        if (!page) co_return Result<std::vector<HistoryMessage>>(fail(std::move(page.error())));
        if (const bj::value* messages = member(&*page, "messages"); messages && messages->is_array()) {
            for (const auto& m : messages->get_array()) {
                const bj::value* user = member(&m, "user");
                const bj::value* bot_id = member(&m, "bot_id");
                const bj::value* author = user ? user : bot_id;
                HistoryMessage h;
                h.user = author && author->is_string() ? std::string(author->get_string()) : "unknown";
                h.ts = owned_text(member(&m, "ts")).value_or("");
                h.text = owned_text(member(&m, "text")).value_or("");
                h.bot = (bot_id && !bot_id->is_null()) || h.user == bot;
                if (bound && decimal(h.ts).value_or(0) >= *bound) continue;
                kept.push_back(std::move(h));
                if (kept.size() > limit) kept.pop_front();
            }
        }
        cursor = owned_text(at_path(*page, "response_metadata", "next_cursor"));
        if (!cursor || cursor->empty()) break;
        if (!cursors.insert(*cursor).second) {
            log::warn("slack: a thread's history ends at a cursor given twice",
                      {{"channel", thread.channel}, {"thread_ts", thread.thread_ts}});
            break;
        }
    }
    co_return Result<std::vector<HistoryMessage>>(std::vector<HistoryMessage>(kept.begin(), kept.end()));
}

ConnectionFactory surface_factory(asio::any_io_executor executor, asio::thread_pool& pool,
                                  std::shared_ptr<names::NameBook> names) {
    return [executor, &pool, names](const config::Connect& connect) -> Result<std::shared_ptr<Connection>> {
        auto surface = SlackSurface::create(executor, pool, connect.app_token, connect.bot_token, names);
        if (!surface) return fail(std::move(surface.error()));
        return std::shared_ptr<Connection>(std::move(*surface));
    };
}

}  // namespace orvane::chat::slack
