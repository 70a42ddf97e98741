#include "admin/answers.hpp"

#include <boost/beast/http/field.hpp>

#include "base/json.hpp"

namespace orvane::admin {

namespace http = boost::beast::http;

handoff::Response json_response(unsigned status, const boost::json::value& value) {
    return json_response(status, json::write(value));
}

handoff::Response json_response(unsigned status, std::string text) {
    handoff::Response res{static_cast<http::status>(status), 11};
    res.body() = std::move(text);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.content_length(res.body().size());
    return res;
}

}  // namespace orvane::admin
