#include "base/seats.hpp"

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

Seats::Limits sane(Seats::Limits l) {
    l.total = std::max<std::size_t>(l.total, 1);
    l.waiting_total = std::clamp<std::size_t>(l.waiting_total, 1, l.total);
    l.waiting_per_source = std::clamp<std::size_t>(l.waiting_per_source, 1, l.waiting_total);
    l.served_per_source = std::clamp<std::size_t>(l.served_per_source, 1, l.total);
    return l;
}

}  // namespace

Seats::Seats(Limits limits) : limits_(sane(limits)) {}

void Seats::line_up(Ticket ticket, Held& held) {
    auto& source = sources_[held.source];
    held.waiting = true;
    held.in_line = line_.insert(line_.end(), ticket);
    held.in_source_line = source.line.insert(source.line.end(), ticket);
}

void Seats::step_out(Held& held) {
    if (!held.waiting) return;
    line_.erase(held.in_line);
    if (auto s = sources_.find(held.source); s != sources_.end()) s->second.line.erase(held.in_source_line);
    held.waiting = false;
}

Seats::Entry Seats::enter(std::string_view source) {
    Entry entry;
    auto mine = sources_.find(source);
    if (mine != sources_.end() && mine->second.line.size() >= limits_.waiting_per_source)
        entry.pushed_out = mine->second.line.front();
    else if (!line_.empty() && (line_.size() >= limits_.waiting_total || tickets_.size() >= limits_.total))
        entry.pushed_out = line_.front();
    else if (tickets_.size() >= limits_.total)
        return entry;
    if (entry.pushed_out) leave(*entry.pushed_out);
    const Ticket ticket = next_++;
    auto& held = tickets_.emplace(ticket, Held{std::string(source)}).first->second;
    line_up(ticket, held);
    entry.ticket = ticket;
    return entry;
}

bool Seats::serve(Ticket ticket, bool capped) {
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return false;
    auto& held = it->second;
    if (!held.waiting) return true;
    auto& source = sources_[held.source];
    if (capped && source.served >= limits_.served_per_source) return false;
    step_out(held);
    held.counted = capped;
    if (capped) ++source.served;
    return true;
}

void Seats::wait(Ticket ticket) {
    auto it = tickets_.find(ticket);
    if (it == tickets_.end() || it->second.waiting) return;
    if (std::exchange(it->second.counted, false)) --sources_[it->second.source].served;
    line_up(ticket, it->second);
}

bool Seats::leave(Ticket ticket) {
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return false;
    auto& held = it->second;
    auto source = sources_.find(held.source);
    if (held.waiting) step_out(held);
    else if (held.counted && source != sources_.end()) --source->second.served;
    if (source != sources_.end() && source->second.line.empty() && source->second.served == 0) sources_.erase(source);
    tickets_.erase(it);
    return true;
}

std::size_t Seats::waiting(std::string_view source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.line.size();
}

std::size_t Seats::served(std::string_view source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.served;
}

}  // namespace orvane
