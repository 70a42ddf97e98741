// The admin API's route table and its matcher.
#include "admin/routes.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "admin/admin.hpp"
#include "base/percent.hpp"
#include "admin/events.hpp"
#include "admin/checks.hpp"
#include "admin/files.hpp"
#include "admin/footprint.hpp"
#include "admin/overview.hpp"
#include "admin/profile_routes.hpp"
#include "admin/session_routes.hpp"
#include "admin/sign_in.hpp"
#include "admin/station_routes.hpp"
#include "admin/thread_routes.hpp"
#include "admin/slack/admin.hpp"
#include "admin/slack/routes.hpp"
#include "admin/views/routes.hpp"
#include "base/json.hpp"
#include "host.hpp"
#include "store.hpp"
#include "preview.hpp"
#include "updates/updates.hpp"

namespace orvane::admin::routes {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<Answer>> footprint_report(Call) {
    // The same report every time: written once.
    static const std::string text = json::write(footprint::retired());
    co_return json_response(200, text);
}

asio::awaitable<Result<Answer>> footprint_removed(Call) { co_return fail(http_error(410, footprint::kRemoved)); }

// The update rows: the role rule gave the viewer the updater before these run; every answer is
// the update list as it stands after the change.
Answer update_list(const updates::Updates& updater) { return json_response(200, boost::json::value(updater.get_json_list())); }

asio::awaitable<Result<Answer>> updates_check(Call call) {
    auto updater = call.wiring.updates_for(call.viewer);
    if (!updater) co_return fail(std::move(updater.error()));
    co_await (*updater)->check();
    co_return update_list(**updater);
}

asio::awaitable<Result<Answer>> updates_update(Call call) {
    auto updater = call.wiring.updates_for(call.viewer);
    if (!updater) co_return fail(std::move(updater.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto id = input->str("id").value_or("");
    if (auto s = co_await (*updater)->update(id); !s) co_return fail(http_error(400, s.error().full()));
    co_return update_list(**updater);
}

asio::awaitable<Result<Answer>> updates_channel(Call call) {
    auto updater = call.wiring.updates_for(call.viewer);
    if (!updater) co_return fail(std::move(updater.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    auto text = input->str("channel");
    auto channel = text ? updates::channel_from(*text) : std::nullopt;
    if (!channel) co_return fail(http_error(400, "channel 必须是 stable 或 beta"));
    if (auto s = co_await (*updater)->set_channel(*channel); !s) co_return fail(http_error(400, s.error().full()));
    co_return update_list(**updater);
}

asio::awaitable<Result<Answer>> updates_auto(Call call) {
    auto updater = call.wiring.updates_for(call.viewer);
    if (!updater) co_return fail(std::move(updater.error()));
    auto input = read_input(call.body);
    if (!input) co_return fail(std::move(input.error()));
    const auto* on = input->get("on");
    if (!on || !on->is_bool()) co_return fail(http_error(400, "on 必须是 true 或 false"));
    if (auto s = co_await (*updater)->set_auto(on->get_bool()); !s) co_return fail(http_error(400, s.error().full()));
    co_return update_list(**updater);
}

asio::awaitable<Result<Answer>> overview_view(Call call) {
    auto overview = co_await overview::text(call.shown, call.viewer);
    co_return json_response(200, std::move(overview));
}

// The host's facts, with the disk of the configuration's data directory.
asio::awaitable<Result<Answer>> host_view(Call call) {
    auto facts = co_await host::info(call.wiring.config()->data_dir, call.wiring.pool);
    co_return json_response(200, boost::json::value(host::to_json(facts)));
}

asio::awaitable<Result<Answer>> upload(Call call) {
    return files::upload(call.wiring, call.viewer.id(), call.asked, call.body);
}

asio::awaitable<Result<Answer>> session_file(Call call) {
    return files::session_file(call.wiring, call.segments[1], call.asked);
}

// The event stream: what it follows comes from the query; unknown sessions and jobs are left out.
asio::awaitable<Result<Answer>> events_stream(events::Events& events, Call call) {
    auto asks = call.wiring.store ? events::asks_of(*call.wiring.store, call.asked) : events::Asks();
    // Named: see base/gcc12_await.hpp.
    auto op = events.open(call.viewer, std::move(asks));
    co_return co_await std::move(op);
}

constexpr Exact kExact[] = {
    {"GET", "/overview", Rule::anyone, overview_view},
    {"GET", "/threads", Rule::anyone, views::get_threads},
    {"GET", "/sessions", Rule::anyone, views::get_sessions},
    {"GET", "/footprint", Rule::anyone, footprint_report},
    {"POST", "/updates", Rule::updates, updates_update},
    {"POST", "/updates/check", Rule::updates, updates_check},
    {"POST", "/updates/channel", Rule::updates, updates_channel},
    {"POST", "/updates/auto", Rule::updates, updates_auto},
    {"POST", "/footprint/scan", Rule::anyone, footprint_removed},
    {"POST", "/footprint/evict", Rule::anyone, footprint_removed},
    {"POST", "/footprint/delete", Rule::anyone, footprint_removed},
    {"POST", "/footprint/rebuild", Rule::anyone, footprint_removed},
    {"POST", "/uploads", Rule::anyone, upload},
    // New profiles: a sign-in, an access key or the machine's login.
    {"POST", "/logins", Rule::anyone, on<&Features::sign_ins, profile_routes::new_login>},
    {"POST", "/profiles", Rule::anyone, on<&Features::profile_checks, profile_routes::new_key_profile>},
    {"POST", "/profiles/machine", Rule::anyone,
     on<&Features::profile_checks, profile_routes::new_machine_profile>},
    // The chats list, the open jobs and the usage report.
    {"GET", "/chats", Rule::anyone, views::get_chats},
    {"GET", "/jobs", Rule::anyone, views::get_open_jobs},
    {"GET", "/usage", Rule::anyone, views::get_usage},
    // Sessions, chats, machine conversations, memory and the developer's injected message.
    {"POST", "/sessions", Rule::anyone, session_routes::create},
    {"GET", "/machine-sessions", Rule::anyone, session_routes::machine_list},
    {"POST", "/machine-sessions", Rule::anyone, session_routes::machine_continue},
    {"POST", "/threads", Rule::anyone, thread_routes::open},
    {"GET", "/memory", Rule::anyone, station_routes::memory},
    {"POST", "/dev/inject", Rule::owner_in_dev, station_routes::inject},
    // Slack administration: people, token checks, configuration tokens, made apps and connects.
    {"GET", "/slack/people", Rule::anyone, on<&Features::slack_admin, slack_routes::people>},
    {"GET", "/slack/create-app-url", Rule::anyone, slack_routes::create_app_url},
    {"POST", "/connects", Rule::anyone, on<&Features::slack_admin, slack_routes::connect>},
    {"POST", "/slack/apps", Rule::anyone, on<&Features::slack_admin, slack_routes::create_app>},
    {"POST", "/slack/installs", Rule::anyone, on<&Features::slack_admin, slack_routes::install>},
    {"POST", "/slack/verify", Rule::anyone, on<&Features::slack_admin, slack_routes::verify>},
    {"POST", "/slack/config-tokens", Rule::anyone, on<&Features::slack_admin, slack_routes::add_config_token>},
    // The event stream.
    {"GET", "/events", Rule::anyone, on<&Features::events, events_stream>},
    // The host's facts.
    {"GET", "/host", Rule::anyone, host_view},
};

constexpr Param kParam[] = {
    {"GET", {"threads", "{}"}, Rule::anyone, views::get_thread},
    {"GET", {"threads", "{}", "entries"}, Rule::anyone, views::get_entries},
    {"GET", {"sessions", "{}"}, Rule::anyone, views::get_session},
    {"GET", {"sessions", "{}", "files"}, Rule::anyone, session_file},
    // Profile checks and quotas, and the profile and connect edits.
    {"POST", {"profiles", "{}", "check"}, Rule::anyone, on<&Features::profile_checks, profile_routes::check>},
    {"POST", {"profiles", "{}", "quota"}, Rule::anyone, on<&Features::profile_checks, profile_routes::quota>},
    {"PUT", {"profiles", "{}"}, Rule::anyone, on<&Features::profile_checks, profile_routes::put_profile>},
    {"DELETE", {"profiles", "{}"}, Rule::anyone, profile_routes::delete_profile},
    {"PUT", {"connects", "{}"}, Rule::anyone, profile_routes::put_connect},
    {"DELETE", {"connects", "{}"}, Rule::anyone, profile_routes::delete_connect},
    // Logins of profiles and of new profiles' sign-ins, and the connects' sessions and restarts.
    {"GET", {"profiles", "{}", "login"}, Rule::anyone, profile_routes::get_login},
    {"POST", {"profiles", "{}", "login"}, Rule::anyone, profile_routes::start_login},
    {"DELETE", {"profiles", "{}", "login"}, Rule::anyone, profile_routes::cancel_login},
    {"POST", {"profiles", "{}", "login-code"}, Rule::anyone, profile_routes::profile_login_code},
    {"POST", {"logins", "{}", "code"}, Rule::anyone, profile_routes::new_login_code},
    {"DELETE", {"logins", "{}"}, Rule::anyone, on<&Features::sign_ins, profile_routes::drop_new_login>},
    {"POST", {"connects", "{}", "session"}, Rule::anyone, profile_routes::bind_session},
    {"POST", {"connects", "{}", "reconnect"}, Rule::anyone, profile_routes::reconnect},
    // Sessions, chats, machine conversations and jobs.
    {"DELETE", {"sessions", "{}"}, Rule::anyone, session_routes::remove},
    {"GET", {"sessions", "{}", "timeline"}, Rule::anyone, session_routes::timeline},
    {"POST", {"sessions", "{}", "stop"}, Rule::anyone, session_routes::stop},
    {"POST", {"sessions", "{}", "warm"}, Rule::anyone, on<&Features::tasks, session_routes::warm>},
    {"POST", {"sessions", "{}", "evict"}, Rule::anyone, session_routes::evict},
    {"POST", {"sessions", "{}", "title"}, Rule::anyone, session_routes::title},
    {"POST", {"sessions", "{}", "settings"}, Rule::anyone, session_routes::settings},
    {"POST", {"sessions", "{}", "archive"}, Rule::anyone, session_routes::archive},
    {"DELETE", {"sessions", "{}", "archive"}, Rule::anyone, session_routes::restore},
    {"PUT", {"sessions", "{}", "pin"}, Rule::anyone, session_routes::pin},
    {"DELETE", {"sessions", "{}", "pin"}, Rule::anyone, session_routes::unpin},
    {"GET", {"sessions", "{}", "widget-state"}, Rule::anyone, session_routes::widget_state},
    {"PUT", {"sessions", "{}", "widget-state"}, Rule::anyone, session_routes::put_widget_state},
    {"DELETE", {"sessions", "{}", "jobs"}, Rule::anyone, session_routes::clear_jobs},
    {"GET", {"machine-sessions", "{}", "{}"}, Rule::anyone, session_routes::machine_read},
    {"POST", {"threads", "{}", "messages"}, Rule::anyone, thread_routes::post_message},
    {"POST", {"threads", "{}", "sessions"}, Rule::anyone, thread_routes::add_session},
    {"POST", {"threads", "{}", "archive"}, Rule::anyone, thread_routes::archive},
    {"DELETE", {"threads", "{}", "archive"}, Rule::anyone, thread_routes::restore},
    {"PUT", {"threads", "{}", "title"}, Rule::anyone, thread_routes::title},
    {"PUT", {"threads", "{}", "read"}, Rule::anyone, thread_routes::read},
    {"PUT", {"threads", "{}", "keep"}, Rule::anyone, thread_routes::keep},
    {"PUT", {"threads", "{}", "dismissed"}, Rule::anyone, thread_routes::dismissed},
    {"PUT", {"threads", "{}", "closed-card"}, Rule::anyone, thread_routes::closed_card},
    {"PUT", {"me", "slack", "{}"}, Rule::anyone, thread_routes::claim_slack, true},
    {"DELETE", {"me", "slack", "{}"}, Rule::anyone, thread_routes::drop_slack, true},
    {"GET", {"jobs", "{}"}, Rule::anyone, station_routes::job},
    {"GET", {"jobs", "{}", "log"}, Rule::anyone, station_routes::job_log},
    {"POST", {"jobs", "{}", "stop"}, Rule::anyone, station_routes::stop_job},
    // Slack administration: a connect's app, configuration tokens and made apps.
    {"GET", {"connects", "{}", "slack-app"}, Rule::anyone, on<&Features::slack_admin, slack_routes::app_state>},
    {"POST", {"connects", "{}", "slack-app"}, Rule::anyone, on<&Features::slack_admin, slack_routes::make_app>},
    {"PUT", {"connects", "{}", "slack-app"}, Rule::anyone, on<&Features::slack_admin, slack_routes::put_app>},
    {"DELETE", {"slack", "config-tokens", "{}"}, Rule::anyone, slack_routes::remove_config_token},
    {"DELETE", {"slack", "apps", "{}"}, Rule::anyone, on<&Features::slack_admin, slack_routes::drop_app>},
};

const Table kTable{kExact, kParam};

bool allowed(Rule rule, const access::Viewer& viewer, bool dev) {
    return rule != Rule::owner_in_dev || (dev && is_owner_or_admin(viewer.role));
}

bool fits(const Param& row, std::span<const std::string> segments) {
    const std::size_t pieces = row.pattern[2].empty() ? 2 : 3;
    if (pieces == 2 || row.exactly) {
        if (segments.size() != pieces) return false;
    } else if (segments.size() < pieces) {
        return false;
    }
    for (std::size_t i = 0; i < pieces; ++i)
        if (row.pattern[i] != "{}" && row.pattern[i] != segments[i]) return false;
    return true;
}

}  // namespace

const Table& table() { return kTable; }

std::optional<Found> match(const Table& table, const Asked& asked, std::span<const std::string> segments,
                           const access::Viewer& viewer, bool dev) {
    if (asked.method == "GET" || asked.method == "POST")
        for (const auto& row : table.exact)
            if (row.method == asked.method && row.path == asked.path && allowed(row.rule, viewer, dev))
                return Found{row.rule, row.run};
    for (const auto& row : table.param)
        if (row.method == asked.method && fits(row, segments) && allowed(row.rule, viewer, dev))
            return Found{row.rule, row.run};
    return std::nullopt;
}

}  // namespace orvane::admin::routes

namespace orvane::admin {

boost::asio::awaitable<Result<Answer>> AdminApi::route(std::string_view body, const Asked& asked,
                                                       const access::Viewer& viewer) {
    const auto segments = percent::path_segments(asked.path);
    // Held for the request: work a route starts may outlive it.
    auto self = me_.lock();
    if (!self) co_return fail("the station is stopping");
    const AdminWiring& wiring = workings_->wiring;
    // A local web page: any method, before every other row.
    if (auto target = preview::preview_target(asked.path))
        co_return co_await preview_http(target->port, std::move(target->path), asked, body);
    // Under /threads/{thread} the thread is looked up first, whatever the method and the rest; its
    // row goes with the call.
    std::optional<store::ThreadRow> thread;
    if (segments.size() >= 2 && segments[0] == "threads") {
        auto known = views::known_thread(*wiring.store, segments[1]);
        if (!known) co_return fail(std::move(known.error()));
        thread = std::move(*known);
    }
    auto no_route = [&] { return http_error(404, fmt::format("no route {} {}", asked.method, asked.path)); };
    // Under /logins/{login} the sign-in is looked up first: one kept for a new profile, which only
    // its starter or an owner or admin may reach; to anyone else it is not there.
    if (segments.size() >= 2 && segments[0] == "logins" && !workings_->features.sign_ins->may_touch_login(segments[1], viewer))
        co_return fail(no_route());
    auto found = routes::match(routes::table(), asked, segments, viewer, wiring.dev);
    if (!found) co_return fail(no_route());
    if (found->rule == routes::Rule::updates)
        if (auto updater = wiring.updates_for(viewer); !updater) co_return fail(std::move(updater.error()));
    const Shown shown = workings_->shown();
    co_return co_await found->run(routes::Call(wiring, shown, workings_->features, body, asked, viewer, segments,
                                               thread ? &*thread : nullptr));
}

}  // namespace orvane::admin
