#include "crowd.hpp"

#include <algorithm>

namespace orvane::mesh::detail {

Crowd::Crowd(Limits limits)
    : limits_{std::max<std::size_t>(limits.total, 1), std::clamp<std::size_t>(limits.per_source, 1, std::max<std::size_t>(limits.total, 1))} {}

Crowd::Entry Crowd::enter(std::string_view source) {
    Entry entry;
    auto mine = by_source_.find(source);
    if (mine != by_source_.end() && mine->second.size() >= limits_.per_source) entry.pushed_out = *mine->second.begin();
    else if (by_age_.size() >= limits_.total) entry.pushed_out = by_age_.begin()->first;
    if (entry.pushed_out) leave(*entry.pushed_out);
    entry.ticket = next_++;
    by_age_.emplace(entry.ticket, std::string(source));
    mine = by_source_.find(source);
    if (mine == by_source_.end()) mine = by_source_.emplace(std::string(source), std::set<Ticket>{}).first;
    mine->second.insert(entry.ticket);
    return entry;
}

bool Crowd::leave(Ticket ticket) {
    auto it = by_age_.find(ticket);
    if (it == by_age_.end()) return false;
    auto source = by_source_.find(it->second);
    if (source != by_source_.end()) {
        source->second.erase(ticket);
        if (source->second.empty()) by_source_.erase(source);
    }
    by_age_.erase(it);
    return true;
}

std::optional<Crowd::Ticket> Crowd::oldest() const {
    if (by_age_.empty()) return std::nullopt;
    return by_age_.begin()->first;
}

std::size_t Crowd::count(std::string_view source) const {
    auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second.size();
}

}  // namespace orvane::mesh::detail
