#include "body_budget.hpp"

namespace orvane::station {

BodyBudget::BodyBudget(Limits limits) : state_(std::make_shared<State>()) { state_->limits = limits; }

std::shared_ptr<BodyBudget::Share> BodyBudget::share() const {
    auto s = std::make_shared<ShareState>();
    s->budget = state_;
    return std::make_shared<Share>(std::move(s));
}

std::size_t BodyBudget::held() const { return state_->held; }
std::size_t BodyBudget::bodies() const { return state_->bodies.size(); }
std::size_t BodyBudget::Share::held() const { return state_->held; }

BodyRoom::BodyRoom(std::shared_ptr<BodyBudget::Share> share) {
    if (!share) return;
    share_ = share->state_;
    order_ = share_->budget->next++;
    share_->budget->bodies.insert(order_);
    share_->bodies.insert(order_);
}

BodyRoom::~BodyRoom() { release(); }

bool BodyRoom::fits(std::size_t n) const {
    const auto& budget = *share_->budget;
    if (*budget.bodies.begin() == order_) return true;
    const bool station_room = budget.held + n <= budget.limits.station;
    if (*share_->bodies.begin() == order_) return station_room;
    return station_room && share_->held + n <= budget.limits.connection;
}

boost::asio::awaitable<void> BodyRoom::take(std::size_t n) {
    if (!share_ || released_) {
        held_ += n;
        co_return;
    }
    while (!fits(n)) co_await share_->budget->freed.wait();
    held_ += n;
    share_->held += n;
    share_->budget->held += n;
}

void BodyRoom::release() {
    if (!share_ || released_) return;
    released_ = true;
    auto& budget = *share_->budget;
    budget.held -= held_;
    share_->held -= held_;
    budget.bodies.erase(order_);
    share_->bodies.erase(order_);
    budget.freed.notify();
}

}  // namespace orvane::station
