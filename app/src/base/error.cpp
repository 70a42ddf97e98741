#include "base/error.hpp"

#include <cstring>

namespace orvane {

Error Error::os(int errnum, std::string what) {
    Error e(std::move(what));
    e.chain_.emplace_back(std::strerror(errnum));
    e.errnum_ = errnum;
    return e;
}

Error Error::from(const std::error_code& ec, std::string what) {
    Error e(std::move(what));
    e.chain_.push_back(ec.message());
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) e.errnum_ = ec.value();
    return e;
}

Error Error::context(std::string what) && {
    chain_.insert(chain_.begin(), std::move(what));
    return std::move(*this);
}

Error Error::context(std::string what) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(what));
}

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

Error with_reason(std::string_view what, Error error) {
    std::string why = error.chain().empty() ? std::string("failed") : error.chain().back();
    return std::move(error).context(std::string(what) + ": " + why);
}

}  // namespace orvane
