#pragma once
// The admin API's route table as data: which method and path reach which operation, and who may
// call it. The table is the one place that says a row's role rule; `match` finds a request's row.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "admin/request.hpp"

namespace orvane::admin {
struct AdminWiring;
struct Features;
struct Shown;
}

namespace orvane::store {
struct ThreadRow;
}

namespace orvane::admin::routes {

// Who may call a row.
enum class Rule : std::uint8_t {
    anyone,
    // The update rows: AdminWiring::updates_for must give the viewer the updater (403, or 404 when the
    // station has none), before the body is read.
    updates,
    // Exists only in developer mode and for an owner or admin; for anyone else the request goes
    // on as if the row were not there.
    owner_in_dev,
};

class Call;
using Operation = boost::asio::awaitable<Result<Answer>> (*)(Call call);

// A row's operation on one feature (`part`, a member of Features such as `&Features::sign_ins`):
// `op` is handed that feature and the call.
template <auto part, auto op>
boost::asio::awaitable<Result<Answer>> on(Call call);

// What an operation is handed: the station's components and what the overview reads, read only,
// and the request. The segments are the path's decoded pieces. The features are not among them:
// `on` hands a row's own feature to its operation.
class Call {
public:
    Call(const AdminWiring& wiring, const Shown& shown, Features& features, std::string_view body, const Asked& asked,
         const access::Viewer& viewer, const std::vector<std::string>& segments, const store::ThreadRow* thread)
        : wiring(wiring), shown(shown), body(body), asked(asked), viewer(viewer), segments(segments), thread(thread),
          features_(features) {}

    const AdminWiring& wiring;
    const Shown& shown;
    std::string_view body;
    const Asked& asked;
    const access::Viewer& viewer;
    const std::vector<std::string>& segments;
    // Under /threads/{thread}: the thread's row, as the lookup before every such route read it.
    const store::ThreadRow* thread = nullptr;

private:
    template <auto part, auto op>
    friend boost::asio::awaitable<Result<Answer>> on(Call call);

    Features& features_;
};

template <auto part, auto op>
boost::asio::awaitable<Result<Answer>> on(Call call) {
    return op(*(call.features_.*part), call);
}

// A path without ids, compared with the undecoded Asked path; GET and POST only.
struct Exact {
    std::string_view method;
    std::string_view path;
    Rule rule;
    Operation run;
};

// A path with ids, compared by decoded segments: `pattern` gives two or three pieces, "{}" for
// any. Two pieces need exactly two segments; three need at least three (later ones ignored),
// or exactly three when `exactly`.
struct Param {
    std::string_view method;
    std::array<std::string_view, 3> pattern;
    Rule rule;
    Operation run;
    bool exactly = false;
};

struct Table {
    std::span<const Exact> exact;
    std::span<const Param> param;
};

// The station's table.
const Table& table();

// What matched: the row's rule and operation.
struct Found {
    Rule rule;
    Operation run;
};

// The row of a request: exact rows first, then those with ids. Rows whose rule the viewer does
// not meet for `owner_in_dev` are passed over; the `updates` rule is the caller's to apply.
std::optional<Found> match(const Table& table, const Asked& asked, std::span<const std::string> segments,
                           const access::Viewer& viewer, bool dev);

}  // namespace orvane::admin::routes
