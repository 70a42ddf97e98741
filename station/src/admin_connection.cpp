#include "admin_connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "endpoint_id.hpp"
#include "identity.hpp"
#include "request_stream.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The watch's look at the connection's member and the station's membership.
std::optional<AdminClose> watch_check(MemberSlot& slot, const SharedCloud& cloud) {
    bool expired = false;
    bool withdrawn = false;
    {
        std::lock_guard lock(slot.mutex);
        expired = slot.member.exp <= now_secs();
        withdrawn = cloud.with_state([&](const CloudState& s) {
            return is_revoked(slot.member.sub, slot.member.sid, slot.member.iat, s.revocations);
        });
    }
    if (cloud.is_removed()) return AdminClose{admin_close::kRemoved, "station_removed"};
    if (withdrawn) return AdminClose{admin_close::kExpired, "credential_revoked"};
    if (expired) return AdminClose{admin_close::kExpired, "credential_expired"};
    return std::nullopt;
}

std::optional<std::string> path_kind(const mesh::Connection& connection) {
    for (const auto& p : connection.paths())
        if (p.selected) return std::string(p.kind == mesh::Path::Kind::relay ? "relay" : "direct");
    return std::nullopt;
}

bj::value refusal(const Error& error) {
    bj::object o;
    o["error"] = error.message();
    return o;
}

// Watches one admitted connection's credential: every `times.watch`, and at once after each
// credential line it answers. Ends silently with the credential stream (its end, a read error or
// a line that is not JSON), when a reply cannot be written, or with the close it makes.
asio::awaitable<void> credential_watch(std::shared_ptr<MemberSlot> slot, std::shared_ptr<SharedCloud> cloud,
                                       mesh::Connection connection, mesh::BiStream stream, std::string buffer,
                                       std::string device, AdminTimes times) {
    for (;;) {
        auto got = co_await read_line_within(stream.recv, buffer, times.watch);
        if (auto* outcome = std::get_if<0>(&got)) {
            if (!*outcome || !**outcome) co_return;
            auto line = json::parse(***outcome);
            if (!line) co_return;
            auto checked = check_credential(*line, device, *cloud);
            bj::value reply;
            if (checked) {
                bj::object o;
                o["ok"] = true;
                o["expires_at"] = checked->exp;
                reply = std::move(o);
                std::lock_guard lock(slot->mutex);
                slot->member = std::move(*checked);
            } else {
                reply = refusal(checked.error());
            }
            auto written = co_await write_json_line(stream.send, reply);
            if (!written) co_return;
        }
        if (auto closing = watch_check(*slot, *cloud)) {
            connection.close(closing->code, closing->reason);
            co_return;
        }
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<AdminClose> request_stream_check(const Member& member, const SharedCloud& cloud) {
    if (cloud.is_removed()) return AdminClose{admin_close::kRemoved, "station_removed"};
    if (member.exp <= now_secs()) return AdminClose{admin_close::kExpired, "credential_expired"};
    if (cloud.with_state([&](const CloudState& s) { return is_revoked(member.sub, member.sid, member.iat, s.revocations); }))
        return AdminClose{admin_close::kExpired, "credential_expired"};
    return std::nullopt;
}

Result<Member> check_credential(const bj::value& line, std::string_view device, const SharedCloud& cloud) {
    const std::string credential = json_text(line, "credential");
    return cloud.with_state([&](const CloudState& s) {
        return check_member_credential(credential, s.grant_keys, s.workspace, device, s.revocations, now_secs());
    });
}

asio::awaitable<Status> serve_admin(mesh::Connection connection, std::shared_ptr<SharedCloud> cloud, TaskGroup* group,
                                    AdminTimes times) {
    if (cloud->is_removed()) {
        connection.close(admin_close::kRemoved, "station_removed");
        co_return fail("station removed");
    }
    const std::string device = mesh::to_text(connection.remote_id());

    // The credential stream and its first line, without a limit of their own (invariant 4). Until
    // the credential is accepted nothing is answered but the credential line, and a stream or line
    // that goes wrong drops the connection without a reply.
    auto opened = co_await connection.accept_bi();
    if (!opened) co_return fail(std::move(opened.error()));
    mesh::BiStream credential = std::move(*opened);
    std::string buffer;
    auto first = co_await read_line(credential.recv, buffer);
    if (!first) co_return fail(std::move(first.error()));
    if (!*first) co_return fail("no credential");
    auto line = json::parse(**first);
    if (!line) co_return fail(std::move(line.error()));

    auto checked = check_credential(*line, device, *cloud);
    if (!checked) {
        const bj::value reply = refusal(checked.error());
        (void)co_await write_json_line(credential.send, reply);
        (void)credential.send.finish();
        co_await pause(times.refusal_close);
        connection.close(admin_close::kRefused, "credential_refused");
        co_return fail(std::move(checked.error()));
    }
    bj::object admission;
    admission["ok"] = true;
    admission["station"] = cloud->with_state([](const CloudState& s) { return s.name; });
    admission["expires_at"] = checked->exp;
    const bj::value reply(std::move(admission));
    if (auto w = co_await write_json_line(credential.send, reply); !w) co_return w;
    log::info("client connected", {{"email", checked->email}, {"device", std::string_view(device).substr(0, 12)}});

    auto slot = std::make_shared<MemberSlot>();
    slot->member = std::move(*checked);
    const auto executor = co_await asio::this_coro::executor;
    spawn_in(group, executor,
             credential_watch(slot, cloud, connection, std::move(credential), std::move(buffer), device, times));

    for (;;) {
        auto next = co_await connection.accept_bi();
        // The client closed the connection (or the transport lost it): nothing to report.
        if (!next) co_return Status{};
        RequestStart start;
        start.wall = std::chrono::system_clock::now();
        start.instant = std::chrono::steady_clock::now();
        start.path_kind = path_kind(connection);
        Member member;
        {
            std::lock_guard lock(slot->mutex);
            member = slot->member;
        }
        if (auto closing = request_stream_check(member, *cloud)) {
            connection.close(closing->code, closing->reason);
            co_return Status{};
        }
        spawn_in(group, executor, mesh_request(std::move(*next), cloud, std::move(member), std::move(start)));
    }
}

}  // namespace orvane::station
