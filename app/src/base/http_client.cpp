#include "base/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <memory>
#include <strings.h>
#include <mutex>
#include <vector>

namespace orvane::http_client {

namespace {

// libcurl is loaded by the first request rather than at exec: with the libraries it brings
// (TLS, Kerberos, LDAP, SSH, RTMP), mapping and relocating it was about a third of the process's
// start, and a station that makes no request never pays for it. 4 is the ABI the headers
// describe: libcurl has kept that name since 2006 and promises to keep it.
constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

struct Loaded {
    Curl curl;
    std::string error;  // empty when loaded
};

template <class F>
bool resolve(void* lib, const char* name, F& into) {
    into = reinterpret_cast<F>(::dlsym(lib, name));
    return into != nullptr;
}

Loaded load() {
    Loaded out;
    // Kept open for the process's life: handles and their connections outlive any one caller.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        out.error = std::string("the HTTP client library could not be loaded: ") + (why ? why : kLibrary);
        return out;
    }
    Curl& c = out.curl;
    const bool all = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
                     resolve(lib, "curl_easy_cleanup", c.easy_cleanup) && resolve(lib, "curl_easy_reset", c.easy_reset) &&
                     resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                     resolve(lib, "curl_easy_perform", c.easy_perform) &&
                     resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
                     resolve(lib, "curl_slist_append", c.slist_append) &&
                     resolve(lib, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
        const char* why = ::dlerror();
        out.error = std::string("the HTTP client library is not whole: ") + (why ? why : kLibrary);
        return out;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = "the HTTP client library could not start";
    return out;
}

// Loaded once for the process, by whichever request comes first.
const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

// The library's functions; reached only after `loaded()` said it loaded.
const Curl& lib() { return loaded().curl; }

struct Cleanup {
    void operator()(CURL* h) const { lib().easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, Cleanup>;

// Finished handles wait here for the next request. A handle keeps its connections (and its DNS
// and TLS session caches) across curl_easy_reset, so a request that takes one reuses an open
// connection to the same server. Each handle serves one request at a time.
class Idle {
public:
    Handle take() {
        {
            std::lock_guard lock(mutex_);
            if (!handles_.empty()) {
                Handle h = std::move(handles_.back());
                handles_.pop_back();
                lib().easy_reset(h.get());
                return h;
            }
        }
        return Handle(lib().easy_init());
    }
    void give_back(Handle h) {
        std::lock_guard lock(mutex_);
        // Beyond this many idle handles (requests that ran at once), the extra ones close.
        if (handles_.size() < kMaxIdle) handles_.push_back(std::move(h));
    }

private:
    static constexpr std::size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::vector<Handle> handles_;
};

// One for the process: every caller shares the open connections.
Idle& idle() {
    static Idle pool;
    return pool;
}

// Where the answer goes, and how much of it may come. Returning less than was given makes curl
// end the transfer with a write error, which `perform` turns into the limit's text.
struct Sink {
    Response& response;
    std::size_t limit;
    const Request& request;
    CURL* handle = nullptr;
    std::size_t head_bytes = 0;
    bool over = false;
    bool refused = false;
};

// The stated length of the answer whose head was just read, when it states one.
std::optional<std::uint64_t> stated_length(const Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (k.size() != 14 || strncasecmp(k.c_str(), "content-length", 14) != 0) continue;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && end == v.data() + v.size()) return n;
    }
    return std::nullopt;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t len = size * n;  // curl gives at most CURL_MAX_WRITE_SIZE at once: no overflow
    if (sink->request.on_piece) return sink->request.on_piece(std::string_view(data, len)) ? len : 0;
    auto& body = sink->response.body;
    if (len > sink->limit - body.size()) {
        sink->over = true;
        return 0;
    }
    // A stated length within the limit sizes the body once, instead of growing it by doubling
    // (copying it again at each step) while pieces of at most 16 KiB arrive.
    if (body.empty()) {
        curl_off_t stated = -1;
        if (lib().easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) == CURLE_OK && stated > 0 &&
            static_cast<std::uint64_t>(stated) <= sink->limit)
            body.reserve(static_cast<std::size_t>(stated));
    }
    body.append(data, len);
    return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    auto* headers = &sink->response.headers;
    std::string_view line(data, size * n);
    sink->head_bytes += line.size();
    if (sink->head_bytes > Request::kHeadLimit) {
        sink->over = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response (after a redirect or 100 Continue) starts afresh
        sink->head_bytes = line.size();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // The blank line that ends a head: a final answer's head goes to the streaming caller.
        if (sink->request.on_head && (line == "\r\n" || line == "\n")) {
            long status = 0;
            lib().easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && !sink->request.on_head(static_cast<unsigned>(status), stated_length(*headers))) {
                sink->refused = true;
                return 0;
            }
        }
        return size * n;
    }
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * n;
}

// Every socket curl opens is closed at an exec: the station's own hand-over to its next binary
// must not carry keep-alive connections into the next image.
int on_socket(void*, curl_socket_t fd, curlsocktype) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// Whether the answer's end was marked: by its stated length or the chunked coding's last chunk
// (curl fails a transfer cut short of either), or by the stream's end in HTTP/2 and later. An
// HTTP/1 answer with neither ends where the connection does, which a cut looks like too.
bool marked_end(CURL* h, const Headers& headers) {
    long version = 0;
    lib().easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return true;
    for (const auto& [name, value] : headers) {
        if (::strcasecmp(name.c_str(), "content-length") == 0) return true;
        if (::strcasecmp(name.c_str(), "transfer-encoding") == 0 && ::strcasestr(value.c_str(), "chunked") != nullptr)
            return true;
    }
    return false;
}

// curl asks this at least once a second while a transfer runs, waiting or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Whether a transfer that ran out of time stalled (curl's low-speed limit, which it reports in
// these words), rather than running out of its whole limit or of the time to connect.
bool stalled(CURL* h, const Request& request, std::string_view why) {
    if (!request.stall || !why.starts_with("Operation too slow")) return false;
    curl_off_t total = 0;
    lib().easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);  // microseconds
    return request.timeout.count() <= 0 || total / 1000 < request.timeout.count();
}

}  // namespace

std::string Response::status_text() const {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::to_string(status) + " " + std::string(reason);
}

Result<Response> perform(const Request& request) {
    if (const auto& l = loaded(); !l.error.empty())
        return fail(Error(l.error).context("error sending request for url (" + request.url + ")"));
    Handle curl = idle().take();
    if (!curl) return fail("http client");
    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    for (const auto& [k, v] : request.headers) list = lib().slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(lib().slist_free_all)> header_list(list, lib().slist_free_all);

    CURL* h = curl.get();
    lib().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "GET" && request.method != "HEAD") {
        lib().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout)
        lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    if (request.stall) {
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall->count(), 1)));
    }
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    // Reads of up to 256 KiB: a large answer over a fast link (a page of a listing) comes in a
    // few reads, each after its own poll, instead of one per 16 KiB. The pieces still reach
    // `on_body` at most 16 KiB at a time.
    lib().easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    lib().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Sink sink{response, request.answer_limit, request, h};
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (request.cancel) {
        lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        lib().easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    }

    CURLcode rc = lib().easy_perform(h);
    // The handle points at this call's buffers until the next reset; it goes back either way,
    // since a failed transfer has already closed its broken connection.
    struct GiveBack {
        Handle& handle;
        ~GiveBack() { idle().give_back(std::move(handle)); }
    } give_back{curl};
    if (rc != CURLE_OK && sink.over) {
        auto limit = sink.head_bytes > Request::kHeadLimit ? Request::kHeadLimit : request.answer_limit;
        return fail(Error("answer over " + std::to_string(limit) + " bytes")
                        .context("error sending request for url (" + request.url + ")"));
    }
    if (rc != CURLE_OK && sink.refused)
        return fail(Error("refused").context("error sending request for url (" + request.url + ")"));
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return fail(Error("cancelled").context("error sending request for url (" + request.url + ")"));
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : lib().easy_strerror(rc);
        Error e = Error(why).context("error sending request for url (" + request.url + ")");
        if (rc == CURLE_OPERATION_TIMEDOUT) e.tag(stalled(h, request, why) ? "stalled" : "timeout");
        return fail(std::move(e));
    }
    long status = 0;
    lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<unsigned>(status);
    response.end_marked = marked_end(h, response.headers);
    return response;
}

}  // namespace orvane::http_client
