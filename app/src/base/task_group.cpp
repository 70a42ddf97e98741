#include "base/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace orvane {

namespace asio = boost::asio;

struct TaskGroup::State {
    State(asio::any_io_executor ex, std::string n) : executor(std::move(ex)), name(std::move(n)) {}

    // A child ended: forget its signal and, when it was the last, wake the waiters.
    void ended(std::uint64_t id) {
        children.erase(id);
        if (!children.empty()) return;
        for (auto* timer : waiters) timer->cancel();
    }

    const asio::any_io_executor executor;
    const std::string name;
    // One cancellation signal per running child, by spawn order, and the executor of a child that
    // runs elsewhere on the group's thread (a lane of its loop).
    struct Child {
        asio::cancellation_signal signal;
        std::optional<asio::any_io_executor> on;
    };
    std::map<std::uint64_t, Child> children;
    std::uint64_t next_id = 0;
    bool stopped = false;
    // The timers of wait() calls under way; cancelled when the last child ends.
    std::list<asio::steady_timer*> waiters;
};

namespace {

// How a wait ends when the waiting coroutine is cancelled: timers and sockets abort, channels
// answer "cancelled".
bool cancellation(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

// A select whose waits all failed (awaitable operators: `a || b` told to stop ends both) throws
// their exceptions together; the first is the one that ended it.
std::exception_ptr first_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
        return e.first_exception();
    } catch (...) {
        return error;
    }
}

// The completion of one child. It logs how the child ended; the child stops counting when the
// handler is destroyed, which happens once the coroutine is done with its cancellation slot (or
// when the loop destroys a child that never ended).
class ChildEnd {
public:
    ChildEnd(std::shared_ptr<TaskGroup::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    ChildEnd(ChildEnd&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    ChildEnd& operator=(ChildEnd&&) = delete;
    ChildEnd(const ChildEnd&) = delete;
    ~ChildEnd() {
        if (state_) state_->ended(id_);
    }

    void operator()(std::exception_ptr error) const {
        if (!error) return;
        try {
            std::rethrow_exception(first_of(error));
        } catch (const boost::system::system_error& e) {
            if (state_->stopped && cancellation(e.code()))
                log::debug("background task stopped", {{"group", state_->name}});
            else
                log::warn("background task failed", {{"group", state_->name}, {"error", e.what()}});
        } catch (const std::exception& e) {
            log::warn("background task failed", {{"group", state_->name}, {"error", e.what()}});
        } catch (...) {
            log::warn("background task failed", {{"group", state_->name}, {"error", "unknown exception"}});
        }
    }

private:
    std::shared_ptr<TaskGroup::State> state_;
    std::uint64_t id_;
};

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : state_(std::make_shared<State>(std::move(executor), std::move(name))) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(asio::awaitable<void> task) { return spawn(std::move(task), state_->executor); }

bool TaskGroup::spawn(asio::awaitable<void> task, const asio::any_io_executor& on) {
    if (state_->stopped) return false;
    const auto id = state_->next_id++;
    auto& child = state_->children.try_emplace(id).first->second;
    if (on != state_->executor) child.on = on;
    asio::co_spawn(on, std::move(task), asio::bind_cancellation_slot(child.signal.slot(), ChildEnd(state_, id)));
    return true;
}

void TaskGroup::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    // By id, not by iterator: a child that ends while another is told to stop leaves the map.
    std::vector<std::uint64_t> ids;
    ids.reserve(state_->children.size());
    for (const auto& [id, child] : state_->children) ids.push_back(id);
    for (auto id : ids) {
        auto found = state_->children.find(id);
        if (found == state_->children.end()) continue;
        if (!found->second.on) {
            found->second.signal.emit(asio::cancellation_type::terminal);
            continue;
        }
        // Emitted from the child's own executor: the coroutine hands the cancellation on by a
        // dispatch there, which must run at once (base/lane.hpp, invariant 5). The child may have
        // ended meanwhile.
        asio::dispatch(*found->second.on, [state = state_, id] {
            auto child = state->children.find(id);
            if (child != state->children.end()) child->second.signal.emit(asio::cancellation_type::terminal);
        });
    }
}

asio::awaitable<std::size_t> TaskGroup::wait(std::chrono::milliseconds limit) {
    auto state = state_;
    if (state->children.empty()) co_return 0;
    asio::steady_timer timer(state->executor, limit);
    auto me = state->waiters.insert(state->waiters.end(), &timer);
    struct Leave {
        State& state;
        std::list<asio::steady_timer*>::iterator me;
        ~Leave() { state.waiters.erase(me); }
    } leave{*state, me};
    while (!state->children.empty()) {
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the limit passed
    }
    co_return state->children.size();
}

asio::awaitable<std::size_t> TaskGroup::shutdown(std::chrono::milliseconds limit) {
    stop();
    auto left = co_await wait(limit);
    if (left != 0)
        log::warn("background tasks still running after stop",
                  {{"group", state_->name}, {"count", std::to_string(left)}});
    co_return left;
}

std::size_t TaskGroup::running() const { return state_->children.size(); }

bool TaskGroup::stopped() const { return state_->stopped; }

const asio::any_io_executor& TaskGroup::executor() const { return state_->executor; }

bool spawn_in(TaskGroup* group, const asio::any_io_executor& executor, asio::awaitable<void> task) {
    if (group) return group->spawn(std::move(task));
    asio::co_spawn(executor, std::move(task), asio::detached);
    return true;
}

bool spawn_on(TaskGroup* group, const asio::any_io_executor& on, asio::awaitable<void> task) {
    if (group) return group->spawn(std::move(task), on);
    asio::co_spawn(on, std::move(task), asio::detached);
    return true;
}

}  // namespace orvane
