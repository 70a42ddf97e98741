#include "fake_cloud.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tls_terminator.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto cloud_use = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCloudConnect = "/v1/stations/connect";

struct CloudOut {
    enum class Kind { text, close, drop } kind;
    std::string text;
    std::uint16_t code = 0;
};

// One accepted socket; only the server's thread touches it.
struct CloudLink {
    explicit CloudLink(tcp::socket s) : ws(std::move(s)) {}
    bws::stream<tcp::socket> ws;
    std::deque<CloudOut> outbox;
    bool writing = false;
    bool open = true;
    // The fake began the close: the station's close frame only answers it.
    bool closing = false;
};

struct CloudReply {
    unsigned status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
};

std::string_view cloud_context_of(std::string_view path) {
    if (path == kCloudConnect) return "myanq-hamalyi-hpdlyzv-m4";
    if (path == "/v1/stations/notify") return "bpfzx-ckmvjmf-ejrmza-d9";
    if (path == "/v1/telemetry/traces") return "extan-glgudrf-jzywcfklq-p7";
    if (path == "/v1/feedback") return "tpygft-yplqsbl-kdvjqsll-g5";
    if (path == "/v1/feedback/fixed") return "dslxlz-rbdobwm-lhxurtft-sgblj-r5";
    return {};
}

std::optional<std::string> cloud_header(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

template <std::size_t N>
bool cloud_unhex(std::string_view text, std::array<unsigned char, N>& out) {
    if (text.size() != 2 * N) return false;
    std::size_t n = 0;
    return sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &n, nullptr) == 0 && n == N;
}

std::string cloud_sha256_hex(std::string_view body) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::string hex(2 * digest.size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

}  // namespace

std::vector<std::string> FakeCloud::header_order(std::string_view path) {
    if (path == kCloudConnect)
        return {"x-orvane-station", "x-tovik-station", "x-orvane-ts",      "x-tovik-ts",
                "x-orvane-signature", "x-tovik-signature", "x-orvane-version", "x-tovik-version"};
    if (path == "/v1/stations/notify" || path == "/v1/telemetry/traces")
        return {"content-type", "x-orvane-station", "x-orvane-ts", "x-orvane-signature",
                "x-tovik-station", "x-tovik-ts", "x-tovik-signature"};
    if (path == "/v1/feedback" || path == "/v1/feedback/fixed")
        return {"content-type", "x-orvane-station", "x-orvane-ts", "x-orvane-signature"};
    return {};
}

struct FakeCloud::Impl {
    mutable std::mutex mutex;
    std::string origin;
    std::string station;
    unsigned refuse = 0;
    bool pongs = true;
    std::size_t opened = 0;
    std::vector<Request> upgrades;
    std::vector<std::chrono::steady_clock::time_point> upgrade_times;
    std::vector<std::string> frames;
    std::vector<std::uint16_t> closes;
    std::map<std::string, CloudReply, std::less<>> answers;
    std::vector<std::pair<std::string, Request>> posts;
    std::vector<std::string> faults;
    // The server thread's executor, known from the first socket on.
    std::optional<asio::any_io_executor> server;
    // The newest socket (server thread only).
    std::shared_ptr<CloudLink> newest;

    // A TLS front, when asked for: its own loop and thread.
    asio::io_context tls_io;
    std::unique_ptr<TlsTerminator> terminator;
    std::thread tls_thread;

    void fault(std::string what) {
        std::lock_guard lock(mutex);
        faults.push_back(std::move(what));
    }

    // The checks of one signed request; false (with the fault kept) when one fails.
    bool verify(const Request& req, std::string_view path) {
        const auto ctx = cloud_context_of(path);
        const auto order = header_order(path);
        std::string where = std::string(req.method_string()) + " " + std::string(path) + ": ";
        std::vector<std::string> seen;
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool station_header = name.starts_with("x-orvane-") || name.starts_with("x-tovik-");
            if (station_header || (name == "content-type" && order.front() == "content-type")) seen.push_back(name);
        }
        if (seen != order) {
            std::string got;
            for (const auto& n : seen) got += n + " ";
            fault(where + "headers out of order or missing: " + got);
            return false;
        }
        auto station = cloud_header(req, "x-orvane-station");
        auto ts = cloud_header(req, "x-orvane-ts");
        auto signature = cloud_header(req, "x-orvane-signature");
        if (!station || !ts || !signature) {
            fault(where + "a station header is missing");
            return false;
        }
        for (std::string_view part : {"station", "ts", "signature", "version"}) {
            auto orvane = cloud_header(req, "x-orvane-" + std::string(part));
            auto tovik = cloud_header(req, "x-tovik-" + std::string(part));
            if (tovik && tovik != orvane) {
                fault(where + "x-tovik-" + std::string(part) + " differs from x-orvane-" + std::string(part));
                return false;
            }
        }
        std::string expected_station;
        std::string signed_origin;
        {
            std::lock_guard lock(mutex);
            expected_station = this->station;
            signed_origin = origin;
        }
        if (expected_station.empty()) expected_station = *station;
        if (*station != expected_station) {
            fault(where + "station " + *station + " is not " + expected_station);
            return false;
        }
        if (ts->empty() || ts->find_first_not_of("0123456789") != std::string::npos) {
            fault(where + "ts " + *ts + " is not whole seconds");
            return false;
        }
        std::string text = std::string(ctx) + ":" + signed_origin + ":" + *station + ":" + *ts;
        if (path != kCloudConnect) text += ":" + cloud_sha256_hex(req.body());
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        if (!cloud_unhex(*station, key) || !cloud_unhex(*signature, sig) ||
            crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        key.data()) != 0) {
            fault(where + "the signature does not verify over " + text);
            return false;
        }
        return true;
    }

    asio::awaitable<void> write_all(std::shared_ptr<CloudLink> link) {
        link->writing = true;
        while (!link->outbox.empty() && link->open) {
            CloudOut out = std::move(link->outbox.front());
            link->outbox.pop_front();
            boost::system::error_code ec;
            if (out.kind == CloudOut::Kind::text) {
                link->ws.text(true);
                std::tie(ec, std::ignore) = co_await link->ws.async_write(asio::buffer(out.text), cloud_use);
            } else if (out.kind == CloudOut::Kind::close) {
                link->closing = true;
                std::tie(ec) = co_await link->ws.async_close(bws::close_reason(out.code), cloud_use);
                link->open = false;
            } else {
                beast::get_lowest_layer(link->ws).close(ec);
                link->open = false;
            }
            if (ec) link->open = false;
        }
        link->writing = false;
    }

    void queue(const std::shared_ptr<CloudLink>& link, CloudOut out) {
        if (!link || !link->open) return;
        link->outbox.push_back(std::move(out));
        if (!link->writing) asio::co_spawn(link->ws.get_executor(), write_all(link), asio::detached);
    }

    // From the test's thread: done on the server's thread with the newest socket.
    void push(CloudOut out) {
        std::optional<asio::any_io_executor> ex;
        {
            std::lock_guard lock(mutex);
            ex = server;
        }
        if (!ex) return;
        asio::post(*ex, [this, out = std::move(out)]() mutable { queue(newest, std::move(out)); });
    }

    asio::awaitable<void> serve(tcp::socket s, Request req) {
        auto link = std::make_shared<CloudLink>(std::move(s));
        {
            std::lock_guard lock(mutex);
            server = link->ws.get_executor();
        }
        auto [aec] = co_await link->ws.async_accept(req, cloud_use);
        if (aec) co_return;
        {
            std::lock_guard lock(mutex);
            ++opened;
        }
        newest = link;
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await link->ws.async_read(buffer, cloud_use);
            if (ec) {
                if (ec == bws::error::closed && !link->closing) {
                    std::lock_guard lock(mutex);
                    closes.push_back(static_cast<std::uint16_t>(link->ws.reason().code));
                }
                break;
            }
            if (!link->ws.got_text()) continue;
            std::string text = beast::buffers_to_string(buffer.data());
            bool pong;
            {
                std::lock_guard lock(mutex);
                frames.push_back(text);
                pong = pongs && text == "ping";
            }
            if (pong) queue(link, {CloudOut::Kind::text, "pong"});
        }
        link->open = false;
    }

    Answer handle(const Request& req) {
        const std::string path(req.target());
        if (path == kCloudConnect && bws::is_upgrade(req)) {
            unsigned status;
            {
                std::lock_guard lock(mutex);
                upgrades.push_back(req);
                upgrade_times.push_back(std::chrono::steady_clock::now());
                status = refuse;
            }
            if (!verify(req, path)) return {FakeHttp::text(401, "bad signature")};
            if (status != 0) return {FakeHttp::text(status, "refused")};
            Answer a;
            a.takeover = [this](tcp::socket s, Request r) { return serve(std::move(s), std::move(r)); };
            return a;
        }
        CloudReply answer;
        bool told = false;
        {
            std::lock_guard lock(mutex);
            posts.emplace_back(path, req);
            if (auto it = answers.find(path); it != answers.end()) {
                answer = it->second;
                told = true;
            }
        }
        // The release feeds and the install script: unsigned GETs, 404 until a test says what they hold.
        if (req.method() == http::verb::get &&
            (path == "/releases/station.json" || path == "/releases/station-beta.json" || path == "/install.sh")) {
            if (!told) return {FakeHttp::text(404, "no release")};
            Answer a{FakeHttp::json(answer.status, answer.body)};
            a.delay = answer.delay;
            return a;
        }
        if (req.method() != http::verb::post || cloud_context_of(path).empty()) return {FakeHttp::text(404, "no such path")};
        if (!verify(req, path)) return {FakeHttp::text(401, "bad signature")};
        Answer a{FakeHttp::json(answer.status, answer.body)};
        a.delay = answer.delay;
        return a;
    }
};

FakeCloud::FakeCloud() : impl_(std::make_shared<Impl>()) {
    http_ = std::make_unique<FakeHttp>([impl = impl_.get()](const Request& req) { return impl->handle(req); });
    impl_->origin = http_->origin();
}

FakeCloud::~FakeCloud() {
    // The newest socket goes on the server's thread, before its loop: its stream belongs there.
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(impl_->mutex);
        ex = impl_->server;
    }
    if (ex) {
        std::promise<void> gone;
        asio::post(*ex, [&] {
            impl_->newest.reset();
            gone.set_value();
        });
        gone.get_future().wait();
    }
    // The server next: its handlers reach into the state.
    http_.reset();
    if (impl_->tls_thread.joinable()) {
        impl_->tls_io.stop();
        impl_->tls_thread.join();
    }
}

std::string FakeCloud::origin() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->origin;
}

void FakeCloud::tls(const TlsIdentity& identity, std::string host) {
    auto terminator = std::make_unique<TlsTerminator>(impl_->tls_io.get_executor(), identity, http_->port());
    const auto port = terminator->port();
    impl_->terminator = std::move(terminator);
    if (!impl_->tls_thread.joinable()) impl_->tls_thread = std::thread([impl = impl_.get()] { impl->tls_io.run(); });
    std::lock_guard lock(impl_->mutex);
    impl_->origin = "https://" + host + ":" + std::to_string(port);
}

void FakeCloud::expect_station(std::string id) {
    std::lock_guard lock(impl_->mutex);
    impl_->station = std::move(id);
}

void FakeCloud::refuse(unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse = status;
}

void FakeCloud::answer_pings(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->pongs = on;
}

void FakeCloud::send(std::string text) { impl_->push({CloudOut::Kind::text, std::move(text)}); }

void FakeCloud::close(std::uint16_t code) { impl_->push({CloudOut::Kind::close, {}, code}); }

void FakeCloud::drop() { impl_->push({CloudOut::Kind::drop, {}}); }

std::size_t FakeCloud::opened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

bool FakeCloud::open() const {
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(impl_->mutex);
        ex = impl_->server;
    }
    if (!ex) return false;
    std::promise<bool> answer;
    auto got = answer.get_future();
    asio::post(*ex, [&] { answer.set_value(impl_->newest && impl_->newest->open); });
    return got.get();
}

std::vector<Request> FakeCloud::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

std::vector<std::chrono::steady_clock::time_point> FakeCloud::upgrade_times() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrade_times;
}

std::vector<std::string> FakeCloud::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::uint16_t> FakeCloud::closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

void FakeCloud::answer(std::string path, unsigned status, std::string body, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[std::move(path)] = CloudReply{status, std::move(body), delay};
}

std::vector<Request> FakeCloud::posts(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& [p, r] : impl_->posts)
        if (p == path) out.push_back(r);
    return out;
}

std::vector<std::string> FakeCloud::faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

}  // namespace orvane::fakes
