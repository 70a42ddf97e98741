#pragma once
// The error text of a result, for comparing in tests ("(no error)" when it holds a value).
#include <string>

#include "base/error.hpp"

namespace orvane::testing {

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(no error)") : r.error().full();
}

}  // namespace orvane::testing
