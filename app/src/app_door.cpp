#include "app_door.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "admin/answers.hpp"
#include "jobs/jobs.hpp"
#include "mcp.hpp"

namespace orvane::app_door {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Printable ASCII and tabs only: anything else is not handed on as a credential.
bool printable(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

handoff::Response error_json(unsigned status, std::string_view message) {
    return admin::json_response(status, boost::json::object{{"error", message}});
}

// A job's notice, answered once it is stored. Its token follows exactly "Bearer "; any other
// header gives the empty token, which names no job.
asio::awaitable<handoff::Response> job_notice(jobs::Jobs& jobs, const handoff::Request& request) {
    std::string_view token;
    if (auto it = request.find(http::field::authorization); it != request.end() && printable(it->value())) {
        constexpr std::string_view scheme = "Bearer ";
        if (std::string_view value = it->value(); value.starts_with(scheme)) token = value.substr(scheme.size());
    }
    // The body's bytes as they came: the service converts only the part of them it keeps.
    auto taking = jobs.notified(token, request.body());
    if (auto taken = co_await std::move(taking); !taken) co_return error_json(400, taken.error().message());
    co_return admin::json_response(200, boost::json::object{{"ok", true}});
}

}  // namespace

handoff::Response plain(unsigned status, std::string text, std::string_view content_type) {
    handoff::Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(text);
    return res;
}

asio::awaitable<handoff::Response> app_router(const mcp::McpEndpoint& endpoint, jobs::Jobs* jobs,
                                              handoff::Request& request) {
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/jobs/notify" && jobs && request.method() == http::verb::post)
        co_return co_await job_notice(*jobs, request);
    if (path == "/mcp") {
        std::optional<std::string_view> authorization;
        if (auto it = request.find(http::field::authorization); it != request.end() && printable(it->value()))
            authorization = it->value();
        auto answer = co_await endpoint.handle(request.method_string(), authorization, request.body());
        if (answer.text) co_return admin::json_response(answer.status, std::move(*answer.text));
        if (answer.body) co_return admin::json_response(answer.status, *answer.body);
        co_return handoff::Response{static_cast<http::status>(answer.status), 11};
    }
    if (path == "/health") co_return admin::json_response(200, boost::json::object{{"ok", true}});
    co_return plain(404, {});
}

std::shared_ptr<handoff::Door> serve_mcp(tcp::acceptor listener, std::shared_ptr<const mcp::McpEndpoint> endpoint,
                                         std::shared_ptr<jobs::Jobs> jobs) {
    handoff::Service service = [endpoint = std::move(endpoint), jobs = std::move(jobs)](handoff::Request& req) {
        return app_router(*endpoint, jobs.get(), req);
    };
    handoff::Reading reading{.body_limit = kBodyLimit,
                             .unreadable_body = [](std::string_view error) { return error_json(400, error); }};
    return handoff::serve(std::move(listener), std::move(service), std::move(reading));
}

std::string name_of(const MemberNames& names, std::string_view key) {
    std::lock_guard lock(names.mutex);
    if (auto it = names.names.find(std::string(key)); it != names.names.end()) return it->second;
    if (key == "local") return "管理员";
    return std::string(key);
}

}  // namespace orvane::app_door
