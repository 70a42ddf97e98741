#include "admin_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "endpoint_id.hpp"
#include "identity.hpp"
#include "request_stream.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// The watch's look at the connection's member and the station's membership.
std::optional<AdminClose> watch_check(MemberSlot& slot, const SharedCloud& cloud) {
    const bool expired = slot.member.exp <= now_secs();
    const bool withdrawn = cloud.with_state([&](const CloudState& s) {
        return is_revoked(slot.member.sub, slot.member.sid, slot.member.iat, s.revocations);
    });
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

// One admitted connection's credential watch: its look every `times.watch` for the connection's
// whole life, and at once after each credential line it answers, which also starts a new period.
// The credential stream only brings renewals: when it ends, goes wrong or carries a line that is
// not JSON, the line reader ends and the periodic looks go on, so that a revocation, an expiry or
// the station's removal still closes the connection (and with it every stream a member holds).
//
// One read of the credential stream stays pending for the reader's whole life and the timer is
// reset by the lines: racing a fresh read against every period would cancel a read through the
// transport's wait each time, which costs several times more than the look itself.
struct Watch {
    std::shared_ptr<MemberSlot> slot;
    std::shared_ptr<SharedCloud> cloud;
    mesh::Connection connection;
    // Released when the line reader ends: the client reads its end as the stream's reset.
    std::optional<mesh::BiStream> stream;
    std::string buffer;
    std::string device;
    asio::steady_timer timer;
    // The connection is closed (by a look, or by the client or the transport): the periods end.
    bool over = false;

    // True when the look closed the connection.
    bool look() {
        auto closing = watch_check(*slot, *cloud);
        if (closing) connection.close(closing->code, closing->reason);
        return closing.has_value();
    }
};

// The credential lines: each is answered (a renewal replaces the member, a refusal keeps it), then
// looked at. Ends silently with the stream's end, a read error, a line that is not JSON, a reply
// that cannot be written or a close; only the close ends the periods too.
asio::awaitable<void> watch_lines(Watch& w) {
    for (;;) {
        auto got = co_await read_line(w.stream->recv, w.buffer);
        if (!got || !*got) break;
        auto line = json::parse(**got);
        if (!line) break;
        auto checked = check_credential(*line, w.device, *w.cloud);
        bj::value reply;
        if (checked) {
            bj::object o;
            o["ok"] = true;
            o["expires_at"] = checked->exp;
            reply = std::move(o);
            w.slot->member = std::move(*checked);
        } else {
            reply = refusal(checked.error());
        }
        auto written = co_await write_json_line(w.stream->send, reply);
        if (!written) break;
        if (w.look()) {
            w.over = true;
            break;
        }
        // A new period from this look on.
        w.timer.cancel();
    }
    w.stream.reset();
    w.buffer.clear();
    // A read also ends when the connection does: then the periods need not wait for their next look.
    if (w.connection.close_reason()) w.over = true;
    if (w.over) w.timer.cancel();
}

// The periods' ends are rounded down to this grid, so that the watches of many idle connections
// wake the loop together, a few times a second, instead of each on its own: a look comes a little
// early, never late.
constexpr std::chrono::milliseconds kWatchGrid{250};

asio::awaitable<void> watch_periods(Watch& w, std::chrono::milliseconds period) {
    for (;;) {
        auto due = std::chrono::steady_clock::now() + period;
        if (period >= 2 * kWatchGrid) due -= due.time_since_epoch() % kWatchGrid;
        w.timer.expires_at(due);
        auto [ec] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (w.over || w.connection.close_reason()) co_return;
        // Cancelled by a line, whose own look ran.
        if (ec) continue;
        if (w.look()) {
            w.over = true;
            co_return;
        }
    }
}

asio::awaitable<void> credential_watch(std::shared_ptr<MemberSlot> slot, std::shared_ptr<SharedCloud> cloud,
                                       mesh::Connection connection, mesh::BiStream stream, std::string buffer,
                                       std::string device, AdminTimes times) {
    const auto executor = co_await asio::this_coro::executor;
    Watch w{std::move(slot),   std::move(cloud),  std::move(connection), std::move(stream),
            std::move(buffer), std::move(device), asio::steady_timer(executor)};
    // The lines end once the connection closes or the stream does; the periods once the
    // connection closed.
    co_await (watch_lines(w) && watch_periods(w, times.watch));
}

// The credential stream, once the client opened it, and its first line.
asio::awaitable<Result<std::optional<std::string>>> credential_line(mesh::Connection& connection,
                                                                    std::optional<mesh::BiStream>& stream,
                                                                    std::string& buffer) {
    auto accepted = co_await connection.accept_bi();
    auto opened = CO_TRY(std::move(accepted));
    stream.emplace(std::move(opened));
    co_return co_await read_line(stream->recv, buffer);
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
                                    AdminTimes times, std::shared_ptr<BodyBudget> bodies) {
    if (cloud->is_removed()) {
        connection.close(admin_close::kRemoved, "station_removed");
        co_return fail("station removed");
    }
    const std::string device = mesh::to_text(connection.remote_id());

    // The credential stream and its first line, within their limit (invariant 4). Until the
    // credential is accepted nothing is answered but the credential line, and a stream or line
    // that goes wrong drops the connection without a reply.
    std::optional<mesh::BiStream> opened;
    std::string buffer;
    auto reading = credential_line(connection, opened, buffer);
    auto limit = times.time.sleep(times.credential);
    auto read_or_late = co_await (std::move(reading) || std::move(limit));
    if (read_or_late.index() == 1) {
        connection.close(admin_close::kLate, "credential_timeout");
        co_return fail("no credential within " + text::duration_text(times.credential));
    }
    auto first = CO_TRY(std::move(std::get<0>(read_or_late)));
    mesh::BiStream credential = std::move(*opened);
    if (!first) co_return fail("no credential");
    auto line = CO_TRY(json::parse(*first));

    auto checked = check_credential(line, device, *cloud);
    if (!checked) {
        const bj::value reply = refusal(checked.error());
        (void)co_await write_json_line(credential.send, reply);
        (void)credential.send.finish();
        co_await pause(times.refusal_close);
        connection.close(admin_close::kRefused, "credential_refused");
        co_return fail(std::move(checked.error()));
    }
    // The client's limits are lifted before it reads its admission: its next streams may follow at once.
    connection.admit();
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
    auto share = bodies ? bodies->share() : nullptr;

    for (;;) {
        auto next = co_await connection.accept_bi();
        // The client closed the connection (or the transport lost it): nothing to report.
        if (!next) co_return Status{};
        RequestStart start;
        start.wall = std::chrono::system_clock::now();
        start.instant = std::chrono::steady_clock::now();
        start.path_kind = path_kind(connection);
        Member member = slot->member;
        if (auto closing = request_stream_check(member, *cloud)) {
            connection.close(closing->code, closing->reason);
            co_return Status{};
        }
        spawn_in(group, executor, mesh_request(std::move(*next), cloud, std::move(member), std::move(start), share));
    }
}

}  // namespace orvane::station
