#include "admin/admin.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "admin/checks.hpp"
#include "admin/events.hpp"
#include "admin/overview.hpp"
#include "admin/sign_in.hpp"
#include "admin/slack/admin.hpp"
#include "admin/slack/slack.hpp"
#include "admin/slack/service.hpp"
#include "admin/staged.hpp"
#include "chat/slack_app_calls.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "profile_check.hpp"
#include "quota.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace orvane::admin {

namespace asio = boost::asio;

namespace {

// From this size on a request's body is freed off the loop.
constexpr std::size_t kLargeBody = std::size_t(1) << 20;

// The save and the overview, for the features that change config.json and answer with the
// overview. Each holds the parts while it runs; once they are gone there is nothing to save to.
asio::awaitable<Result<std::string>> save_through(std::weak_ptr<const Workings> weak, access::Viewer viewer,
                                                  std::string what, ConfigChange change) {
    auto parts = weak.lock();
    if (!parts) co_return fail("the station is stopping");
    const Shown shown = parts->shown();
    // Named: see base/gcc12_await.hpp.
    auto saving = save(shown, std::move(viewer), std::move(what), std::move(change));
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> put_connect_through(std::weak_ptr<const Workings> weak, std::string id,
                                                         boost::json::object body, access::Viewer viewer) {
    auto parts = weak.lock();
    if (!parts) co_return fail("the station is stopping");
    const Shown shown = parts->shown();
    // Named: see base/gcc12_await.hpp.
    auto saving = put_connect(shown, std::move(id), std::move(body), std::move(viewer));
    co_return co_await std::move(saving);
}

asio::awaitable<std::string> overview_through(std::weak_ptr<const Workings> weak, access::Viewer viewer) {
    auto parts = weak.lock();
    if (!parts) co_return "{}";
    const Shown shown = parts->shown();
    // Named: see base/gcc12_await.hpp.
    auto answering = overview::text(shown, std::move(viewer));
    co_return co_await std::move(answering);
}

}  // namespace

Shown Workings::shown() const { return Shown{wiring, *features.profile_checks, *features.sign_ins}; }

AdminApi::AdminApi(asio::any_io_executor executor, AdminWiring wiring, once::Clock clock)
    : workings_(std::make_shared<Workings>(Workings{.wiring = std::move(wiring)})),
      kept_(std::move(clock)),
      tasks_(std::move(executor), "admin") {
    if (!workings_->wiring.staged_book) workings_->wiring.staged_book = std::make_shared<StagedBook>();
    workings_->features.tasks = &tasks_;
}

std::shared_ptr<AdminApi> AdminApi::create(asio::any_io_executor executor, AdminWiring wiring, once::Clock clock) {
    // The online Slack service over the members' configuration tokens of config.json, unless one
    // is given; it needs the blocking pool for its transfers.
    if (!wiring.slack && wiring.pool && wiring.settings) {
        auto apps = std::make_shared<chat::slack_app_calls::SlackApps>(*wiring.pool,
                                                                       slack::slack_token_lookup(wiring.settings),
                                                                       slack::slack_token_saver(wiring.settings));
        wiring.slack = std::make_shared<SlackOnline>(std::move(apps), *wiring.pool);
    }
    auto api = std::shared_ptr<AdminApi>(new AdminApi(executor, std::move(wiring), std::move(clock)));
    api->me_ = api;
    auto& parts = *api->workings_;
    const auto& w = parts.wiring;
    auto& features = parts.features;
    const std::weak_ptr<const Workings> weak = api->workings_;
    features.events = events::Events::create(std::move(executor), weak, w.events_time);
    features.profile_checks = ProfileChecks::create(api->tasks_.executor(),
                                                    ProfileChecks::Wiring{.settings = w.settings,
                                                                          .store = w.store,
                                                                          .check = w.check,
                                                                          .quota = w.quota,
                                                                          .models = w.models,
                                                                          .pool = w.pool,
                                                                          .events = features.events});
    features.sign_ins = SignIns::create(api->tasks_.executor(), SignIns::Wiring{.settings = w.settings,
                                                                                .logins = w.logins,
                                                                                .pool = w.pool,
                                                                                .events = features.events,
                                                                                .checks = features.profile_checks,
                                                                                .time = w.sign_in_time});
    features.slack_admin = SlackAdmin::create(
        api->tasks_.executor(),
        SlackAdmin::Wiring{.settings = w.settings,
                           .slack = w.slack,
                           .connections = w.connections,
                           .mesh = w.mesh,
                           .pool = w.pool,
                           .events = features.events,
                           .save = [weak](access::Viewer viewer, std::string what, ConfigChange change) {
                               return save_through(weak, std::move(viewer), std::move(what), std::move(change));
                           },
                           .overview = [weak](access::Viewer viewer) {
                               return overview_through(weak, std::move(viewer));
                           },
                           .put_connect = [weak](std::string id, boost::json::object body, access::Viewer viewer) {
                               return put_connect_through(weak, std::move(id), std::move(body), std::move(viewer));
                           }});
    if (w.hub) {
        const auto& known = *features.profile_checks;
        w.hub->set_profile_health([checks = known.checks, quotas = known.quotas,
                                   records = known.health_records](std::string_view id) {
            return records->get(*checks, *quotas, id);
        });
    }
    if (w.check_on_start) features.profile_checks->check_all_after(w.first_checks_after);
    if (w.follow_events) features.events->follow();
    return api;
}

asio::awaitable<Answer> AdminApi::handle(handoff::Request request, access::Viewer viewer) {
    const auto started = std::chrono::steady_clock::now();
    const Asked asked = asked_of(request);
    std::string body = std::move(request.body());
    const auto& w = workings_->wiring;
    if (!viewer.name.empty() && w.names) {
        std::lock_guard lock(w.names->mutex);
        w.names->names[viewer.email] = viewer.name;
    }

    // A route's failure as its answer: its HttpError's status, else 500 (then logged).
    auto answer_route = [&]() -> asio::awaitable<Answer> {
        auto answer = co_await route(body, asked, viewer);
        if (answer) co_return std::move(*answer);
        const auto status = status_of(answer.error());
        if (status == 500)
            log::error("admin request failed", {{"path", asked.path}, {"error", answer.error().full()}});
        co_return json_response(status, boost::json::object{{"error", answer.error().message()}});
    };

    Answer answer;
    if (auto key = once::table_key(asked, viewer.id())) answer = co_await once::run(kept_, std::move(*key), answer_route);
    else answer = co_await answer_route();
    once::mark(answer.head);
    // A large body (an upload of up to 50 MiB) is given back to the system on the pool: unmapping
    // it takes milliseconds that the loop would stand still.
    if (w.pool && body.capacity() >= kLargeBody) asio::post(*w.pool, [freed = std::move(body)] {});

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info("admin request", {{"method", asked.method},
                                {"path", asked.path + asked.search},
                                {"status", std::to_string(answer.status())},
                                {"ms", std::to_string(ms.count())},
                                {"via", "mesh"}});
    co_return answer;
}

std::shared_ptr<const config::Config> AdminWiring::config() const { return settings->config(); }

Result<store::SessionRow> AdminWiring::session_row(std::string_view key) const {
    auto row = store->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(http_error(404, "unknown session " + std::string(key)));
    return std::move(**row);
}

Result<std::shared_ptr<updates::Updates>> AdminWiring::updates_for(const access::Viewer& viewer) const {
    if (!is_owner_or_admin(viewer.role))
        return fail(http_error(403, "只有 workspace 的 owner 或管理员能更新 station 和它的运行时"));
    if (!updates) return fail(http_error(404, "这台 station 不能在这里更新"));
    return updates;
}

asio::awaitable<void> AdminApi::shutdown() {
    // Every group is told to stop before any is waited for, so that none starts work in another
    // meanwhile.
    const auto& features = workings_->features;
    tasks_.stop();
    features.events->tasks.stop();
    features.sign_ins->tasks.stop();
    features.profile_checks->tasks.stop();
    features.slack_admin->tasks.stop();
    // One limit for all the groups, as when they were one: the station's stop waits no longer.
    const auto until = std::chrono::steady_clock::now() + TaskGroup::kStopLimit;
    auto left = [until] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    co_await tasks_.shutdown(left());
    co_await features.events->tasks.shutdown(left());
    co_await features.sign_ins->shutdown(left());
    co_await features.profile_checks->shutdown(left());
    co_await features.slack_admin->shutdown(left());
}

}  // namespace orvane::admin
