#include "test_door.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>

#include "access.hpp"
#include "answers.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "local.hpp"

namespace orvane::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using asio::ip::tcp;

constexpr std::uint64_t kBodyLimit = 67'108'864;
constexpr auto kDeadline = std::chrono::seconds(60);

std::optional<access::Viewer> viewer_of(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& o = value->get_object();
    auto field = [&](std::string_view key) -> std::string {
        const auto* v = o.if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    return access::Viewer{.sub = field("sub"),
                          .email = field("email"),
                          .name = field("name"),
                          .role = field("role"),
                          .workspace = field("workspace"),
                          .device = field("device")};
}

asio::awaitable<void> write_error(beast::tcp_stream& stream, unsigned status, std::string_view message, bool keep) {
    auto res = answers::json_response(status, bj::object{{"error", message}});
    res.keep_alive(keep);
    stream.expires_after(kDeadline);
    co_await http::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> serve(tcp::socket socket, station::AppSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            stream.expires_after(kDeadline);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec == http::error::body_limit) {
                co_await write_error(stream, 413, "request too large", false);
                break;
            }
            if (ec) break;
            handoff::Request request = parser.release();
            const bool keep = request.keep_alive();
            auto named = request.find("x-test-viewer");
            auto viewer = named == request.end() ? std::nullopt : viewer_of(named->value());
            if (!viewer) {
                co_await write_error(stream, 400, "x-test-viewer is missing or not a viewer", keep);
                if (!keep) break;
                continue;
            }
            request.erase("x-test-viewer");
            auto answer = co_await station::local::to_app(slot, std::move(request), std::move(*viewer));
            if (!answer) {
                co_await write_error(stream, 502, "station unreachable: " + answer.error().full(), keep);
                if (!keep) break;
                continue;
            }
            auto& head = answer->head;
            head.keep_alive(keep);
            if (!answer->stream) {
                head.prepare_payload();
                stream.expires_after(kDeadline);
                co_await http::async_write(stream, head, asio::use_awaitable);
            } else {
                http::response<http::empty_body> start{head.result(), 11};
                for (const auto& f : head) start.insert(f.name_string(), f.value());
                start.erase(http::field::content_length);
                start.chunked(true);
                start.keep_alive(keep);
                http::response_serializer<http::empty_body> sr{start};
                stream.expires_after(kDeadline);
                co_await http::async_write_header(stream, sr, asio::use_awaitable);
                if (!head.body().empty()) {
                    stream.expires_after(kDeadline);
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(head.body())), asio::use_awaitable);
                }
                for (;;) {
                    // Shared: the frame's bytes stay the stream's, held until written.
                    auto frame = co_await answer->stream->next_shared();
                    if (!frame || !*frame) break;
                    stream.expires_after(kDeadline);
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(***frame)), asio::use_awaitable);
                }
                stream.expires_after(kDeadline);
                co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
            }
            if (!keep) break;
        }
    } catch (const std::exception& e) {
        log::debug("test door connection ended", {{"error", e.what()}});
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_test_door(tcp::acceptor acceptor, station::AppSlot slot) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), slot), asio::detached);
    }
}

}  // namespace orvane::testing
