#pragma once
// Places for a door's connections, shared out so that clients who only hold sockets cannot keep
// others out. A connection either waits on its client (nothing it sent has proven anything or is
// being answered yet: it can be pushed out) or is served (it cannot). A newcomer takes a waiting
// place, pushing out the oldest waiting connection of its own source when that source holds all
// the waiting places it may, else the oldest of all when the waiting places or all places are
// taken; only when every place is served is the newcomer turned away. So a source that floods the
// door pushes out only its own earlier sockets, a silent socket cannot outlast a stream of fresh
// ones, and a client that goes on at once (a real one) is seldom the oldest.
//
// Invariants (loop only; no lock):
// 1. size() <= total; waiting() <= waiting_total; per source, waiting <= waiting_per_source and
//    served <= served_per_source (every limit at least 1).
// 2. Tickets grow with every admitted enter(); among the waiting, the order is the order in which
//    they began to wait (enter() or wait()), oldest first.
// 3. A ticket is held from enter() until leave() or until it is pushed out, whichever first.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class Seats {
public:
    using Ticket = std::uint64_t;
    struct Limits {
        std::size_t total = 1;
        std::size_t waiting_total = 1;
        std::size_t waiting_per_source = 1;
        std::size_t served_per_source = 1;
    };
    struct Entry {
        // None: every place is served, and the newcomer is turned away.
        std::optional<Ticket> ticket;
        // The waiting connection that gave up its place for this one.
        std::optional<Ticket> pushed_out;
    };

    explicit Seats(Limits limits);

    Entry enter(std::string_view source);
    // The connection is being served from now on; false (and it still waits) when its source
    // already holds all the served places it may. One the door asked for itself (`capped` false)
    // is served without counting against its source.
    bool serve(Ticket ticket, bool capped = true);
    // The served connection waits on its client again, as the newest waiting one.
    void wait(Ticket ticket);
    // False when the ticket was no longer held.
    bool leave(Ticket ticket);

    bool holds(Ticket ticket) const { return tickets_.contains(ticket); }
    std::size_t size() const { return tickets_.size(); }
    std::size_t waiting() const { return line_.size(); }
    std::size_t waiting(std::string_view source) const;
    std::size_t served(std::string_view source) const;
    const Limits& limits() const { return limits_; }

private:
    struct Source {
        std::list<Ticket> line;  // its waiting tickets, oldest first
        std::size_t served = 0;
    };
    struct Held {
        std::string source;
        bool waiting = true;
        bool counted = false;  // served, counting against its source
        std::list<Ticket>::iterator in_line;         // valid while waiting
        std::list<Ticket>::iterator in_source_line;  // valid while waiting
    };

    void line_up(Ticket ticket, Held& held);
    void step_out(Held& held);

    const Limits limits_;
    Ticket next_ = 1;
    std::map<Ticket, Held> tickets_;
    std::list<Ticket> line_;  // every waiting ticket, oldest first
    std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace orvane
