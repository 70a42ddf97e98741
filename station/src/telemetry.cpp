#include "telemetry.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "runtime/uuid.hpp"
#include "unicode.hpp"

namespace orvane::telemetry {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string home_of(const std::optional<std::string>& given) {
    if (given) return *given;
    const char* env = std::getenv("HOME");
    if (!env || !utf8::valid(env)) return {};
    return env;
}

// Where a home name after "/Users/" or "/home/" ends.
bool ends_name(char32_t c) {
    return unicode::white_space(c) || c == '/' || c == ':' || c == '\'' || c == '"' || c == '(' || c == ')';
}

struct QuotePair {
    std::string_view open;
    std::string_view close;
};
constexpr QuotePair kQuotes[] = {{"\"", "\""}, {"'", "'"}, {"`", "`"}, {"\u201C", "\u201D"}, {"\u300C", "\u300D"}};

// The sink the log's ERROR events go to: set once, never freed (read from any thread).
std::atomic<ErrorReports*> slot{nullptr};
std::shared_ptr<ErrorReports>* slot_owner = nullptr;

}  // namespace

std::optional<ProjectKey> built_key(const fs::path& dir) {
    auto bytes = files::read_file(dir / "posthog.json", 64 * 1024);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = parsed->get_object();
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        const auto* v = o.if_contains(name);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    auto key = text("key");
    auto host = text("host");
    auto release = text("release");
    if (!key || !host || !release) return std::nullopt;
    return ProjectKey{std::move(*key), std::move(*host), std::move(*release)};
}

std::string scrub_paths(std::string_view text, std::string_view home) {
    std::string homed;
    if (!home.empty() && home != "/") {
        for (std::size_t at = 0;;) {
            auto found = text.find(home, at);
            if (found == std::string_view::npos) {
                homed.append(text.substr(at));
                break;
            }
            homed.append(text.substr(at, found - at));
            homed += '~';
            at = found + home.size();
        }
        text = homed;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        std::size_t prefix = rest.starts_with("/Users/") ? 7 : rest.starts_with("/home/") ? 6 : 0;
        if (prefix != 0) {
            std::size_t end = i + prefix;
            while (end < text.size()) {
                std::size_t next = end;
                if (ends_name(unicode::next(text, next))) break;
                end = next;
            }
            if (end > i + prefix) {
                out += '~';
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string scrub_message(std::string_view text, std::string_view home) {
    const std::string paths = scrub_paths(text, home);
    const std::string_view s = paths;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const QuotePair* pair = nullptr;
        for (const auto& q : kQuotes)
            if (s.substr(i).starts_with(q.open)) pair = &q;
        if (pair) {
            auto close = s.find(pair->close, i + pair->open.size());
            if (close != std::string_view::npos) {
                out += pair->open;
                out += "\u2026";
                out += pair->close;
                i = close + pair->close.size();
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::string batch_url(std::string_view host) {
    while (host.ends_with('/')) host.remove_suffix(1);
    return std::string(host) + "/batch/";
}

bool errors_on(const fs::path& config) {
    auto bytes = files::read_file(config);
    if (!bytes) return false;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return false;
    const auto* t = parsed->get_object().if_contains("telemetry");
    if (!t || !t->is_object()) return false;
    const auto* errors = t->get_object().if_contains("errors");
    return errors && errors->is_bool() && errors->get_bool();
}

ErrorReports::ErrorReports(ReportSetup setup)
    : setup_(std::move(setup)), home_(home_of(setup_.home)), id_(runtime::uuid()) {}

ErrorReports::~ErrorReports() = default;

std::shared_ptr<ErrorReports> ErrorReports::create(asio::any_io_executor executor, ReportSetup setup) {
    auto sink = std::shared_ptr<ErrorReports>(new ErrorReports(std::move(setup)));
    if (sink->setup_.key && sink->setup_.pool) {
        auto [tx, rx] = queue::channel<bj::value>(executor);
        sink->queue_.emplace(std::move(tx));
        sink->waiting_ = std::make_shared<queue::Receiver<bj::value>>(std::move(rx));
        sink->sender_ = std::make_shared<TaskGroup>(executor, "error reports");
        sink->sender_->spawn(send(*sink->setup_.key, sink->waiting_, sink->setup_.pool, sink->setup_.request_limit,
                                  sink->cancel_));
    }
    return sink;
}

bool ErrorReports::active() const {
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return false;
    }
    return setup_.enabled && setup_.enabled();
}

bj::value ErrorReports::event(std::string_view text, const std::optional<std::string>& error) const {
    std::optional<std::string> station = setup_.station ? setup_.station() : std::nullopt;
    bj::object exception;
    exception["type"] = "Error";
    exception["value"] = scrub_message(error ? std::string_view(*error) : text, home_);
    exception["mechanism"] = bj::object{{"handled", true}, {"synthetic", false}};
    bj::object properties;
    properties["$exception_list"] = bj::array{std::move(exception)};
    // Quoted passages leave the log too: error texts quote outside values (a token in the wrong
    // field of a configuration, a chat text), and none of them should leave the machine.
    properties["log"] = scrub_message(text, home_);
    properties["station"] = station ? bj::value(*station) : bj::value(nullptr);
    properties["release"] = setup_.key ? bj::value(setup_.key->release) : bj::value(nullptr);
    properties["$process_person_profile"] = false;
    properties["$lib"] = "orvane-station";
    bj::object out;
    out["event"] = "$exception";
    out["distinct_id"] = station ? "station:" + *station : id_;
    out["timestamp"] = clock::iso(clock::now_ms());
    out["properties"] = std::move(properties);
    return out;
}

void ErrorReports::report(std::string_view text, const std::optional<std::string>& error) {
    if (!active()) return;
    auto built = event(text, error);
    std::lock_guard lock(mutex_);
    if (queue_) queue_->send(std::move(built));
}

asio::awaitable<void> ErrorReports::flush() {
    std::shared_ptr<TaskGroup> sender;
    {
        std::lock_guard lock(mutex_);
        // The last sending end goes: the sender takes what waits and ends.
        queue_.reset();
        sender = std::move(sender_);
    }
    if (!sender) co_return;
    // A POST on its way is told to give up a little before the limit, so that the wait ends in it.
    const auto grace = std::min(setup_.flush_limit / 5, std::chrono::milliseconds(1000));
    if (co_await sender->wait(setup_.flush_limit - grace) == 0) co_return;
    cancel_->store(true);
    sender->stop();
    (void)co_await sender->wait(grace);
}

void ErrorReports::flush_now() {
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        queue_.reset();
    }
    auto waiting = waiting_->take_all();
    if (waiting.empty() || !setup_.key) return;
    bj::array batch;
    batch.reserve(waiting.size());
    for (auto& e : waiting) batch.push_back(std::move(e));
    (void)post_batch(batch_url(setup_.key->host), setup_.key->key, std::move(batch), setup_.flush_limit, nullptr);
}

Result<http_client::Response> post_batch(const std::string& url, std::string api_key, bj::array batch,
                                         std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
    http_client::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"content-type", "application/json"}};
    request.body = json::write(bj::object{{"api_key", std::move(api_key)}, {"batch", std::move(batch)}});
    request.timeout = limit;
    request.cancel = cancel;
    return http_client::perform(request);
}

asio::awaitable<void> send(ProjectKey key, std::shared_ptr<queue::Receiver<bj::value>> events, PoolRef pool,
                           std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel) {
    const std::string url = batch_url(key.host);
    for (;;) {
        auto first = co_await events->recv();
        if (!first) co_return;
        // A burst leaves thousands of events waiting. The loop takes them in one step; the batch
        // is made of them, written, and freed with the request on the pool: megabytes of text
        // and a growing array whose fresh pages fault in, which the loop must not stop for.
        // Everything by value: the pool's work may outlive this task when a stop gives up on it.
        auto post = [url, api_key = key.key, limit, cancel, first = std::move(*first),
                     waiting = events->take_all()]() mutable {
            bj::array batch;
            batch.reserve(waiting.size() + 1);
            batch.push_back(std::move(first));
            for (auto& e : waiting) batch.push_back(std::move(e));
            waiting = {};
            return post_batch(url, std::move(api_key), std::move(batch), limit, cancel.get());
        };
        // Named: see base/gcc12_await.hpp.
        auto sending = offload(pool.get(), std::move(post));
        auto answer = co_await std::move(sending);
        if (!answer) log::warn("error reports not sent", {{"error", answer.error().full()}});
        else if (answer->status >= 400)
            log::warn("error reports not sent", {{"error", "capture service answered " + answer->status_text()}});
    }
}

void install(std::shared_ptr<ErrorReports> sink) {
    ErrorReports* none = nullptr;
    if (!sink || !slot.compare_exchange_strong(none, sink.get(), std::memory_order_acq_rel)) return;
    // Kept for the process: the hook may run on any thread until the end.
    slot_owner = new std::shared_ptr<ErrorReports>(std::move(sink));
    log::set_error_hook([](const log::ErrorText& e) {
        if (auto* s = slot.load(std::memory_order_acquire)) s->report(e.text, e.error);
    });
    log::set_exit_hook([] {
        if (auto* s = slot.load(std::memory_order_acquire)) s->flush_now();
    });
}

asio::awaitable<void> shutdown() {
    auto* s = slot.load(std::memory_order_acquire);
    if (s) co_await s->flush();
}

}  // namespace orvane::telemetry
