#include "chat/web_api.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <strings.h>

#include "base/blocking.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "former.hpp"

namespace orvane::chat::web_api {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kSlackBase = "https://slack.com/api";
constexpr unsigned kMaxWaits = 5;
// Answers up to this size are decoded on the loop: well under a millisecond's work.
constexpr std::size_t kReadOnLoop = 16 * 1024;

// What one request came to: a rate limit to wait out, an answer of success that the caller's
// reader took apart, or the decoded answer.
struct Sent {
    std::optional<std::uint64_t> retry_after;
    bj::value document;
    bool read = false;
};

std::optional<std::string_view> header(const http_client::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

// "30 s", or "200 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Reads an answer on the pool rather than on the event loop (answers such as conversation
// histories can be large): a rate limit to wait out, else through `read` when there is one and it
// takes the answer, else decoded whole.
Result<Sent> take_apart(const std::string& method, const http_client::Response& response, bool may_wait,
                        const Read& read) {
    if (response.status == 429 && may_wait) return Sent{retry_after_seconds(header(response.headers, "retry-after")), {}};
    if (read && read(response.body)) {
        Sent taken;
        taken.read = true;
        return taken;
    }
    auto document = json::parse(response.body);
    if (!document) {
        auto why = "slack " + method + ": the answer is not JSON (HTTP " + response.status_text() + ")";
        return fail(std::move(document.error()).context(std::move(why)));
    }
    return Sent{std::nullopt, std::move(*document)};
}

}  // namespace

std::string base_address() {
    auto set = former::var("SLACK_API");
    return set ? *set : std::string(kSlackBase);
}

std::string form_encode(const Fields& fields) {
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += boost::urls::encode(name, boost::urls::unreserved_chars, form);
        out += '=';
        out += boost::urls::encode(value, boost::urls::unreserved_chars, form);
    }
    return out;
}

namespace {

// A name or file name inside the quotes of a part's Content-Disposition.
std::string quoted_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

std::string multipart_encode(const Fields& fields, const FilePart& file, std::string_view boundary) {
    std::string out;
    auto open_part = [&](std::string_view name) {
        out.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"");
        out.append(quoted_name(name)).append("\"");
    };
    for (const auto& [name, value] : fields) {
        open_part(name);
        out.append("\r\n\r\n").append(value).append("\r\n");
    }
    open_part("file");
    out.append("; filename=\"").append(quoted_name(file.file_name)).append("\"\r\nContent-Type: ");
    for (char c : file.content_type)
        if (c != '\r' && c != '\n') out += c;
    out.append("\r\n\r\n").append(file.bytes).append("\r\n");
    out.append("--").append(boundary).append("--\r\n");
    return out;
}

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
    if (!header) return 1;
    std::string_view v = *header;
    for (char c : v)
        if (!((c >= 32 && c <= 126) || c == '\t')) return 1;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return 1;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 1;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return 1;
        n = n * 10 + digit;
    }
    return n;
}

Error transfer_failure(std::string_view what, Error error, std::chrono::milliseconds limit) {
    if (error.is("timeout"))
        return std::move(error).context(std::string(what) + ": timed out after " + limit_text(limit));
    // The client's own reason is the last of its chain; its first names the address.
    return with_reason(what, std::move(error));
}

Result<bj::value> answer_of(std::string_view method, bj::value document) {
    const bj::object* o = document.if_object();
    const bj::value* ok = o ? o->if_contains("ok") : nullptr;
    if (ok && ok->is_bool() && ok->get_bool()) return document;
    std::string error = "undefined";
    if (const bj::value* e = o ? o->if_contains("error") : nullptr)
        error = e->is_string() ? std::string(e->get_string()) : json::write(*e);
    return fail("slack " + std::string(method) + ": " + error);
}

namespace {

// `call`, with the answer's body going to `read` first when there is one: a null document then
// stands for an answer that `read` took.
asio::awaitable<Result<bj::value>> call_with(asio::thread_pool& pool, std::string method, Fields fields,
                                             std::string token, CallTimes times, Read read) {
    http_client::Request request;
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + token},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_encode(fields);
    request.timeout = times.request;
    for (unsigned waits = 0;; ++waits) {
        // The base is read for every request: a changed setting applies from the next one.
        request.url = base_address() + "/" + method;
        // The transfer waits on the loop, holding no thread; only its answer is read on the pool.
        auto sending = http_client::send(request);
        auto response = co_await std::move(sending);
        if (!response) co_return fail(transfer_failure("slack " + method, std::move(response.error()), request.timeout));
        // A short answer without a reader (most calls: auth.test, a post) is read here, sparing a
        // trip to the pool.
        const bool may_wait = waits < kMaxWaits;
        std::optional<Result<Sent>> got;
        if (!read && response->body.size() <= kReadOnLoop) {
            got.emplace(take_apart(method, *response, may_wait, read));
        } else {
            auto read_answer = [&method, &read, response = std::move(*response), may_wait] {
                return take_apart(method, response, may_wait, read);
            };
            // Named: see base/gcc12_await.hpp.
            auto reading = offload(pool, std::move(read_answer));
            got.emplace(co_await std::move(reading));
        }
        auto sent = CO_TRY(std::move(*got));
        if (sent.read) co_return bj::value();
        if (!sent.retry_after) {
            auto answer = answer_of(method, std::move(sent.document));
            // Success that the reader could not take apart: nothing of it was kept.
            if (answer && read) co_return fail("slack " + method + ": the answer could not be read");
            co_return answer;
        }
        // A longer wait would hold the caller (a thread's turn, a tool call) for as long as Slack says.
        if (*sent.retry_after > static_cast<std::uint64_t>(kLongestRateWait.count()))
            co_return fail("slack " + method + ": ratelimited");
        if (*sent.retry_after == 0) continue;
        co_await sleep_with(times.sleep, std::chrono::seconds(*sent.retry_after));
    }
}

}  // namespace

asio::awaitable<Result<bj::value>> call(asio::thread_pool& pool, std::string method, Fields fields,
                                        std::string token, CallTimes times) {
    return call_with(pool, std::move(method), std::move(fields), std::move(token), std::move(times), Read());
}

asio::awaitable<Status> call_read(asio::thread_pool& pool, std::string method, Fields fields, std::string token,
                                  Read read, CallTimes times) {
    // Named: see base/gcc12_await.hpp.
    auto calling =
        call_with(pool, std::move(method), std::move(fields), std::move(token), std::move(times), std::move(read));
    auto answer = co_await std::move(calling);
    CO_TRY(std::move(answer));
    co_return Status{};
}

}  // namespace orvane::chat::web_api
