#pragma once
// The loopback port: health, redirects of old admin page links to the workspace's web client,
// and a refusal of the admin API.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "access.hpp"
#include "answers.hpp"
#include "base/error.hpp"
#include "base/watch.hpp"
#include "cloud.hpp"
#include "handoff.hpp"

namespace orvane::station::local {

// Binds 127.0.0.1:port (a free port when the default is taken and no port was given) and
// writes run/ports.json.
Result<boost::asio::ip::tcp::acceptor> bind_loopback(boost::asio::any_io_executor executor,
                                                     const std::filesystem::path& data_dir, std::uint16_t port,
                                                     bool port_given);

std::shared_ptr<handoff::Door> start_loopback(boost::asio::ip::tcp::acceptor listener,
                                              const std::filesystem::path& data_dir, watch::Receiver<bool> up);

struct View {
    bool ready = false;
    std::optional<MembershipView> membership;
};

handoff::Response answer(const View& view, const handoff::Request& request);

// The station's admin entry for a request from the mesh with the member who sent it: the
// application's answer, or the error "not started" while the slot holds no application yet.
boost::asio::awaitable<Result<answers::Answer>> to_app(AppSlot slot, handoff::Request request, access::Viewer viewer);

}  // namespace orvane::station::local
