#pragma once
// One request through an admin API's request frame, as a member of the test's choosing, run on the
// test's loop to its answer (tests only).
#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "admin/admin.hpp"
#include "asio_test.hpp"

namespace orvane::testing {

struct AdminGot {
    unsigned status = 0;
    std::string body;
    boost::json::value json() const { return boost::json::parse(body); }
    // The error message of a failure answer.
    std::string error() const { return std::string(json().at("error").as_string()); }
};

inline AdminGot ask_admin(Loop& loop, admin::AdminApi& api, std::string_view method, std::string target,
                          std::string body = {}, std::string who = "a@x.test", std::string role = "member") {
    handoff::Request r;
    r.method_string(method);
    r.target("/admin/api" + target);
    r.version(11);
    r.body() = std::move(body);
    r.prepare_payload();
    auto answer = loop.run(api.handle(std::move(r), access::Viewer{.email = std::move(who), .role = std::move(role)}));
    return AdminGot{answer.status(), answer.head.body()};
}

}  // namespace orvane::testing
