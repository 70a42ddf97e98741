#pragma once
// The one error type of the station: a message with a chain of causes.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane {

// Facts of a failure that a caller finds again by their type (a refusal by Slack with its code).
class ErrorDetail {
public:
    virtual ~ErrorDetail() = default;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An operating-system failure: the message is `what`, caused by the system's text.
    static Error os(int errnum, std::string what);
    static Error from(const std::error_code& ec, std::string what);

    // Puts `what` in front: it becomes the message, the old chain its causes.
    Error context(std::string what) &&;
    Error context(std::string what) const&;

    // A short tag for errors that callers tell apart by kind (a static text).
    Error& tag(std::string_view kind) {
        kind_ = kind;
        return *this;
    }
    std::string_view kind() const { return kind_; }
    bool is(std::string_view kind) const { return kind_ == kind; }
    // The errno behind the failure, 0 when none.
    int errnum() const { return errnum_; }

    // Attaches the facts; copies of the error and added context keep them.
    Error& with_detail(std::shared_ptr<const ErrorDetail> detail) {
        detail_ = std::move(detail);
        return *this;
    }
    // The facts attached, when they are a D.
    template <class D>
    const D* detail_as() const {
        return dynamic_cast<const D*>(detail_.get());
    }

    const std::string& message() const;
    const std::vector<std::string>& chain() const { return chain_; }
    // Message and causes joined by ": ".
    std::string full() const;

private:
    std::vector<std::string> chain_;
    std::string_view kind_;
    int errnum_ = 0;
    std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int errnum, std::string what) {
    return std::unexpected(Error::os(errnum, std::move(what)));
}

// `error` under "<what>: <its innermost reason>", so that the reason shows where only the message
// is shown (an agent's tool error, a text for people); the whole chain follows as the cause.
Error with_reason(std::string_view what, Error error);

// Adds context to the error of a result, leaving a value alone.
template <class T>
Result<T> with_context(Result<T> r, std::string what) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(what)));
    return r;
}

}  // namespace orvane
