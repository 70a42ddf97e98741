#pragma once
// Places for connection attempts that have not proven anything yet (handshakes under way,
// connections not admitted), shared out by where they come from: at most `per_source` for one
// source and `total` for all. A newcomer is never turned away for want of room: it takes the place
// of the oldest attempt of its own source when that source holds all it may, else of the oldest of
// all when every place is taken. A source that floods the door only pushes out its own earlier
// attempts, a stalled attempt cannot outlast a stream of fresh ones, and an attempt that goes on
// at once (a member's) is seldom the oldest.
//
// Invariants:
// 1. After every enter(), size() <= total and count(source) <= per_source (both at least 1).
// 2. Tickets grow with every enter(): of the tickets held, the smallest is the oldest.
// 3. A ticket is held from enter() until leave() or until it is pushed out, whichever first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvane::mesh::detail {

class Crowd {
public:
    using Ticket = std::uint64_t;
    struct Limits {
        std::size_t total = 1;
        std::size_t per_source = 1;
    };
    struct Entry {
        Ticket ticket = 0;
        // The attempt that lost its place to this one.
        std::optional<Ticket> pushed_out;
    };

    explicit Crowd(Limits limits);

    Entry enter(std::string_view source);
    // False when the ticket was no longer held.
    bool leave(Ticket ticket);
    // The oldest ticket held.
    std::optional<Ticket> oldest() const;

    std::size_t size() const { return by_age_.size(); }
    std::size_t count(std::string_view source) const;
    const Limits& limits() const { return limits_; }

private:
    const Limits limits_;
    Ticket next_ = 1;
    std::map<Ticket, std::string> by_age_;
    std::map<std::string, std::set<Ticket>, std::less<>> by_source_;
};

}  // namespace orvane::mesh::detail
