#include "admin/admin.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "admin/checks.hpp"
#include "admin/events.hpp"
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

// The admin API's save and overview, for the features that change config.json and answer with
// the overview. Each holds the API while it runs; once it is gone there is nothing to save to.
asio::awaitable<Result<std::string>> save_through(std::weak_ptr<AdminApi> weak, access::Viewer viewer,
                                                  std::string what, ConfigChange change) {
    auto api = weak.lock();
    if (!api) co_return fail("the station is stopping");
    // Named: see base/gcc12_await.hpp.
    auto saving = api->save(std::move(viewer), std::move(what), std::move(change));
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> put_connect_through(std::weak_ptr<AdminApi> weak, std::string id,
                                                         boost::json::object body, access::Viewer viewer) {
    auto api = weak.lock();
    if (!api) co_return fail("the station is stopping");
    // Named: see base/gcc12_await.hpp.
    auto saving = api->put_connect(std::move(id), std::move(body), std::move(viewer));
    co_return co_await std::move(saving);
}

asio::awaitable<std::string> overview_through(std::weak_ptr<AdminApi> weak, access::Viewer viewer) {
    auto api = weak.lock();
    if (!api) co_return "{}";
    // Named: see base/gcc12_await.hpp.
    auto answering = api->overview_text(std::move(viewer));
    co_return co_await std::move(answering);
}

}  // namespace

AdminApi::AdminApi(asio::any_io_executor executor, AdminWiring parts, once::Clock clock)
    : AdminWiring(std::move(parts)),
      kept(std::move(clock)),
      tasks(std::move(executor), "admin") {
    if (!staged_book) staged_book = std::make_shared<StagedBook>();
}

std::shared_ptr<AdminApi> AdminApi::create(asio::any_io_executor executor, AdminWiring parts, once::Clock clock) {
    // The online Slack service over the members' configuration tokens of config.json, unless one
    // is given; it needs the blocking pool for its transfers.
    if (!parts.slack && parts.pool && parts.settings) {
        auto apps = std::make_shared<chat::slack_app_calls::SlackApps>(*parts.pool, slack::slack_token_lookup(parts.settings),
                                                                 slack::slack_token_saver(parts.settings));
        parts.slack = std::make_shared<SlackOnline>(std::move(apps), *parts.pool);
    }
    auto api = std::shared_ptr<AdminApi>(new AdminApi(executor, std::move(parts), std::move(clock)));
    api->events = events::Events::create(std::move(executor), api, api->events_time);
    api->me = api;
    api->profile_checks = ProfileChecks::create(api->tasks.executor(), ProfileChecks::Wiring{.settings = api->settings,
                                                                                            .store = api->store,
                                                                                            .check = api->check,
                                                                                            .quota = api->quota,
                                                                                            .models = api->models,
                                                                                            .pool = api->pool,
                                                                                            .events = api->events});
    api->sign_ins = SignIns::create(api->tasks.executor(), SignIns::Wiring{.settings = api->settings,
                                                                           .logins = api->logins,
                                                                           .pool = api->pool,
                                                                           .events = api->events,
                                                                           .checks = api->profile_checks,
                                                                           .time = api->sign_in_time});
    api->slack_admin = SlackAdmin::create(
        api->tasks.executor(),
        SlackAdmin::Wiring{.settings = api->settings,
                           .slack = api->slack,
                           .connections = api->connections,
                           .mesh = api->mesh,
                           .pool = api->pool,
                           .events = api->events,
                           .save = [weak = api->me](access::Viewer viewer, std::string what,
                                                    ConfigChange change) {
                               return save_through(weak, std::move(viewer), std::move(what), std::move(change));
                           },
                           .overview = [weak = api->me](access::Viewer viewer) {
                               return overview_through(weak, std::move(viewer));
                           },
                           .put_connect = [weak = api->me](std::string id, boost::json::object body,
                                                           access::Viewer viewer) {
                               return put_connect_through(weak, std::move(id), std::move(body), std::move(viewer));
                           }});
    if (api->hub) {
        const auto& known = *api->profile_checks;
        api->hub->set_profile_health([checks = known.checks, quotas = known.quotas,
                                      records = known.health_records](std::string_view id) {
            return records->get(*checks, *quotas, id);
        });
    }
    if (api->check_on_start) api->profile_checks->check_all_after(api->first_checks_after);
    if (api->follow_events) api->events->follow();
    return api;
}

asio::awaitable<Answer> AdminApi::handle(handoff::Request request, access::Viewer viewer) {
    const auto started = std::chrono::steady_clock::now();
    const Asked asked = asked_of(request);
    std::string body = std::move(request.body());
    if (!viewer.name.empty() && names) {
        std::lock_guard lock(names->mutex);
        names->names[viewer.email] = viewer.name;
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
    if (auto key = once::table_key(asked, viewer.id())) answer = co_await once::run(kept, std::move(*key), answer_route);
    else answer = co_await answer_route();
    once::mark(answer.head);
    // A large body (an upload of up to 50 MiB) is given back to the system on the pool: unmapping
    // it takes milliseconds that the loop would stand still.
    if (pool && body.capacity() >= kLargeBody) asio::post(*pool, [freed = std::move(body)] {});

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info("admin request", {{"method", asked.method},
                                {"path", asked.path + asked.search},
                                {"status", std::to_string(answer.status())},
                                {"ms", std::to_string(ms.count())},
                                {"via", "mesh"}});
    co_return answer;
}

std::shared_ptr<const config::Config> AdminApi::config() const { return settings->config(); }

Result<store::SessionRow> AdminApi::session_row(std::string_view key) const {
    auto row = store->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(http_error(404, "unknown session " + std::string(key)));
    return std::move(**row);
}

Result<std::shared_ptr<updates::Updates>> AdminApi::updates_for(const access::Viewer& viewer) const {
    if (!is_owner_or_admin(viewer.role))
        return fail(http_error(403, "只有 workspace 的 owner 或管理员能更新 station 和它的运行时"));
    if (!updates) return fail(http_error(404, "这台 station 不能在这里更新"));
    return updates;
}

asio::awaitable<void> AdminApi::shutdown() {
    // Every group is told to stop before any is waited for, so that none starts work in another
    // meanwhile.
    sign_ins->tasks.stop();
    profile_checks->tasks.stop();
    slack_admin->tasks.stop();
    // One limit for all the groups, as when they were one: the station's stop waits no longer.
    const auto until = std::chrono::steady_clock::now() + TaskGroup::kStopLimit;
    auto left = [until] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    co_await tasks.shutdown(left());
    co_await sign_ins->shutdown(left());
    co_await profile_checks->shutdown(left());
    co_await slack_admin->shutdown(left());
}

}  // namespace orvane::admin
