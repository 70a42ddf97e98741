#pragma once
// A broadcast channel of bounded capacity: every receiver sees every value sent after it subscribed,
// in sending order. Sending never blocks and never fails; a receiver that falls more than `capacity`
// values behind loses the oldest, is told how many it missed, and goes on with the oldest value still
// held. Safe to use from any thread; receivers wait on their own executor.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"

namespace orvane::broadcast {

// Why a receive gave no value: it lagged (then `missed` values were lost), or the sender is gone and
// every value it sent has been received.
struct RecvError {
    enum class Kind { Lagged, Closed };
    Kind kind;
    std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
    struct Slot {
        std::uint64_t seq;
        std::optional<T> value;
        // Receivers that have yet to take this value; it is freed when none is left.
        std::size_t remaining;
    };

    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mu;
        const std::size_t capacity;
        std::deque<Slot> slots;
        std::uint64_t next_seq = 0;  // the sequence number of the next value sent
        std::size_t receivers = 0;
        bool closed = false;
        std::vector<channel::Wakeup*> waiting;

        std::uint64_t head() const { return slots.empty() ? next_seq : slots.front().seq; }
        void trim() {
            while (!slots.empty() && slots.front().remaining == 0) slots.pop_front();
        }
        void wake_all() {
            for (channel::Wakeup* w : waiting) w->wake();
        }
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&&) = delete;
        ~Receiver() {
            std::lock_guard lk(state_->mu);
            for (auto& slot : state_->slots)
                if (slot.seq >= next_ && slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
            state_->trim();
            std::erase(state_->waiting, &wakeup_);
            --state_->receivers;
        }

        // The next value without waiting: none when nothing new has been sent.
        std::optional<std::expected<T, RecvError>> try_recv() {
            std::lock_guard lk(state_->mu);
            return take();
        }

        // Waits for the next value (cancellable through the awaiting operation).
        boost::asio::awaitable<std::expected<T, RecvError>> recv() {
            for (;;) {
                if (auto got = try_recv()) co_return std::move(*got);
                co_await wakeup_.wait();
            }
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> state, const boost::asio::any_io_executor& ex)
            : state_(std::move(state)), wakeup_(ex) {
            std::lock_guard lk(state_->mu);
            next_ = state_->next_seq;
            ++state_->receivers;
            state_->waiting.push_back(&wakeup_);
        }

        std::optional<std::expected<T, RecvError>> take() {
            auto& st = *state_;
            std::uint64_t head = st.head();
            if (next_ < head) {
                std::uint64_t missed = head - next_;
                next_ = head;
                return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
            }
            if (next_ >= st.next_seq) {
                if (st.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
                return std::nullopt;
            }
            Slot& slot = st.slots[static_cast<std::size_t>(next_ - head)];
            ++next_;
            std::optional<T> out;
            if (--slot.remaining == 0) {
                out = std::move(slot.value);
                slot.value.reset();
                st.trim();
            } else {
                out = *slot.value;
            }
            return std::expected<T, RecvError>(std::move(*out));
        }

        std::shared_ptr<State> state_;
        channel::Wakeup wakeup_;
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
        state_->wake_all();
    }

    // Sends to every receiver subscribed now; dropped when there is none.
    void send(T value) {
        std::lock_guard lk(state_->mu);
        auto& st = *state_;
        if (st.receivers == 0) return;
        st.slots.push_back(Slot{st.next_seq++, std::move(value), st.receivers});
        if (st.slots.size() > st.capacity) st.slots.pop_front();
        st.wake_all();
    }

    // A receiver that waits on the given executor.
    std::unique_ptr<Receiver> subscribe(const boost::asio::any_io_executor& ex) {
        return std::unique_ptr<Receiver>(new Receiver(state_, ex));
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(state_->mu);
        return state_->receivers;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvane::broadcast
