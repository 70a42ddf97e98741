#include "runtime/runtime.hpp"

#include <algorithm>

extern char** environ;

namespace orvane::runtime {

namespace asio = boost::asio;

std::string_view name(FailureClass c) {
    switch (c) {
        case FailureClass::auth: return "auth";
        case FailureClass::rate_limit: return "rate_limit";
        case FailureClass::model: return "model";
        case FailureClass::exited: return "exited";
        case FailureClass::other: break;
    }
    return "other";
}

asio::awaitable<void> AgentSession::background_tools() { co_return; }

asio::awaitable<Result<boost::json::value>> AgentDriver::hand_off() { co_return boost::json::value(nullptr); }

asio::awaitable<Status> AgentDriver::adopt(boost::json::value) { co_return Status{}; }

LiveEvent live_delta(std::string_view id, int field, std::string text) {
    auto f = field == 1 ? LiveField::input : field == 2 ? LiveField::output : LiveField::text;
    return {LiveEvent::Delta{std::string(id), f, std::move(text)}};
}

std::map<std::string, std::string, std::less<>> clean_env(std::span<const std::string_view> leave_out) {
    std::map<std::string, std::string, std::less<>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = entry.substr(0, eq);
        if (std::find(leave_out.begin(), leave_out.end(), key) != leave_out.end()) continue;
        // Names and values are kept as the bytes they are; the child gets them unchanged.
        out.emplace(std::string(key), std::string(entry.substr(eq + 1)));
    }
    return out;
}

std::string with_route(std::string_view value, std::string_view route) {
    static constexpr std::string_view kPlaceholder = "{route}";
    std::string out;
    for (std::size_t from = 0;;) {
        auto at = value.find(kPlaceholder, from);
        out.append(value.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        out.append(route);
        from = at + kPlaceholder.size();
    }
}

}  // namespace orvane::runtime
