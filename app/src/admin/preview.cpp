// The admin API's side of local web previews: a request below /preview/{port}/ relayed to the port.
#include "admin/admin.hpp"
#include "admin/request.hpp"
#include "preview.hpp"

namespace orvane::admin {

boost::asio::awaitable<Result<Answer>> preview_http(std::uint16_t port, std::string rest, const Asked& asked,
                                                    std::string_view body) {
    auto op = preview::forward(port, asked.method, rest + asked.search, asked.headers, std::string(body));
    co_return co_await std::move(op);
}

}  // namespace orvane::admin
