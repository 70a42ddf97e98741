#pragma once
// TRY(expr): the value of a Result (or nothing, for a Status); on an error, returns the error from the
// enclosing function, which must return some Result or Status.
// CO_TRY(expr): the same inside a coroutine, which must give some Result or Status.
//
// Which to use:
// - TRY in a plain function, CO_TRY in a coroutine, wherever a failure is passed on unchanged.
// - CO_TRY takes a result already in hand: a plain call (`CO_TRY(store->list_jobs(key))`), or an
//   awaited result named first (`auto got = co_await std::move(op); auto v = CO_TRY(std::move(got));`).
//   Keep co_await out of the macro: its statement expression would then be a statement with
//   co_await, and GCC 12 destroys some temporaries of such statements twice (base/gcc12_await.hpp);
//   the macro's own local would be one more value to reason about across the suspension.
// - By hand (`if (!r) co_return fail(...)` and the like) where the error is not passed on
//   unchanged: a context or another message added, a different answer given (an HTTP error, a
//   default), or the failure logged while the work goes on.
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace orvane::detail {

template <class T>
T take_value(std::expected<T, Error>& r) {
    return std::move(*r);
}
inline void take_value(std::expected<void, Error>&) {}

}  // namespace orvane::detail

// A GNU statement expression: the only way to return from the caller inside an expression.
#define TRY(...)                                                                  \
    __extension__({                                                               \
        auto orvane_try_result_ = (__VA_ARGS__);                                  \
        if (!orvane_try_result_) return std::unexpected(std::move(orvane_try_result_.error())); \
        ::orvane::detail::take_value(orvane_try_result_);                         \
    })

#define CO_TRY(...)                                                                     \
    __extension__({                                                                     \
        auto orvane_co_try_ = (__VA_ARGS__);                                            \
        if (!orvane_co_try_) co_return std::unexpected(std::move(orvane_co_try_.error())); \
        ::orvane::detail::take_value(orvane_co_try_);                                   \
    })
