#pragma once
// A watch channel: one current value that a sender replaces and receivers follow.
//
// Each publication replaces the value and advances a version; receivers wait for a version they
// have not seen, so a receiver that looks only after two publications sees the second alone.
// A receiver starts with the version current when it was made as seen. Senders and receivers may
// be used from any thread; waiting resumes on the waiting coroutine's executor and is cancelled
// through the coroutine's cancellation slot.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::watch {

namespace detail {

class Waiter;

// What sender and receivers share; the value is type-erased so that the waiting lives in one
// compiled place.
class Shared {
public:
    explicit Shared(std::shared_ptr<const void> first) : value_(std::move(first)) {}

    std::pair<std::shared_ptr<const void>, std::uint64_t> current() const;
    void publish(std::shared_ptr<const void> value);
    void close();
    // Waits until the version differs from `seen` (true) or the sender is gone (false).
    boost::asio::awaitable<bool> wait(std::uint64_t seen);

private:
    std::vector<std::shared_ptr<Waiter>> wake_list();

    mutable std::mutex mutex_;
    std::shared_ptr<const void> value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace detail

template <class T>
class Receiver {
public:
    // The latest value (does not mark it seen).
    std::shared_ptr<const T> borrow() const { return std::static_pointer_cast<const T>(shared_->current().first); }
    // The latest value, marked seen.
    std::shared_ptr<const T> borrow_and_update() {
        auto [value, version] = shared_->current();
        seen_ = version;
        return std::static_pointer_cast<const T>(value);
    }
    bool has_changed() const { return shared_->current().second != seen_; }
    // Waits for a value not seen yet and marks it seen; false when the sender is gone without one.
    boost::asio::awaitable<bool> changed() {
        bool got = co_await shared_->wait(seen_);
        if (got) seen_ = shared_->current().second;
        co_return got;
    }

private:
    template <class U>
    friend class Sender;
    Receiver(std::shared_ptr<detail::Shared> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {}

    std::shared_ptr<detail::Shared> shared_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<const T> first) : shared_(std::make_shared<detail::Shared>(std::move(first))) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            if (shared_) shared_->close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() {
        if (shared_) shared_->close();
    }

    // Replaces the value and wakes every waiting receiver, whether or not any exists.
    void send(std::shared_ptr<const T> value) { shared_->publish(std::move(value)); }
    std::shared_ptr<const T> borrow() const { return std::static_pointer_cast<const T>(shared_->current().first); }
    Receiver<T> subscribe() const { return Receiver<T>(shared_, shared_->current().second); }

private:
    std::shared_ptr<detail::Shared> shared_;
};

}  // namespace orvane::watch
