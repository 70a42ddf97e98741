#pragma once
// TRY(expr): the value of a Result (or nothing, for a Status); on an error, returns the error from the
// enclosing function, which must return some Result or Status.
// CO_TRY(expr): the same inside a coroutine, which must give some Result or Status.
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
