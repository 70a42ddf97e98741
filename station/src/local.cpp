#include "local.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <vector>

#include "app_door.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "data_dir.hpp"
#include "ports.hpp"
#include "server.hpp"

namespace orvane::station::local {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// The loopback port's reading: a head within this of its first byte, and at most this many
// connections (and 1/kDescriptorShare of the descriptors the process may open).
constexpr std::chrono::milliseconds kHeadTime{2'000};
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kDescriptorShare = 32;

constexpr std::string_view kJoin = "加入 workspace：orvane station enroll <cloud> <token>（token 在 orvane 的「添加 station」里生成）";

std::string not_joined_page() {
    return fmt::format("这台 orvane station 还没有加入 workspace，不接 Slack、不跑 agent。\n{}\n本机不再提供管理页：加入后到 orvane 打开它。\n",
                       kJoin);
}

std::string removed_page(const MembershipView& m) {
    return fmt::format("这台 orvane station 已被移出 workspace「{}」（{}），现在不接 Slack、不跑 agent。\n重新{}\n",
                       m.workspace_name, clock::iso(static_cast<std::int64_t>(*m.removed_at) * 1000), kJoin);
}


std::string location_for(const MembershipView& m, std::string_view path) {
    std::string_view origin = m.origin;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    std::string base = fmt::format("{}/w/{}", origin, m.workspace);
    std::string_view rest = path.starts_with("/admin") ? path.substr(6) : path;
    auto p = text::path_names(rest);
    const std::string& st = m.station;
    if (p.empty()) return base + "/";
    if (p.size() == 1) {
        if (p[0] == "new" || p[0] == "archive" || p[0] == "settings") return fmt::format("{}/{}", base, p[0]);
        return base + "/";
    }
    if (p.size() == 2) {
        if (p[0] == "chats") return fmt::format("{}/s/{}/chats/{}", base, st, p[1]);
        if (p[0] == "bots" || p[0] == "connects") return fmt::format("{}/s/{}/connects/{}", base, st, p[1]);
        if (p[0] == "services") return fmt::format("{}/s/{}/services/{}", base, st, p[1]);
        if (p[0] == "settings") {
            if (p[1] == "memory" || p[1] == "connects" || p[1] == "shortcuts" || p[1] == "appearance")
                return fmt::format("{}/settings/{}", base, p[1]);
            if (p[1] == "device") return base + "/settings/stations";
            if (p[1] == "accounts") return fmt::format("{}/s/{}/settings/accounts", base, st);
        }
        return base + "/";
    }
    if (p.size() == 3 && p[0] == "settings" && p[1] == "accounts")
        return fmt::format("{}/s/{}/settings/accounts/{}", base, st, p[2]);
    return base + "/";
}

handoff::Response page_answer(const View& view, std::string_view path, std::string_view query) {
    const auto& m = view.membership;
    if (!m) return app_door::plain(404, not_joined_page());
    if (m->removed_at) return app_door::plain(404, removed_page(*m));
    if (m->origin.empty() || m->workspace.empty()) return app_door::plain(404, not_joined_page());
    std::string location = location_for(*m, path);
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    handoff::Response res{http::status::found, 11};
    res.set(http::field::location, location);
    res.set(http::field::cache_control, "no-store");
    return res;
}

}  // namespace

handoff::Response answer(const View& view, const handoff::Request& request) {
    std::string_view target = request.target();
    if (!target.starts_with('/')) {
        // Absolute form: drop the scheme and authority. Authority form has no path at all.
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return app_door::plain(404, {});
        auto rest = target.substr(scheme + 3);
        auto cut = rest.find_first_of("/?");
        target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    }
    std::string_view path = target, query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    if (path.empty()) path = "/";
    if (path == "/healthz") return app_door::plain(view.ready ? 200 : 503, {});
    if (path == "/admin/api" || path.starts_with("/admin/api/"))
        return app_door::plain(404, R"({"error":"这台 station 不在本机提供管理接口：到 orvane 打开它"})", "application/json");
    if (path == "/" || path == "/admin" || path.starts_with("/admin/")) return page_answer(view, path, query);
    return app_door::plain(404, {});
}

asio::awaitable<Result<answers::Answer>> to_app(AppSlot slot, handoff::Request request, access::Viewer viewer) {
    auto app = *slot;
    if (!app) co_return fail("not started");
    co_return co_await app->admin_request(std::move(request), std::move(viewer));
}

Result<tcp::acceptor> bind_loopback(asio::any_io_executor executor, const fs::path& data_dir, std::uint16_t port,
                                    bool port_given) {
    Error taken(fmt::format(
        "端口 127.0.0.1:{0} 已被别的程序占用（--port 指定了这个端口）。用 `lsof -nP -iTCP:{0} -sTCP:LISTEN` 看是谁，或换一个端口。",
        port));
    auto listener = ports::listen_or_free(executor, "127.0.0.1", port, port_given, std::move(taken),
                                          "the loopback port's usual number is taken; listening on a free one");
    if (!listener) return listener;
    boost::system::error_code ec;
    auto bound = listener->local_endpoint(ec);
    if (ec) return fail(Error::from(ec, "reading the loopback port"));
    const auto run = data_dir::Layout{data_dir}.run();
    if (auto s = files::create_dirs(run.dir, 0700); !s) return fail(std::move(s.error()));
    if (auto s = files::write_in_place(run.ports_json(), fmt::format("{{\"admin\":{}}}\n", bound.port())); !s)
        return fail(std::move(s.error()));
    log::info("loopback port listening (old /admin links go to orvane cloud)", {{"port", std::to_string(bound.port())}});
    return listener;
}

std::shared_ptr<handoff::Door> start_loopback(tcp::acceptor listener, const fs::path& data_dir, watch::Receiver<bool> up) {
    auto data = std::make_shared<const fs::path>(data_dir);
    handoff::Service service = [data, up](handoff::Request& req) -> asio::awaitable<handoff::Response> {
        View view{*up.borrow(), membership_view(*data)};
        co_return answer(view, req);
    };
    // No route here takes a body: one is refused as soon as its head says so, and a head must
    // come whole soon after its first byte (a paused door waits for nothing else).
    handoff::Reading reading{.body_limit = 0,
                             .unreadable_body = [](std::string_view) { return app_door::plain(413, {}); },
                             .head = kHeadTime,
                             .max_connections = handoff::connection_cap(kMaxConnections, kDescriptorShare)};
    return handoff::serve(std::move(listener), std::move(service), std::move(reading));
}

}  // namespace orvane::station::local
