#pragma once
// The agents' tool server: JSON-RPC 2.0 over plain HTTP POST, one request per exchange, the
// session's token as bearer credential. No MCP session, no event stream, no server requests.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvane::membership {
class Mesh;
}
namespace orvane::store {
class Store;
}

namespace orvane::mcp {

// One agent tool as the endpoint serves it. The handler owns every tool-specific check (which
// session may do what); it is called with the calling session's key and the call's arguments
// (an object, empty when the call gave none) and may be called for many calls at once.
struct Tool {
    using Handler = std::function<boost::asio::awaitable<Result<std::string>>(std::string session,
                                                                              boost::json::object arguments)>;
    std::string name;
    std::string description;        // written for the model, listed as it stands
    boost::json::value input_schema;  // listed as it stands; arguments are not checked against it
    Handler handler;
    // Whether the tool acts outside the station (posts, calls Slack, starts work): refused while
    // the station may not do so.
    bool outward = false;
};

// What agents are told of a tool, apart from what it does.
struct About {
    std::string_view name;
    std::string_view description;
    boost::json::object schema;
    bool outward = false;
};

// What a tool does: (the service behind it, the calling session's key, the call's arguments, and
// what its family binds to every call) → the answer for the agent.
template <class Service, class... Bound>
using Operation = boost::asio::awaitable<Result<std::string>> (*)(Service& service, std::string session,
                                                                  boost::json::object arguments, const Bound&...);

namespace detail {

template <class Service>
std::shared_ptr<Service> held(const std::weak_ptr<Service>& service) {
    return service.lock();
}
template <class Service>
std::shared_ptr<Service> held(const std::shared_ptr<Service>& service) {
    return service;
}

template <class Holder, class Service, class... Bound>
boost::asio::awaitable<Result<std::string>> call(Holder holder, Operation<Service, Bound...> op,
                                                 std::shared_ptr<const std::tuple<Bound...>> bound,
                                                 std::string session, boost::json::object arguments) {
    auto service = held(holder);
    if (!service) co_return fail("the station is shutting down");
    // Named: see base/gcc12_await.hpp. The bound values stay in `bound`, which this frame holds
    // until the operation is done.
    auto run = std::apply(
        [&](const Bound&... values) { return op(*service, std::move(session), std::move(arguments), values...); },
        *bound);
    co_return co_await std::move(run);
}

}  // namespace detail

// The one way a tool is made: its handler runs `op` on the service, with `bound` after the call's
// arguments. A service given as a std::weak_ptr is held weakly, and the tool answers "the station
// is shutting down" once it is gone; one given as a std::shared_ptr is held for the tool's life.
template <class Holder, class... Bound>
Tool bind(Holder service, About about, Operation<typename Holder::element_type, Bound...> op,
          std::type_identity_t<Bound>... bound) {
    Tool t;
    t.name = about.name;
    t.description = about.description;
    t.input_schema = std::move(about.schema);
    t.outward = about.outward;
    t.handler = [service = std::move(service), op,
                 bound = std::make_shared<const std::tuple<Bound...>>(std::move(bound)...)](
                    std::string session, boost::json::object arguments) {
        return detail::call<Holder, typename Holder::element_type, Bound...>(service, op, bound, std::move(session),
                                                                             std::move(arguments));
    };
    return t;
}

// The families of agent tools, declared in the order agents see them: the chat tools first, then
// the station tools of remote tasks, the job tools, and the bug reports to the makers last.
enum class Family { chat, station, job, feedback };
// Each family's tools; a family the station does not offer is left out.
using Families = std::map<Family, std::vector<Tool>>;
// The tool table: the families in their declared order, each with its tools in its own order.
std::vector<Tool> in_order(Families families);

// The pieces tools' input schemas are built from.
boost::json::array names(std::initializer_list<std::string_view> list);
// {"type", "description"}
boost::json::object typed(std::string_view type, std::string_view description);
// {"type": "object", "properties", ["required",] "additionalProperties": false}
boost::json::object object_schema(boost::json::object properties, std::optional<boost::json::array> required);
// An integer from `minimum` (to `maximum`, when given).
boost::json::object bounded(std::int64_t minimum, std::optional<std::int64_t> maximum, std::string_view description);
boost::json::object with_items(std::string_view description, boost::json::value items);

// The text agents get for an outward call while the station is out of its workspace.
inline constexpr std::string_view kNotInWorkspace =
    "Refused: this station is not in a orvane workspace right now (it was removed from it, or has not joined one), "
    "so it does not post to chats or Slack, call Slack, or start jobs. Nothing was sent. Stop here and do not retry: "
    "when the station is back in its workspace, the interrupted work resumes and you can post then.";

// What the endpoint answers one HTTP exchange with: a status and, optionally, a JSON body.
struct Answer {
    unsigned status = 200;
    std::optional<boost::json::value> body;
    // A body already written as JSON text, in place of `body`.
    std::optional<std::string> text;
};

// Invariants:
// 1. The tool table, the name index and the session lookup are fixed once the endpoint is
//    shared; the index maps each name to its last position in the table.
// 2. The refusal check is set (by `refusing`) before the endpoint is shared, never after; it
//    reads the shared bound flag and the membership source afresh at every call.
// 3. `handle` keeps no state between calls and takes no lock of its own: any number of calls
//    may run at once.
class McpEndpoint {
public:
    // Token → session key; none for an unknown token (or a failed lookup).
    using SessionLookup = std::function<std::optional<std::string>(std::string_view token)>;
    // None when outward tools may run now, else the text to refuse them with.
    using Refusal = std::function<std::optional<std::string>()>;

    // The tool table (taken over, its order is the order of `tools/list`) and a lookup of tokens
    // in the store's sessions (a store failure counts as an unknown token).
    McpEndpoint(std::shared_ptr<store::Store> store, std::vector<Tool> tools);

    // Refuses outward tools unless `bound` is set and the membership source says "running".
    McpEndpoint& refusing(std::shared_ptr<const std::atomic<bool>> bound, std::shared_ptr<const membership::Mesh> mesh);

    // The session an exchange comes from, judged on its head alone (so before its body is read):
    // the answer that refuses it when its method is not POST (405) or its token names no session
    // (401 "unknown session token").
    std::expected<std::string, Answer> caller(std::string_view method,
                                              std::optional<std::string_view> authorization) const;

    // One HTTP exchange: the method's name as received, the authorization header's value (none
    // when absent or unusable) and the whole body.
    boost::asio::awaitable<Answer> handle(std::string_view method, std::optional<std::string_view> authorization,
                                          std::string_view body) const;

    const std::vector<Tool>& tools() const { return tools_; }

private:
    std::vector<Tool> tools_;
    // The result of tools/list as JSON text: the table never changes, so it is written once.
    std::string listed_;
    std::unordered_map<std::string, std::size_t> index_;
    SessionLookup session_of_;
    Refusal refusal_;
};

}  // namespace orvane::mcp
