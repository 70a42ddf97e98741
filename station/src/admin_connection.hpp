#pragma once
// Members' admin connections. A member's client opens its first stream as the credential stream
// and presents its member credential there; once admitted, every further stream it opens is one
// admin request. The credential stays under watch for the life of the connection: the client may
// renew it on the credential stream at any time, and the connection is closed when it expires, is
// withdrawn, or the station is removed from its workspace.
//
// Invariants:
// 1. The station closes an admin connection itself only with the codes below.
// 2. Each admitted connection has one current `Member` in its slot, replaced only by an accepted
//    renewal; request streams take a copy of it when they arrive.
// 3. The slot is loop only and takes no lock: the connection's request loop and its credential
//    watch (spawned on the loop or into the station's group, which runs there) are its only users.
// 4. The credential stream and its first line must come within `AdminTimes::credential` of the
//    connection's start, else the connection is closed with kLate. Until the credential is
//    accepted the connection is not admitted: the transport lets its client open one stream and
//    send 64 KiB, and pushes it out for newer ones when too many wait (the endpoint's
//    crowded code, kBusy for the station).
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/task_group.hpp"
#include "body_budget.hpp"
#include "cloud.hpp"
#include "endpoint.hpp"
#include "member_credential.hpp"

namespace orvane::station {

// The application close codes of admin connections.
namespace admin_close {
inline constexpr std::uint64_t kRefused = 1;  // "credential_refused"
inline constexpr std::uint64_t kRemoved = 2;  // "station_removed"
inline constexpr std::uint64_t kExpired = 3;  // "credential_expired" or "credential_revoked"
inline constexpr std::uint64_t kLate = 4;     // "credential_timeout"
inline constexpr std::uint64_t kBusy = 5;     // "station_busy": pushed out by newer connections
}  // namespace admin_close

// The station's waits on an admin connection; tests lengthen the watch where it would race them.
struct AdminTimes {
    // How often the credential watch looks at the credential and the station's membership.
    std::chrono::milliseconds watch{5'000};
    // How long a refusal reply has to reach the client before the connection is closed.
    std::chrono::milliseconds refusal_close{200};
    // How long a new connection may take to present its credential: a client sends it as soon as
    // it is connected, so 10 s is room for a slow path, and a stranger's connection holds a
    // descriptor and a place no longer.
    std::chrono::milliseconds credential{10'000};
    // The clock of the credential's deadline.
    SteadyTime time = SteadyTime::real();
};

// The current member of one admitted connection (loop only, invariant 3).
struct MemberSlot {
    Member member;
};

// A close the station makes: its code and reason.
struct AdminClose {
    std::uint64_t code;
    std::string_view reason;
};

// The check of a request stream that arrived under `member`: removed, expired, or withdrawn since
// the watch's last look (closed as expired: the client asks for a fresh credential either way).
std::optional<AdminClose> request_stream_check(const Member& member, const SharedCloud& cloud);

// Checks the credential of a credential line ({"credential": text}; anything else is checked as
// the empty credential) for the device, against the record under its lock.
Result<Member> check_credential(const boost::json::value& line, std::string_view device, const SharedCloud& cloud);

// Serves one admin connection until it ends; the error that ended it, for "connection ended".
// Watches and request tasks run in `group` (on their own when null).
// Request bodies take their room in `bodies` (no limit but the body's own when null).
boost::asio::awaitable<Status> serve_admin(mesh::Connection connection, std::shared_ptr<SharedCloud> cloud,
                                           TaskGroup* group, AdminTimes times = {},
                                           std::shared_ptr<BodyBudget> bodies = nullptr);

}  // namespace orvane::station
