// The one path of every configuration change made from the admin page, and the profile and
// connect edits that go through it.
#include <boost/json/object.hpp>

#include <optional>

#include "admin/admin.hpp"
#include "admin/edits.hpp"
#include "admin/overview.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "reasoning.hpp"
#include "settings.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<Result<std::string>> save(Shown shown, access::Viewer viewer, std::string what, ConfigChange change,
                                         EditOn edit_on) {
    const AdminWiring& wiring = shown.wiring;
    // The holder's lock is held only while the change is applied, checked, written and published;
    // the overview is built after it is released. Copying, checking and writing a large
    // configuration takes milliseconds, so it runs on the pool unless the change reads loop state.
    auto edit = [&wiring, &change] { return wiring.settings->edit(change); };
    // The configuration the edit replaces is freed on the pool beside the overview's build, not
    // inside the edit: at a few hundred profiles and connects that takes a tenth of a millisecond.
    auto replaced = wiring.config();
    std::optional<Result<std::shared_ptr<const config::Config>>> saved;
    if (edit_on == EditOn::loop) {
        saved = edit();
    } else {
        // Named: see base/gcc12_await.hpp.
        auto op = offload_or_here(wiring.pool, std::move(edit));
        saved = co_await std::move(op);
    }
    free_off_loop(wiring.pool, std::move(replaced));
    if (!*saved) co_return fail(bad_request_from(saved->error()));
    log::info("config changed from the admin page", {{"what", what}, {"by", viewer.id()}});
    auto answer = overview::text(shown, std::move(viewer));
    co_return co_await std::move(answer);
}

asio::awaitable<Result<std::string>> put_profile(Shown shown, std::string id, bj::object body, access::Viewer viewer) {
    auto change = [&id, &body](config::RawConfig& raw) { return edits::put_profile(raw, id, body); };
    std::string what = "profile " + id;
    auto saving = save(shown, std::move(viewer), std::move(what), change);
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> delete_profile(Shown shown, std::string id, access::Viewer viewer) {
    auto change = [&id](config::RawConfig& raw) { return edits::delete_profile(raw, id); };
    std::string what = "delete profile " + id;
    auto saving = save(shown, std::move(viewer), std::move(what), change);
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> put_connect(Shown shown, std::string id, bj::object body, access::Viewer viewer) {
    // The offered effort levels come from the hub, which reads the published configuration and
    // the profiles' last checks under their own locks: taken here inside the settings lock, never
    // the other way round.
    edits::EffortLevels efforts = [hub = std::weak_ptr(shown.wiring.hub)](RuntimeKind runtime,
                                                                          std::optional<std::string_view> model,
                                                                          std::optional<std::string_view> profile) {
        if (auto h = hub.lock()) return h->model_efforts(runtime, model, profile);
        return reasoning::available(name(runtime), model, nullptr);
    };
    auto change = [&id, &body, &viewer, &efforts](config::RawConfig& raw) {
        return edits::put_connect(raw, id, body, viewer, efforts);
    };
    std::string what = "connect " + id;
    // The offered efforts read the checks, which only the loop touches.
    auto saving = save(shown, viewer, std::move(what), change, EditOn::loop);
    co_return co_await std::move(saving);
}

asio::awaitable<Result<std::string>> delete_connect(Shown shown, std::string id, access::Viewer viewer) {
    auto change = [&id](config::RawConfig& raw) { return edits::delete_connect(raw, id); };
    std::string what = "delete connect " + id;
    auto saving = save(shown, std::move(viewer), std::move(what), change);
    co_return co_await std::move(saving);
}

}  // namespace orvane::admin
