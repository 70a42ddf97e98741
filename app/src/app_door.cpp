#include "app_door.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "answers.hpp"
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
    return answers::json_response(status, boost::json::object{{"error", message}});
}

// A job's token, from a header that follows exactly "Bearer "; any other header gives the empty
// token, which names no job.
std::string_view job_token(const handoff::Request& request) {
    if (auto it = request.find(http::field::authorization); it != request.end() && printable(it->value())) {
        constexpr std::string_view scheme = "Bearer ";
        if (std::string_view value = it->value(); value.starts_with(scheme)) return value.substr(scheme.size());
    }
    return {};
}

std::optional<std::string_view> mcp_authorization(const handoff::Request& request) {
    if (auto it = request.find(http::field::authorization); it != request.end() && printable(it->value()))
        return it->value();
    return std::nullopt;
}

handoff::Response mcp_response(mcp::Answer answer) {
    if (answer.text) return answers::json_response(answer.status, std::move(*answer.text));
    if (answer.body) return answers::json_response(answer.status, *answer.body);
    return handoff::Response{static_cast<http::status>(answer.status), 11};
}

std::string_view path_of(const handoff::Request& request) {
    std::string_view target = request.target();
    return target.substr(0, target.find('?'));
}

bool is_notice(const handoff::Request& request, const jobs::Jobs* jobs) {
    return jobs && path_of(request) == "/jobs/notify" && request.method() == http::verb::post;
}

// A job's notice, answered once it is stored.
asio::awaitable<handoff::Response> store_job_notice(jobs::Jobs& jobs, const handoff::Request& request) {
    // The body's bytes as they came: the service converts only the part of them it keeps.
    auto taking = jobs.notified(job_token(request), request.body());
    if (auto taken = co_await std::move(taking); !taken) co_return error_json(400, taken.error().message());
    co_return answers::json_response(200, boost::json::object{{"ok", true}});
}

}  // namespace

handoff::Response plain(unsigned status, std::string text, std::string_view content_type) {
    handoff::Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(text);
    return res;
}

handoff::Screened app_screen(const mcp::McpEndpoint& endpoint, const jobs::Jobs* jobs, const handoff::Request& head) {
    if (is_notice(head, jobs)) {
        if (auto taken = jobs->takes_notice(job_token(head)); !taken)
            return {.refusal = error_json(400, taken.error().message())};
        return {.body_limit = kNoticeBodyLimit};
    }
    if (path_of(head) == "/mcp") {
        if (auto caller = endpoint.caller(head.method_string(), mcp_authorization(head)); !caller)
            return {.refusal = mcp_response(std::move(caller.error()))};
        return {.body_limit = kBodyLimit};
    }
    return {.body_limit = kSmallBodyLimit};
}

asio::awaitable<handoff::Response> app_router(const mcp::McpEndpoint& endpoint, jobs::Jobs* jobs,
                                              handoff::Request& request) {
    if (is_notice(request, jobs)) co_return co_await store_job_notice(*jobs, request);
    std::string_view path = path_of(request);
    if (path == "/mcp") {
        auto answer = co_await endpoint.handle(request.method_string(), mcp_authorization(request), request.body());
        co_return mcp_response(std::move(answer));
    }
    if (path == "/health") co_return answers::json_response(200, boost::json::object{{"ok", true}});
    co_return plain(404, {});
}

std::shared_ptr<handoff::Door> serve_mcp(tcp::acceptor listener, std::shared_ptr<const mcp::McpEndpoint> endpoint,
                                         std::shared_ptr<jobs::Jobs> jobs) {
    handoff::Reading reading{
        .body_limit = kSmallBodyLimit,
        .screen = [endpoint, jobs](const handoff::Request& head) { return app_screen(*endpoint, jobs.get(), head); },
        .unreadable_body = [](std::string_view error) { return error_json(400, error); },
        .max_connections = handoff::connection_cap(kMaxConnections, kDescriptorShare)};
    handoff::Service service = [endpoint = std::move(endpoint), jobs = std::move(jobs)](handoff::Request& req) {
        return app_router(*endpoint, jobs.get(), req);
    };
    return handoff::serve(std::move(listener), std::move(service), std::move(reading));
}

}  // namespace orvane::app_door
