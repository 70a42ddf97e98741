#pragma once
// The dispatch of one mesh request once its head was read: only the admin API is reachable, with
// the member as its viewer; its answer is relayed frame by frame, so event streams stay live and
// large answers stay flat in memory. A request marked as a socket opens a preview's WebSocket on a
// port of this machine instead and relays its messages.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access.hpp"
#include "answers.hpp"
#include "base/error.hpp"
#include "base/steady_time.hpp"
#include "base/watch.hpp"
#include "body_budget.hpp"
#include "endpoint.hpp"
#include "handoff.hpp"
#include "member_credential.hpp"
#include "preview.hpp"
#include "request_span.hpp"
#include "request_stream.hpp"

namespace orvane::station {

inline constexpr std::string_view kAdminPrefix = "/admin/api/";
inline constexpr std::size_t kBodyRead = 16'384;
inline constexpr std::size_t kBodyLimit = 67'108'864;
// A request body whose sender sends nothing for this long, while the station would take more, is
// cut off: its client is gone or holding the station's room on purpose. A client on a slow link
// still sends something every few seconds; the transport's keep-alive notices a dead peer in 30 s.
inline constexpr std::chrono::milliseconds kBodyIdle{30'000};

// The station's admin entry: `local::to_app` in the station, the test's own in tests.
using AdminEntry = std::function<boost::asio::awaitable<Result<answers::Answer>>(handoff::Request, access::Viewer)>;

// What the dispatch of a request reaches beside its stream.
struct Dispatcher {
    AdminEntry entry;
    // Whether the application has started; none: it has not.
    std::optional<watch::Receiver<bool>> started;
    // Where request spans go; none or switched off: no spans.
    std::shared_ptr<TraceExport> traces;
    preview::SocketLimits socket;
    // The room of the request's connection for bodies; none: no limit but kBodyLimit.
    std::shared_ptr<BodyBudget::Share> bodies;
    std::chrono::milliseconds body_idle = kBodyIdle;
    // The clock of the idle deadline.
    SteadyTime time = SteadyTime::real();
};

// The station's dispatcher: `local::to_app` on the links' application slot.
Dispatcher station_dispatcher(const StationLinks& links);

// Serves the request: writes its answer (finishing the stream where it answered) and fills
// `facts`; an error when it could not answer or the answer broke off.
boost::asio::awaitable<Status> mesh_dispatch(const Dispatcher& dispatcher, RequestHead& head,
                                             std::optional<std::string> traceparent, const Member& member,
                                             mesh::BiStream& stream, AnswerFacts& facts, RequestSpan& span);

}  // namespace orvane::station
