#pragma once
// Admin requests to a real application in process, as the mesh's dispatch makes them: a test
// starts `server::App` on a temporary data directory and calls the station's admin entry with a
// viewer of its choosing (tests only; the target must link the station library).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/verb.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"
#include "asio_test.hpp"
#include "local.hpp"
#include "server.hpp"
#include "start_args.hpp"
#include "temp_dir.hpp"

namespace orvane::testing {

// A member as the credential names them; sub, workspace and device are fixed test values.
inline access::Viewer viewer(std::string email, std::string role, std::string name = {}) {
    return access::Viewer{.sub = "sub-" + email,
                          .email = std::move(email),
                          .name = std::move(name),
                          .role = std::move(role),
                          .workspace = "w-test",
                          .device = "d-test"};
}

// What came back: the status, the headers in order, the body and, for a streamed body, its
// frames one by one; `error` when the entry itself failed ("not started").
struct AdminAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> frames;
    std::optional<std::string> error;

    // The first value of a header, its name compared without case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (boost::beast::iequals(k, name)) return v;
        return std::nullopt;
    }
};

// A streamed answer read as it comes: its frames are appended while the loop runs, until the
// body ends or the test lets go of it (`close`, as a client that disconnects).
struct OpenStream {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> frames;
    bool ended = false;
    boost::asio::cancellation_signal stop;

    void close() { stop.emit(boost::asio::cancellation_type::terminal); }
    // The frames that start with `head` ("event: read\n").
    std::size_t count(std::string_view head) const {
        std::size_t n = 0;
        for (const auto& f : frames) n += f.starts_with(head) ? 1 : 0;
        return n;
    }
};

class AdminClient {
public:
    // Starts the application with `config_json` as its config.json (a free MCP port by default),
    // after `prepare` has been given the data directory (to put it in a workspace, say).
    explicit AdminClient(std::string config_json = R"({"http":{"port":0}})",
                         const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        std::ofstream(dir.path() / "config.json") << config_json;
        if (prepare) prepare(dir.path());
        auto app = loop.run(server::App::start(start_args(dir.path(), pool)));
        if (!app) throw std::runtime_error("the application did not start: " + app.error().full());
        *slot = std::move(*app);
    }
    ~AdminClient() {
        if (auto app = *slot) loop.run(app->shutdown());
        pool.join();
    }
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    // Sends one request through `local::to_app`, the way the dispatch hands it over:
    // "host: orvane" first, then the given headers, the body in one buffer.
    AdminAnswer request(std::string_view method, std::string_view target, const access::Viewer& who,
                        std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        handoff::Request r;
        r.method_string(method);
        r.target(target);
        r.version(11);
        r.set("host", "orvane");
        for (auto& [k, v] : headers) r.insert(k, v);
        r.body() = std::move(body);
        r.prepare_payload();
        return loop.run(exchange(slot, std::move(r), who));
    }

    // The same through an entry whose slot holds no application.
    static boost::asio::awaitable<AdminAnswer> exchange(station::AppSlot slot, handoff::Request r,
                                                        access::Viewer who) {
        AdminAnswer out;
        auto answer = co_await station::local::to_app(std::move(slot), std::move(r), std::move(who));
        if (!answer) {
            out.error = answer.error().full();
            co_return out;
        }
        out.status = answer->status();
        for (const auto& f : answer->head) out.headers.emplace_back(f.name_string(), f.value());
        out.body = std::move(answer->head.body());
        if (answer->stream) {
            for (;;) {
                auto frame = co_await answer->stream->next();
                if (!frame) {
                    out.error = frame.error().full();
                    break;
                }
                if (!*frame) break;
                out.body += **frame;
                out.frames.push_back(std::move(**frame));
            }
        }
        co_return out;
    }

    // Opens a streamed answer (GET) and reads it frame by frame on the loop.
    std::shared_ptr<OpenStream> open_stream(std::string_view target, const access::Viewer& who) {
        handoff::Request r;
        r.method(boost::beast::http::verb::get);
        r.target(target);
        r.version(11);
        r.set("host", "orvane");
        auto open = std::make_shared<OpenStream>();
        auto answer = loop.run(station::local::to_app(slot, std::move(r), who));
        if (!answer) throw std::runtime_error("the entry failed: " + answer.error().full());
        open->status = answer->status();
        for (const auto& f : answer->head) open->headers.emplace_back(f.name_string(), f.value());
        auto source = answer->stream;
        if (!source) {
            open->ended = true;
            return open;
        }
        auto read = [](std::shared_ptr<OpenStream> o, std::shared_ptr<answers::FrameSource> s) -> boost::asio::awaitable<void> {
            try {
                for (;;) {
                    auto frame = co_await s->next();
                    if (!frame || !*frame) break;
                    o->frames.push_back(std::move(**frame));
                }
            } catch (const std::exception&) {
                // Closed by the test: the body goes with this coroutine.
            }
            o->ended = true;
        };
        boost::asio::co_spawn(loop.io, read(open, std::move(source)),
                              boost::asio::bind_cancellation_slot(open->stop.slot(), boost::asio::detached));
        return open;
    }

    server::App& app() { return **slot; }

    TempDir dir;
    boost::asio::thread_pool pool{2};
    Loop loop;
    station::AppSlot slot = std::make_shared<std::shared_ptr<server::App>>();
};

}  // namespace orvane::testing
