// The station_list tool: the stations of this workspace, or what one of them says of itself.
#include <boost/json/object.hpp>

#include "base/try.hpp"
#include "mcp.hpp"
#include "remote/remote.hpp"
#include "remote/tools.hpp"
#include "store.hpp"

namespace orvane::remote {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<Result<std::string>> station_list(Remote& remote, std::string session, bj::object args) {
    CO_TRY(calling_session(remote, session));
    std::string station = text(bj::value(std::move(args)), "station");
    bj::object request;
    request["method"] = station.empty() ? "peers" : "describe";
    auto calling = remote.call(std::move(station), bj::value(std::move(request)));
    co_return for_agent(co_await std::move(calling));
}

namespace tools {

namespace {

constexpr std::string_view kStationListDescription =
    "List stations in this workspace. With station, ask its OS, architecture and whether it accepts tasks from here. "
    "Old stations may not support peer calls.";

bj::object station_list_schema() {
    bj::object p;
    p.emplace("station", string_property());
    return mcp::object_schema(std::move(p), std::nullopt);
}

}  // namespace

mcp::Tool station_list(std::weak_ptr<Remote> remote) {
    mcp::About about{.name = "station_list",
                     .description = kStationListDescription,
                     .schema = station_list_schema(),
                     .outward = true};
    return mcp::bind(std::move(remote), std::move(about), &orvane::remote::station_list);
}

}  // namespace tools

}  // namespace orvane::remote
