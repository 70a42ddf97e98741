#pragma once
// The room that members' request bodies take on the mesh: the bytes of bodies read and not yet
// handed on with their requests, within one budget for the station and one for each admin
// connection. A body takes room for bytes that have arrived before it reads them; while there is
// none it reads nothing, so the transport grants its sender no more window and the sender waits.
// What the station holds of bodies is then its budget and the transport's windows, however many
// streams and connections send at once.
//
// Invariants:
// 1. Loop only.
// 2. The station's bytes stay within its limit and a connection's within its own, but for two
//    kinds of body: the oldest body of the station takes its bytes whatever the limits, and the
//    oldest of a connection whatever its connection's limit. So some body always moves however
//    the room is shared out (each gives its room back when it is handed on or cut off by its idle
//    deadline), and the limits are passed by one body each at most.
// 3. A body's room goes back, and every waiting body looks again, when it is released or dropped.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "base/event.hpp"

namespace orvane::station {

// The station's bodies in flight: two of the largest at once; more wait for room.
inline constexpr std::size_t kStationBodies = 128u << 20;
// One connection's: one of the largest at once (a member's client seldom sends two).
inline constexpr std::size_t kConnectionBodies = 64u << 20;

struct BodyLimits {
    std::size_t station = kStationBodies;
    std::size_t connection = kConnectionBodies;
};

class BodyBudget {
public:
    using Limits = BodyLimits;
    struct State;
    struct ShareState;

    // One admin connection's part of a budget.
    class Share {
    public:
        explicit Share(std::shared_ptr<ShareState> state) : state_(std::move(state)) {}
        // The bytes its bodies hold.
        std::size_t held() const;

    private:
        friend class BodyRoom;
        std::shared_ptr<ShareState> state_;
    };

    explicit BodyBudget(BodyLimits limits = {});
    std::shared_ptr<Share> share() const;
    // The bytes all bodies hold, and the bodies under way.
    std::size_t held() const;
    std::size_t bodies() const;

private:
    std::shared_ptr<State> state_;
};

// One request body's room. Without a share it has no limits.
class BodyRoom {
public:
    explicit BodyRoom(std::shared_ptr<BodyBudget::Share> share);
    ~BodyRoom();
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;

    // Waits until `n` more bytes fit (invariant 2), then holds them.
    boost::asio::awaitable<void> take(std::size_t n);
    // Gives the room back: the body was handed on.
    void release();
    std::size_t held() const { return held_; }

private:
    bool fits(std::size_t n) const;

    std::shared_ptr<BodyBudget::ShareState> share_;
    std::uint64_t order_ = 0;
    std::size_t held_ = 0;
    bool released_ = false;
};

struct BodyBudget::State {
    Limits limits;
    std::size_t held = 0;
    std::uint64_t next = 1;
    // The bodies under way by age.
    std::set<std::uint64_t> bodies;
    Event freed;
};

struct BodyBudget::ShareState {
    std::shared_ptr<State> budget;
    std::size_t held = 0;
    std::set<std::uint64_t> bodies;
};

}  // namespace orvane::station
