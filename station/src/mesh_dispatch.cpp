#include "mesh_dispatch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/mapped.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "local.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kOnlyAdmin = "only the admin API is reachable over the mesh";
constexpr std::string_view kOnlyPreview = "only a preview's WebSocket is opened over the mesh";
constexpr std::string_view kEventStream = "text/event-stream";

constexpr std::array<std::string_view, 11> kRequestDrop = {
    "te",          "host",           "upgrade",          "trailer",          "connection",        "keep-alive",
    "tracestate",  "traceparent",    "content-length",   "proxy-connection", "transfer-encoding",
};
constexpr std::array<std::string_view, 9> kAnswerDrop = {
    "te", "host", "upgrade", "trailer", "connection", "keep-alive", "content-length", "proxy-connection",
    "transfer-encoding",
};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes of a body copied per turn of the loop, in its reading and in its joining: a turn that
// copies into fresh memory pays a page fault per 4 KiB besides the copy, and a mesh upload of
// 50 MiB must leave the loop to its other doors between slices.
constexpr std::size_t kBodySlice = 256u << 10;

// Gives the loop's other work its turn.
asio::awaitable<void> yield_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A body in pieces as it arrives: memory is taken as bytes come (whatever length the head
// declares), and a piece once filled is never copied again while the body grows. The pieces are
// mappings of their own, written only by the stream's bytes and each freed on its own once
// joined: heap blocks freed one after another coalesce, and the last free gave the whole body
// back to the system in one step.
class BodyPieces {
public:
    explicit BodyPieces(std::string first) : first_(std::move(first)), size_(first_.size()) {}

    std::size_t size() const { return size_; }
    // Room for `n` more bytes at the end: a piece as large as the body so far, 16 KiB to 1 MiB.
    std::span<char> room(std::size_t n) {
        if (pieces_.empty() || pieces_.back().bytes.size() - pieces_.back().size < n)
            pieces_.push_back(Piece{MappedBytes(std::max(n, std::clamp(size_, kBodyRead, kPiece))), 0});
        auto& piece = pieces_.back();
        return {piece.bytes.data() + piece.size, n};
    }
    // Keeps `n` bytes written at the start of the room just given.
    void keep(std::size_t n) {
        pieces_.back().size += n;
        size_ += n;
    }

    // The body in one text, joined a slice at a time with the loop's other work between them.
    asio::awaitable<std::string> join() {
        if (pieces_.empty()) co_return std::move(first_);
        std::string out = std::move(first_);
        out.reserve(size_);
        for (auto& piece : pieces_) {
            for (std::size_t at = 0; at < piece.size; at += kBodySlice) {
                out.append(piece.bytes.data() + at, std::min(kBodySlice, piece.size - at));
                co_await yield_turn();
            }
            piece.bytes.release();
        }
        co_return std::move(out);
    }

private:
    static constexpr std::size_t kPiece = 1u << 20;
    struct Piece {
        MappedBytes bytes;
        std::size_t size = 0;
    };
    std::string first_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

// Reads the body to its end within its connection's room and the idle deadline.
asio::awaitable<Result<std::string>> read_body(const Dispatcher& d, std::string start, mesh::RecvStream& recv,
                                               BodyRoom& room) {
    using namespace asio::experimental::awaitable_operators;
    if (start.size() > kBodyLimit) co_return fail("request body too large");
    co_await room.take(start.size());
    BodyPieces body(std::move(start));
    for (;;) {
        auto arriving = recv.ready();
        auto idle = d.time.sleep(d.body_idle);
        auto ready = co_await (std::move(arriving) || std::move(idle));
        if (ready.index() == 1)
            co_return fail("no bytes of the request body for " + text::duration_text(d.body_idle));
        const std::size_t n = CO_TRY(std::move(std::get<0>(ready)));
        if (n == 0) break;
        if (body.size() >= kBodyLimit) co_return fail("request body too large");
        // All that has arrived, at most a stream's window: one wait and one timer a window, read
        // a slice a turn.
        std::size_t want = std::min(n, kBodyLimit - body.size());
        // Nothing is read, and so nothing more granted to the sender, until there is room.
        co_await room.take(want);
        while (want > 0) {
            auto read = co_await recv.read(body.room(std::min(want, kBodySlice)));
            const std::size_t got = CO_TRY(std::move(read));
            // The bytes that were there are still there: none is the stream's end, seen above.
            if (got == 0) break;
            body.keep(got);
            want -= std::min(want, got);
            if (want > 0) co_await yield_turn();
        }
    }
    co_return co_await body.join();
}

bool request_dropped(std::string_view name) {
    return std::ranges::find(kRequestDrop, name) != kRequestDrop.end() || name.starts_with("x-orvane-") ||
           name.starts_with("x-tovik-");
}

bool token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A request target on the request line: visible ASCII, no blank.
bool target_ok(std::string_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// A header value HTTP carries: no control byte but tab (bytes above 0x7F pass as opaque data).
bool value_ok(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

bool visible_or_tab(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

Error http_refused(http::error e) { return Error(http::make_error_code(e).message()); }

bool has_started(const Dispatcher& d) { return d.started && *d.started->borrow(); }

access::Viewer viewer_of(const Member& m) { return access::Viewer{m.sub, m.email, m.name, m.role, m.ws, m.device}; }

asio::awaitable<Status> refuse(mesh::SendStream& send, AnswerFacts& facts, std::uint16_t status, std::string_view text) {
    facts.status = status;
    co_return co_await answer_error(send, status, text);
}

// The head's "headers" entries with string values, names lower-cased, in order.
std::vector<std::pair<std::string, std::string>> string_headers(const bj::object& head) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto* headers = head.if_contains("headers");
    if (!headers || !headers->is_object()) return out;
    for (const auto& [name, value] : headers->get_object())
        if (value.is_string()) out.emplace_back(ascii_lower(name), std::string(value.get_string()));
    return out;
}

// The member's stream as the preview relay sees it: the bytes after the head first, and the
// answers written with the dispatch's records.
class MeshSocket final : public preview::SocketStream {
public:
    MeshSocket(mesh::BiStream& stream, std::string start, AnswerFacts& facts, RequestSpan& span)
        : stream_(stream), start_(std::move(start)), facts_(facts), span_(span) {}

    asio::awaitable<Result<std::size_t>> read(std::span<char> into) override {
        if (taken_ < start_.size()) {
            const std::size_t n = std::min(into.size(), start_.size() - taken_);
            std::copy_n(start_.data() + taken_, n, into.data());
            taken_ += n;
            co_return n;
        }
        co_return co_await stream_.recv.read(into);
    }
    asio::awaitable<Status> write_all(std::string_view bytes) override {
        co_return co_await stream_.send.write_all(bytes);
    }
    Status finish() override { return stream_.send.finish(); }
    asio::awaitable<Status> refuse(std::uint16_t status, std::string_view message) override {
        facts_.status = status;
        co_return co_await answer_error(stream_.send, status, message);
    }
    asio::awaitable<Status> opened(std::string_view protocol) override {
        facts_.status = 101;
        bj::object headers;
        if (!protocol.empty()) headers["sec-websocket-protocol"] = protocol;
        bj::object head;
        head["status"] = 101;
        head["headers"] = std::move(headers);
        auto written = co_await write_json_line(stream_.send, head);
        if (written) record_request_span(span_, facts_, true, nullptr);
        co_return written;
    }

private:
    mesh::BiStream& stream_;
    std::string start_;
    std::size_t taken_ = 0;
    AnswerFacts& facts_;
    RequestSpan& span_;
};

asio::awaitable<Status> socket_road(const Dispatcher& d, RequestHead& head, const Member& member,
                                    mesh::BiStream& stream, AnswerFacts& facts, RequestSpan& span) {
    (void)member;
    const std::string_view path = head.path;
    std::optional<preview::Target> target;
    if (path.starts_with("/admin/api")) target = preview::preview_target(path.substr(10));
    if (!target || path.find("..") != std::string_view::npos)
        co_return co_await refuse(stream.send, facts, 404, kOnlyPreview);
    if (!has_started(d)) co_return co_await refuse(stream.send, facts, 502, "station unreachable: not started");
    MeshSocket side(stream, std::move(head.body_start), facts, span);
    co_await preview::socket(target->port, std::move(target->path), string_headers(head.head), side, d.socket);
    co_return Status{};
}

}  // namespace

Dispatcher station_dispatcher(const StationLinks& links) {
    Dispatcher d;
    d.entry = [slot = links.app_slot](handoff::Request request,
                                      access::Viewer viewer) -> asio::awaitable<Result<answers::Answer>> {
        co_return co_await local::to_app(slot, std::move(request), std::move(viewer));
    };
    d.started = links.app_started;
    d.traces = links.traces;
    return d;
}

asio::awaitable<Status> mesh_dispatch(const Dispatcher& d, RequestHead& head, std::optional<std::string> traceparent,
                                      const Member& member, mesh::BiStream& stream, AnswerFacts& facts,
                                      RequestSpan& span) {
    const std::string_view path = head.path;
    // Refused before a byte of the body is read: a client still sending is not waited for.
    if (path.size() < kAdminPrefix.size() || !path.starts_with(kAdminPrefix) || path.find("..") != std::string_view::npos)
        co_return co_await refuse(stream.send, facts, 404, kOnlyAdmin);
    if (const auto* socket = head.head.if_contains("socket"); socket && socket->is_bool() && socket->get_bool())
        co_return co_await socket_road(d, head, member, stream, facts, span);

    BodyRoom room(d.bodies);
    auto reading = read_body(d, std::move(head.body_start), stream.recv, room);
    auto read = co_await std::move(reading);
    std::string body = CO_TRY(std::move(read));
    facts.request_size = body.size();

    if (!token(head.method)) co_return fail(http_refused(http::error::bad_method));
    if (!target_ok(head.path)) co_return fail(http_refused(http::error::bad_target));
    handoff::Request request;
    request.version(11);
    request.method_string(head.method);
    request.target(head.path);
    request.insert("host", "orvane");
    if (const auto* headers = head.head.if_contains("headers"); headers && headers->is_object()) {
        for (const auto& [key, value] : headers->get_object()) {
            if (!value.is_string()) continue;
            const std::string name = ascii_lower(key);
            if (request_dropped(name)) continue;
            if (!token(name)) co_return fail(http_refused(http::error::bad_field));
            if (!value_ok(value.get_string())) co_return fail(http_refused(http::error::bad_value));
            request.insert(name, std::string_view(value.get_string()));
        }
    }
    if (traceparent) {
        if (!value_ok(*traceparent)) co_return fail(http_refused(http::error::bad_value));
        request.insert("traceparent", *traceparent);
    }
    request.body() = std::move(body);

    if (!has_started(d)) co_return co_await refuse(stream.send, facts, 502, "station unreachable: not started");
    // Named: see base/gcc12_await.hpp.
    auto serving = d.entry(std::move(request), viewer_of(member));
    auto answer = co_await std::move(serving);
    // The body went with the request.
    room.release();
    if (!answer) {
        co_return co_await refuse(stream.send, facts, 502, "station unreachable: " + answer.error().full());
    }

    facts.status = static_cast<std::uint16_t>(answer->status());
    std::string content_type = "application/octet-stream";
    if (auto ct = answer->head.find(http::field::content_type); ct != answer->head.end() && visible_or_tab(ct->value()))
        content_type = std::string(ct->value());
    bj::object headers;
    for (const auto& field : answer->head) {
        const std::string name = ascii_lower(field.name_string());
        const std::string_view value = field.value();
        if (!visible_or_tab(value) || std::ranges::find(kAnswerDrop, name) != kAnswerDrop.end()) continue;
        if (auto* there = headers.if_contains(name)) {
            auto& text = there->as_string();
            text.append(", ");
            text.append(value);
        } else {
            headers[name] = value;
        }
    }
    headers["content-type"] = content_type;
    bj::object answer_head;
    answer_head["status"] = facts.status;
    answer_head["headers"] = std::move(headers);
    if (auto w = co_await write_json_line(stream.send, answer_head); !w) co_return w;
    if (std::string_view(content_type).starts_with(kEventStream)) record_request_span(span, facts, true, nullptr);

    // Never collected: each frame goes out as it comes.
    if (!answer->head.body().empty()) {
        facts.answer_size += answer->head.body().size();
        if (auto w = co_await stream.send.write_all(answer->head.body()); !w) co_return w;
    }
    if (answer->stream) {
        for (;;) {
            // Shared: an event stream's frame is one buffer for all its streams, held until sent.
            auto next = co_await answer->stream->next_shared();
            auto frame = CO_TRY(std::move(next));
            if (!frame) break;
            facts.answer_size += (*frame)->size();
            if (auto w = co_await stream.send.write_all(**frame); !w) co_return w;
        }
    }
    co_return stream.send.finish();
}

}  // namespace orvane::station
