#include "mcp.hpp"

#include <algorithm>

#include "membership.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "store.hpp"

namespace orvane::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kDefaultProtocol = "2025-06-18";

// The token of an authorization value: the rest after "Bearer " or "bearer ", else the whole
// value; surrounding white space dropped.
std::string_view bearer_token(std::string_view value) {
    if (value.starts_with("Bearer ") || value.starts_with("bearer ")) value.remove_prefix(7);
    return text::trim(value);
}

bj::value reply(const bj::value& id, std::string_view member, bj::value outcome) {
    bj::object out;
    out.reserve(3);
    out.emplace("jsonrpc", "2.0");
    out.emplace("id", id);
    out.emplace(member, std::move(outcome));
    return out;
}

bj::value rpc_error(const bj::value& id, std::int64_t code, std::string_view message) {
    return reply(id, "error", bj::object{{"code", code}, {"message", message}});
}

bj::value text_result(std::string_view text, bool is_error) {
    bj::object part{{"type", "text"}, {"text", text}};
    bj::object out{{"content", bj::array{std::move(part)}}};
    if (is_error) out.emplace("isError", true);
    return out;
}


}  // namespace

McpEndpoint::McpEndpoint(std::shared_ptr<store::Store> store, std::vector<Tool> tools) : tools_(std::move(tools)) {
    bj::array list;
    list.reserve(tools_.size());
    for (const auto& t : tools_) {
        bj::object entry;
        entry.reserve(3);
        entry.emplace("name", t.name);
        entry.emplace("description", t.description);
        entry.emplace("inputSchema", t.input_schema);
        list.push_back(std::move(entry));
    }
    listed_ = json::write(bj::object{{"tools", std::move(list)}});
    index_.reserve(tools_.size());
    for (std::size_t i = 0; i < tools_.size(); ++i) index_.insert_or_assign(tools_[i].name, i);
    session_of_ = [store = std::move(store)](std::string_view token) -> std::optional<std::string> {
        auto key = store->session_key_by_token(token);
        if (!key) return std::nullopt;
        return std::move(*key);
    };
}

McpEndpoint& McpEndpoint::refusing(std::shared_ptr<const std::atomic<bool>> bound,
                                   std::shared_ptr<const membership::Mesh> mesh) {
    refusal_ = [bound = std::move(bound), mesh = std::move(mesh)]() -> std::optional<std::string> {
        if (bound->load() && mesh->status().state == "running") return std::nullopt;
        return std::string(kNotInWorkspace);
    };
    return *this;
}

std::expected<std::string, Answer> McpEndpoint::caller(std::string_view method,
                                                     std::optional<std::string_view> authorization) const {
    if (method != "POST") return std::unexpected(Answer{405, std::nullopt});
    std::optional<std::string> session;
    if (authorization) {
        auto token = bearer_token(*authorization);
        if (!token.empty()) session = session_of_(token);
    }
    if (!session) return std::unexpected(Answer{401, bj::object{{"error", "unknown session token"}}});
    return std::move(*session);
}

asio::awaitable<Answer> McpEndpoint::handle(std::string_view method, std::optional<std::string_view> authorization,
                                            std::string_view body) const {
    auto session = caller(method, authorization);
    if (!session) co_return std::move(session.error());

    auto parsed = json::parse(body);
    if (!parsed) co_return Answer{400, rpc_error(nullptr, -32700, "parse error")};
    const auto* message = parsed->if_object();
    const auto* id_member = message ? message->if_contains("id") : nullptr;
    // Without an id the message is a notification (or a batch, which is not served): nothing
    // to answer.
    if (!id_member) co_return Answer{202, std::nullopt};
    const bj::value id = *id_member;

    const bj::value* found = message->if_contains("params");
    const bj::value params = found ? *found : bj::value();
    const std::string_view method_name = json::lenient::text_of(json::lenient::member(*parsed, "method"));

    if (method_name == "ping") co_return Answer{200, reply(id, "result", bj::object())};
    if (method_name == "initialize") {
        const auto asked = json::lenient::text_at(params, "protocolVersion");
        bj::object result;
        result.reserve(3);
        result.emplace("protocolVersion", asked.value_or(kDefaultProtocol));
        result.emplace("capabilities", bj::object{{"tools", bj::object()}});
        result.emplace("serverInfo", bj::object{{"name", "tovik"}, {"version", "0.0.0"}});
        co_return Answer{200, reply(id, "result", std::move(result))};
    }
    if (method_name == "tools/list") {
        // The reply's members in the order `reply` writes them, around the list written once.
        std::string text = R"({"jsonrpc":"2.0","id":)";
        text += json::write(id);
        text += R"(,"result":)";
        text += listed_;
        text += '}';
        co_return Answer{200, std::nullopt, std::move(text)};
    }
    if (method_name == "tools/call") {
        const std::string name(json::lenient::text_of(json::lenient::member(params, "name")));
        auto at = index_.find(name);
        if (at == index_.end()) co_return Answer{200, rpc_error(id, -32602, "unknown tool " + text::echo(name))};
        const Tool& tool = tools_[at->second];
        if (refusal_ && tool.outward) {
            if (auto refused = refusal_()) {
                log::warn("outward tool refused: the station is in no workspace", {{"session", *session}, {"tool", name}});
                co_return Answer{200, reply(id, "result", text_result(*refused, true))};
            }
        }
        const auto* args = params.is_object() ? params.get_object().if_contains("arguments") : nullptr;
        bj::object arguments = args && args->is_object() ? args->get_object() : bj::object();
        // Named: see base/gcc12_await.hpp.
        auto call = tool.handler(*session, std::move(arguments));
        auto outcome = co_await std::move(call);
        if (!outcome) {
            log::warn("tool call failed", {{"session", *session}, {"tool", name}, {"error", outcome.error().full()}});
            co_return Answer{200, reply(id, "result", text_result(outcome.error().message(), true))};
        }
        co_return Answer{200, reply(id, "result", text_result(*outcome, false))};
    }
    co_return Answer{200, rpc_error(id, -32601, "method not found: " + text::echo(method_name))};
}

std::vector<Tool> in_order(Families families) {
    std::vector<Tool> out;
    for (auto& [family, tools] : families)
        for (auto& t : tools) out.push_back(std::move(t));
    return out;
}

bj::array names(std::initializer_list<std::string_view> list) {
    bj::array out;
    for (auto n : list) out.emplace_back(n);
    return out;
}
bj::object typed(std::string_view type, std::string_view description) {
    return bj::object{{"type", type}, {"description", description}};
}
bj::object object_schema(bj::object properties, std::optional<bj::array> required) {
    bj::object o;
    o.emplace("type", "object");
    o.emplace("properties", std::move(properties));
    if (required) o.emplace("required", std::move(*required));
    o.emplace("additionalProperties", false);
    return o;
}
bj::object bounded(std::int64_t minimum, std::optional<std::int64_t> maximum, std::string_view description) {
    bj::object o;
    o.emplace("type", "integer");
    o.emplace("minimum", minimum);
    if (maximum) o.emplace("maximum", *maximum);
    o.emplace("description", description);
    return o;
}
bj::object with_items(std::string_view description, bj::value items) {
    bj::object o{{"type", "array"}, {"description", description}};
    o.emplace("items", std::move(items));
    return o;
}

}  // namespace orvane::mcp
