#include "base/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <strings.h>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event.hpp"

namespace orvane::http_client {

namespace asio = boost::asio;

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
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_setopt) multi_setopt = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    // libcurl's built-in folder of certificates holds them by hash: requests trust it alone.
    bool trusts_folder = false;
};

// Whether requests trust libcurl's built-in folder of certificates alone, rather than its bundle
// file too. With the bundle, each new TLS connection parsed every authority in it (some 140):
// milliseconds of the loop's time, and about a megabyte of small allocations that stayed scattered
// through the heap once freed, so that an idle station kept it. The folder is read by hash, only
// for the authorities a chain names. The system's certificate tool writes the same certificates
// to both; a folder without hashed names, or a libcurl that names none, keeps the bundle.
bool folder_trusted(const Curl& c) {
    CURL* h = c.easy_init();
    if (!h) return false;
    char* folder = nullptr;
    const bool named = c.easy_getinfo(h, CURLINFO_CAPATH, &folder) == CURLE_OK && folder && *folder;
    const bool hashed = named && hashed_certificates(folder);
    c.easy_cleanup(h);
    return hashed;
}

// The trust store curl would read (its built-in folder, or its bundle), made once here instead.
// curl reads it in the middle of a connection's first TLS handshake, on the thread that drives the
// transfer: for the loop's client, tens of milliseconds of parsing certificates on the event
// loop, at every start that checks for updates. A folder of hashed names is only looked into for
// the authorities a chain names (and what it finds stays in the store); a bundle is parsed whole,
// here, off the loop. None: nothing could be read, and curl reads its own as before.
X509_STORE* read_trust(const Curl& c) {
    CURL* h = c.easy_init();
    if (!h) return nullptr;
    char* file = nullptr;
    char* dir = nullptr;
    // A name curl cannot give stays null and is not read.
    if (c.easy_getinfo(h, CURLINFO_CAINFO, &file) != CURLE_OK) file = nullptr;
    if (c.easy_getinfo(h, CURLINFO_CAPATH, &dir) != CURLE_OK) dir = nullptr;
    X509_STORE* store = ::X509_STORE_new();
    bool read = false;
    if (store && !c.trusts_folder && file && *file) read = ::X509_STORE_load_file(store, file) == 1 || read;
    if (store && dir && *dir) read = ::X509_STORE_load_path(store, dir) == 1 || read;
    c.easy_cleanup(h);
    ::ERR_clear_error();
    if (read) return store;
    ::X509_STORE_free(store);
    return nullptr;
}

template <class F>
bool resolve(void* lib, const char* name, F& into) {
    into = reinterpret_cast<F>(::dlsym(lib, name));
    return into != nullptr;
}

// The library and its users. It is loaded by the first user, off the loop, and stays mapped from
// then on: unloading libcurl unloads what it brings too (Kerberos, LDAP, TLS and SSH libraries),
// some of which leave thread-local state and exit handlers behind that outlive the unmapping
// (the leak checker's pass at exit crashed on them). A loop's client still closes its connections
// once they have been quiet for a while.
class Library {
public:
    // Loads it on first use: empty, or why it cannot be had (the use is not taken then).
    std::string take() {
        std::lock_guard lock(mutex_);
        if (!handle_) {
            auto why = load();
            if (!why.empty()) return why;
        }
        ++users_;
        return {};
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        if (users_ > 0) --users_;
    }
    // Reached only by a user that took it.
    const Curl& curl() const { return curl_; }
    X509_STORE* trust() const { return trust_; }

private:
    std::string load() {
        void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            return std::string("the HTTP client library could not be loaded: ") + (why ? why : kLibrary);
        }
        Curl c;
        const bool all =
            resolve(handle, "curl_global_init", c.global_init) && resolve(handle, "curl_easy_init", c.easy_init) &&
            resolve(handle, "curl_easy_cleanup", c.easy_cleanup) && resolve(handle, "curl_easy_reset", c.easy_reset) &&
            resolve(handle, "curl_easy_setopt", c.easy_setopt) && resolve(handle, "curl_easy_getinfo", c.easy_getinfo) &&
            resolve(handle, "curl_easy_perform", c.easy_perform) &&
            resolve(handle, "curl_easy_strerror", c.easy_strerror) &&
            resolve(handle, "curl_slist_append", c.slist_append) &&
            resolve(handle, "curl_slist_free_all", c.slist_free_all) &&
            resolve(handle, "curl_multi_init", c.multi_init) && resolve(handle, "curl_multi_cleanup", c.multi_cleanup) &&
            resolve(handle, "curl_multi_setopt", c.multi_setopt) &&
            resolve(handle, "curl_multi_add_handle", c.multi_add_handle) &&
            resolve(handle, "curl_multi_remove_handle", c.multi_remove_handle) &&
            resolve(handle, "curl_multi_socket_action", c.multi_socket_action) &&
            resolve(handle, "curl_multi_info_read", c.multi_info_read);
        if (!all) {
            const char* why = ::dlerror();
            ::dlclose(handle);
            return std::string("the HTTP client library is not whole: ") + (why ? why : kLibrary);
        }
        if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            ::dlclose(handle);
            return "the HTTP client library could not start";
        }
        c.trusts_folder = folder_trusted(c);
        handle_ = handle;
        curl_ = c;
        if (!trust_) trust_ = read_trust(c);
        return {};
    }

    std::mutex mutex_;
    void* handle_ = nullptr;  // guarded by mutex_
    Curl curl_;               // written under mutex_ only while no one holds the library
    X509_STORE* trust_ = nullptr;  // as curl_; kept for the process's life, as the library is
    std::size_t users_ = 0;   // guarded by mutex_
};

Library& library() {
    static Library one;
    return one;
}

// The blocking form's hold on the library, taken by its first request and kept.
const std::string& blocking_hold() {
    static const std::string error = library().take();
    return error;
}

// The library's functions; reached only by a user that holds it.
const Curl& lib() { return library().curl(); }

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

// Each TLS connection checks its peer against the store read with the library.
CURLcode on_ssl_ctx(CURL*, void* ctx, void* trust) {
    ::SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), static_cast<X509_STORE*>(trust));
    return CURLE_OK;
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

bool hashed_certificates(std::string_view dir) {
    // A look at the first entries is enough: the tool links every certificate it keeps.
    constexpr int kLooks = 4096;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
    for (int looked = 0; !ec && it != std::filesystem::directory_iterator() && looked < kLooks; it.increment(ec), ++looked) {
        const std::string name = it->path().filename().string();
        auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (name.size() < 10 || name[8] != '.') continue;
        if (std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit))
            return true;
    }
    return false;
}

std::string Response::status_text() const {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::to_string(status) + " " + std::string(reason);
}

namespace {

// One request while curl works on it: the caller's request and where its answer goes. It stays
// where it was made: curl holds pointers to its parts until the handle is reset.
struct Transfer {
    explicit Transfer(const Request& r) : request(r), sink{response, r.answer_limit, r} {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const Request& request;
    Response response;
    Sink sink;
    char error[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list{nullptr, nullptr};
};

// Sets the handle up for the transfer's request.
void prepare(CURL* h, Transfer& t) {
    const Request& request = t.request;
    curl_slist* list = nullptr;
    for (const auto& [k, v] : request.headers) list = lib().slist_append(list, (k + ": " + v).c_str());
    t.header_list = {list, lib().slist_free_all};
    t.sink.handle = h;

    lib().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (lib().trusts_folder) lib().easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "GET" && request.method != "HEAD") {
        lib().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get());
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout)
        lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    if (request.stall) {
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall->count(), 1)));
    }
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    if (X509_STORE* trust = library().trust()) {
        // curl reads no trust store of its own and keeps none cached that could take the place
        // of this one; the peer is still checked (against this store).
        lib().easy_setopt(h, CURLOPT_CAINFO, nullptr);
        lib().easy_setopt(h, CURLOPT_CAPATH, nullptr);
        lib().easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        lib().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        lib().easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust);
    }
    // Reads of up to 256 KiB: a large answer over a fast link (a page of a listing) comes in a
    // few reads, each after its own poll, instead of one per 16 KiB. The pieces still reach
    // `on_body` at most 16 KiB at a time.
    lib().easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    lib().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &t.sink);
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &t.sink);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
    if (request.cancel) {
        lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        lib().easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    }
}

// What the finished transfer came to.
Result<Response> finish(CURL* h, Transfer& t, CURLcode rc) {
    const Request& request = t.request;
    if (rc != CURLE_OK && t.sink.over) {
        auto limit = t.sink.head_bytes > Request::kHeadLimit ? Request::kHeadLimit : request.answer_limit;
        return fail(Error("answer over " + std::to_string(limit) + " bytes")
                        .context("error sending request for url (" + request.url + ")"));
    }
    if (rc != CURLE_OK && t.sink.refused)
        return fail(Error("refused").context("error sending request for url (" + request.url + ")"));
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return fail(Error("cancelled").context("error sending request for url (" + request.url + ")"));
    if (rc != CURLE_OK) {
        std::string why = t.error[0] ? t.error : lib().easy_strerror(rc);
        Error e = Error(why).context("error sending request for url (" + request.url + ")");
        if (rc == CURLE_OPERATION_TIMEDOUT) e.tag(stalled(h, request, why) ? "stalled" : "timeout");
        return fail(std::move(e));
    }
    long status = 0;
    lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<unsigned>(status);
    t.response.end_marked = marked_end(h, t.response.headers);
    return std::move(t.response);
}

Error not_loaded(const std::string& why, const Request& request) {
    return Error(why).context("error sending request for url (" + request.url + ")");
}

}  // namespace

Result<Response> perform(const Request& request) {
    if (const auto& error = blocking_hold(); !error.empty()) return fail(not_loaded(error, request));
    Handle curl = idle().take();
    if (!curl) return fail("http client");
    Transfer t(request);
    prepare(curl.get(), t);
    CURLcode rc = lib().easy_perform(curl.get());
    // The handle points at this call's buffers until the next reset; it goes back either way,
    // since a failed transfer has already closed its broken connection.
    struct GiveBack {
        Handle& handle;
        ~GiveBack() { idle().give_back(std::move(handle)); }
    } give_back{curl};
    return finish(curl.get(), t, rc);
}

namespace {

// The transfers of one event loop: libcurl's multi interface driven by the loop's own sockets
// and timers, so that a request waits on no thread. One per loop (a service of its context).
//
// Invariants (loop only, no lock):
// 1. `running_` holds every handle added to `multi_` and not yet removed; a handle leaves it when
//    curl reports it done or its caller gives up, and is removed from `multi_` then.
// 2. `sockets_` holds a descriptor for every socket curl asked the loop to watch or opened
//    through `open_socket`; each is released (never closed by asio) before curl closes it.
// 3. The library is taken off the loop, by the first request after none was held; `state_`
//    moves from unloaded to loading to ready or failed. Once no transfer has run for `kQuiet`, a
//    ready client closes its connections and lets the library go, off the loop again: ready to
//    unloading to unloaded. A request meanwhile waits for the state to settle.
// 4. `holds_` is true from a successful take until the let-go; only the loader thread and the
//    shutdown (after joining it) change it.
// 5. After `shutdown` (the context going away) nothing reaches curl any more.
class Multi : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Multi(asio::execution_context& context) : service(context) {}
    ~Multi() override {
        if (loader_.joinable()) loader_.join();
    }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    asio::awaitable<Result<Response>> send(asio::any_io_executor ex, Request request);

private:
    struct Socket {
        explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
        asio::posix::stream_descriptor descriptor;
        int want = 0;  // CURL_POLL_IN, _OUT or _INOUT: what curl waits for
        bool reading = false, writing = false;  // a wait is under way
        bool owned = false;  // opened through open_socket: curl closes it through close_socket
        bool gone = false;
    };
    struct Running {
        explicit Running(Request r) : request(std::move(r)) {}
        Request request;
        Transfer transfer{request};
        Handle handle;
        std::optional<Result<Response>> result;
        Event done;
    };
    enum class State { unloaded, loading, ready, failed, unloading };
    // How long the client stays ready without a transfer before it lets the library go.
    static constexpr std::chrono::seconds kQuiet{10};

    void shutdown() override;
    asio::awaitable<bool> ready(const asio::any_io_executor& ex);
    void start_loader(bool load);
    bool start_multi();
    void rest();
    void unload();
    void act(curl_socket_t fd, int events);
    void collect();
    void watch(const std::shared_ptr<Socket>& s, curl_socket_t fd);
    void forget(curl_socket_t fd);
    void drop(CURL* h, const Running* running);

    static int on_socket_event(CURL*, curl_socket_t fd, int what, void* user, void*);
    static int on_timer(CURLM*, long ms, void* user);
    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address);
    static int close_socket(void* user, curl_socket_t fd);

    State state_ = State::unloaded;
    std::string load_error_;
    Event loaded_;
    std::thread loader_;
    std::optional<asio::any_io_executor> ex_;
    std::atomic<bool> holds_{false};
    CURLM* multi_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    std::optional<asio::steady_timer> quiet_;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::map<CURL*, std::shared_ptr<Running>> running_;
    // Finished handles, kept for their TLS session caches (connections live in the multi).
    std::vector<Handle> idle_;
    bool shut_ = false;
};

void Multi::shutdown() {
    shut_ = true;
    if (loader_.joinable()) loader_.join();
    if (multi_) {
        for (auto& [h, running] : running_) {
            lib().multi_remove_handle(multi_, h);
            // Cleaned up now, while the library is held: a caller's frame may outlive it.
            running->handle.reset();
            running->transfer.header_list.reset();
        }
        running_.clear();
        idle_.clear();
        // Closes the cached connections, through close_socket.
        lib().multi_cleanup(multi_);
        multi_ = nullptr;
    }
    for (auto& [fd, s] : sockets_) {
        s->gone = true;
        boost::system::error_code ignored;
        s->descriptor.cancel(ignored);
        (void)s->descriptor.release();
    }
    sockets_.clear();
    timer_.reset();
    quiet_.reset();
    if (holds_.exchange(false)) library().let_go();
}

// The library is taken (or let go) on a thread of its own: mapping and relocating it, or
// unmapping it, takes milliseconds that the loop must not spend.
void Multi::start_loader(bool load) {
    // The previous one posted its end as its last step: it has ended, or is about to.
    if (loader_.joinable()) loader_.join();
    state_ = load ? State::loading : State::unloading;
    auto work = asio::make_work_guard(*ex_);
    loader_ = std::thread([this, load, work = std::move(work)]() mutable {
        std::string error;
        if (load) {
            error = library().take();
            if (error.empty()) holds_ = true;
        } else if (holds_.exchange(false)) {
            library().let_go();
        }
        auto loop = work.get_executor();
        asio::post(loop, [this, load, error, work = std::move(work)]() mutable {
            if (shut_) return;
            if (!load) {
                state_ = State::unloaded;
            } else {
                load_error_ = error;
                state_ = error.empty() && start_multi() ? State::ready : State::failed;
                if (load_error_.empty() && state_ == State::failed) load_error_ = "the HTTP client could not start";
            }
            loaded_.notify();
        });
    });
}

asio::awaitable<bool> Multi::ready(const asio::any_io_executor& ex) {
    for (;;) {
        if (state_ == State::ready) co_return true;
        if (state_ == State::failed) co_return false;
        if (state_ == State::unloaded) {
            if (!ex_) ex_ = ex;
            start_loader(true);
        }
        co_await loaded_.wait();
    }
}

bool Multi::start_multi() {
    multi_ = lib().multi_init();
    if (!multi_) return false;
    lib().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket_event);
    lib().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    lib().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    lib().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    timer_.emplace(*ex_);
    quiet_.emplace(*ex_);
    return true;
}

// No transfer runs: unless one starts within `kQuiet`, the library goes.
void Multi::rest() {
    if (!quiet_ || !running_.empty()) return;
    quiet_->expires_after(kQuiet);
    quiet_->async_wait([this](boost::system::error_code ec) {
        if (ec || shut_ || !running_.empty() || state_ != State::ready) return;
        unload();
    });
}

void Multi::unload() {
    idle_.clear();
    // Closes the cached connections, through close_socket.
    lib().multi_cleanup(multi_);
    multi_ = nullptr;
    while (!sockets_.empty()) forget(sockets_.begin()->first);
    timer_.reset();
    quiet_.reset();
    start_loader(false);
}

asio::awaitable<Result<Response>> Multi::send(asio::any_io_executor ex, Request request) {
    if (!co_await ready(ex)) co_return fail(not_loaded(load_error_, request));
    auto running = std::make_shared<Running>(std::move(request));
    if (!idle_.empty()) {
        running->handle = std::move(idle_.back());
        idle_.pop_back();
        lib().easy_reset(running->handle.get());
    } else {
        running->handle = Handle(lib().easy_init());
    }
    if (!running->handle) co_return fail("http client");
    CURL* h = running->handle.get();
    prepare(h, running->transfer);
    lib().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Multi::open_socket);
    lib().easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    lib().easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
    lib().easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (lib().multi_add_handle(multi_, h) != CURLM_OK) co_return fail(not_loaded("the transfer could not start", running->request));
    running_.emplace(h, running);
    // A caller that gives up (or a loop that goes away) takes its transfer out of the multi.
    struct Leave {
        Multi& multi;
        CURL* handle;
        const Running* running;
        ~Leave() { multi.drop(handle, running); }
    } leave{*this, h, running.get()};
    while (!running->result) co_await running->done.wait();
    co_return std::move(*running->result);
}

// Takes a transfer that is still running out of the multi; nothing for one already finished,
// whose handle may by now serve another transfer.
void Multi::drop(CURL* h, const Running* running) {
    if (shut_) return;
    auto found = running_.find(h);
    if (found == running_.end() || found->second.get() != running) return;
    auto ended = std::move(found->second);
    running_.erase(found);
    lib().multi_remove_handle(multi_, h);
    ended->handle.reset();
    ended->transfer.header_list.reset();
    rest();
}

void Multi::act(curl_socket_t fd, int events) {
    if (shut_ || !multi_) return;
    int still = 0;
    lib().multi_socket_action(multi_, fd, events, &still);
    collect();
}

// Hands every finished transfer its outcome; its handle goes back to the idle ones.
void Multi::collect() {
    int left = 0;
    while (CURLMsg* message = lib().multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* h = message->easy_handle;
        const CURLcode rc = message->data.result;
        auto found = running_.find(h);
        if (found == running_.end()) {
            lib().multi_remove_handle(multi_, h);
            continue;
        }
        auto running = std::move(found->second);
        running_.erase(found);
        running->result = finish(h, running->transfer, rc);
        lib().multi_remove_handle(multi_, h);
        // Freed by the library that made it, now: the caller's frame may outlive the library.
        running->transfer.header_list.reset();
        // Beyond this many idle handles (requests that ran at once), the extra ones close, now
        // rather than with their caller's frame.
        if (idle_.size() < 16) idle_.push_back(std::move(running->handle));
        else running->handle.reset();
        running->done.notify();
    }
    rest();
}

void Multi::watch(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
    auto wait = [this, s, fd](asio::posix::descriptor_base::wait_type type, bool& pending, int bit, int select) {
        if (!(s->want & bit) || pending) return;
        pending = true;
        s->descriptor.async_wait(type, [this, s, fd, &pending, bit, select](boost::system::error_code ec) {
            pending = false;
            if (ec || shut_ || s->gone || !(s->want & bit)) return;
            act(fd, select);
            if (!s->gone) watch(s, fd);
        });
    };
    wait(asio::posix::descriptor_base::wait_read, s->reading, CURL_POLL_IN, CURL_CSELECT_IN);
    wait(asio::posix::descriptor_base::wait_write, s->writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
}

// Lets go of a socket's descriptor without closing the socket.
void Multi::forget(curl_socket_t fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) return;
    auto s = std::move(found->second);
    sockets_.erase(found);
    s->gone = true;
    boost::system::error_code ignored;
    s->descriptor.cancel(ignored);
    (void)s->descriptor.release();
}

int Multi::on_socket_event(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Multi*>(user);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found == self->sockets_.end()) return 0;
        // A socket of ours stays known until curl closes it (a kept connection is watched again
        // when it is used again); one curl made itself (the resolver's wake-up) is let go now.
        if (found->second->owned) found->second->want = 0;
        else self->forget(fd);
        return 0;
    }
    if (found == self->sockets_.end()) {
        auto s = std::make_shared<Socket>(*self->ex_);
        boost::system::error_code ec;
        s->descriptor.assign(fd, ec);
        if (ec) return -1;
        found = self->sockets_.emplace(fd, std::move(s)).first;
    }
    found->second->want = what;
    self->watch(found->second, fd);
    return 0;
}

int Multi::on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Multi*>(user);
    if (!self->timer_) return 0;
    if (ms < 0) {
        self->timer_->cancel();
        return 0;
    }
    // Even a timeout of 0 goes through the loop: curl must not be called back from within itself.
    self->timer_->expires_after(std::chrono::milliseconds(ms));
    self->timer_->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

// Every socket curl opens is closed at an exec: the station's own hand-over to its next binary
// must not carry keep-alive connections into the next image.
curl_socket_t Multi::open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Multi*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A descriptor of this number still known (closed without us being told) is let go first:
    // letting it go after the new one is watched would take the new one out of the loop's watch.
    self->forget(fd);
    auto s = std::make_shared<Socket>(*self->ex_);
    boost::system::error_code ec;
    s->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    s->owned = true;
    self->sockets_.emplace(fd, std::move(s));
    return fd;
}

int Multi::close_socket(void* user, curl_socket_t fd) {
    static_cast<Multi*>(user)->forget(fd);
    return ::close(fd);
}

}  // namespace

asio::awaitable<Result<Response>> send(Request request) {
    auto ex = co_await asio::this_coro::executor;
    auto& multi = asio::use_service<Multi>(asio::query(ex, asio::execution::context));
    // Named: see base/gcc12_await.hpp.
    auto sending = multi.send(ex, std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace orvane::http_client
