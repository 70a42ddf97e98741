// The admin API's request frame as the station reads it: the HTTP head and body, the path and
// query decoded, the route looked up for each kind of viewer, the query's numbers and flags; and
// the JSON bodies of the routes that take one, down to the configuration edits they make.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <string>
#include <vector>

#include "access.hpp"
#include "base/percent.hpp"
#include "admin/edits.hpp"
#include "admin/once.hpp"
#include "admin/request.hpp"
#include "admin/routes.hpp"
#include "app_door.hpp"
#include "config/file.hpp"
#include "preview.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

namespace http = boost::beast::http;

int fuzz_admin_request(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(app_door::kSmallBodyLimit);
    // As Beast's own reads feed it: after "need more" the parser is given nothing again until
    // more bytes came, and here none come.
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        used += n;
        if (ec || n == 0) break;
    }
    if (!parser.is_header_done()) return 0;
    const admin::Asked asked = admin::asked_of(parser.get());
    (void)preview::preview_target(asked.path);
    const auto segments = percent::path_segments(asked.path);
    static const std::array<std::string_view, 3> kRoles{"owner", "admin", "member"};
    for (auto role : kRoles) {
        access::Viewer viewer{.sub = "u1", .email = "a@b.c", .name = "A", .role = std::string(role)};
        (void)admin::routes::match(admin::routes::table(), asked, segments, viewer, true);
        (void)admin::routes::match(admin::routes::table(), asked, segments, viewer, false);
    }
    (void)admin::once::table_key(asked, "a@b.c");
    for (const auto& [name, value] : asked.query) {
        (void)admin::count_param(asked, name);
        (void)admin::position_param(asked, name);
        (void)admin::number_param(asked, name);
        (void)admin::flag_param(asked, name);
        (void)admin::decimal_of(value);
        (void)asked.params(name);
    }
    (void)asked.header("content-type");
    (void)percent::decode(asked.path);
    if (parser.is_done()) (void)admin::read_input(parser.get().body());
    return 0;
}

int fuzz_admin_body(const std::uint8_t* data, std::size_t size) {
    auto input = admin::read_input(as_text(data, size));
    if (!input) return 0;
    for (const auto& [key, value] : input->object()) {
        (void)input->str(key);
        (void)input->nonempty(key);
        (void)input->text(key);
        (void)input->three_way(key);
        (void)admin::edits::runtime_of(&value);
    }
    // The configuration edits of the profile and connect routes, on a configuration that has one
    // of each, so that both a new and a changed record are made.
    auto raw = config::parse_raw(R"({"profiles":[{"id":"p","name":"P","runtime":"claude","access":{"kind":"subscription"},)"
                                 R"("home":"homes/p"}],"connects":[{"id":"c","kind":"slack","bind":{"runtime":"claude",)"
                                 R"("profile":"p"}}]})");
    if (!raw) fuzz_check(false, raw.error().full());
    for (std::string_view id : {"p", "new"}) {
        auto copy = *raw;
        (void)admin::edits::put_profile(copy, id, input->object());
        (void)config::render(copy);
    }
    const access::Viewer owner{.sub = "u1", .email = "a@b.c", .name = "A", .role = "owner"};
    const admin::edits::EffortLevels efforts = [](RuntimeKind, std::optional<std::string_view>,
                                                  std::optional<std::string_view>) {
        return std::vector<std::string>{"low", "high"};
    };
    for (std::string_view id : {"c", "new"}) {
        auto copy = *raw;
        (void)admin::edits::put_connect(copy, id, input->object(), owner, efforts);
        (void)config::render(copy);
    }
    return 0;
}

}  // namespace orvane::fuzz
