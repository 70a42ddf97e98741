// Sign-ins of new profiles: the runtime's login command run in a fresh home, whose success
// becomes a profile named after the account, and the check and quota read after any sign-in.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <system_error>

#include "admin/sign_in.hpp"

#include "admin/checks.hpp"
#include "admin/edits.hpp"
#include "admin/events.hpp"
#include "admin/login_email.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "login.hpp"
#include "runtime/kinds.hpp"
#include "settings.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// How long a sign-in that became a profile stays in the overview.
constexpr std::chrono::milliseconds kCreatedKept{900'000};
// A profile id made from an e-mail is at most this long.
constexpr std::size_t kIdLimit = 40;

// A copy of the kept sign-in.
std::optional<NewLogin> kept_login(const std::map<std::string, NewLogin, std::less<>>& table, const std::string& id) {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Removes a sign-in's home with everything in it; a failure leaves what is left.
asio::awaitable<void> remove_home(asio::thread_pool* pool, fs::path home) {
    auto remove = [home = std::move(home)] {
        std::error_code ec;
        fs::remove_all(home, ec);
    };
    // Named: see base/gcc12_await.hpp.
    auto op = offload_or_here(pool, std::move(remove));
    co_await std::move(op);
}

// How long a sign-in's home waits for its login command to exit before it is removed anyway.
constexpr std::chrono::milliseconds kCommandExitLimit{5'000};

// Removes a sign-in's home once its login command has exited: a cancelled Claude Code writes its
// settings into the home as it exits, which would bring back a home removed before.
asio::awaitable<void> remove_home_after(std::shared_ptr<login::LoginManager> logins, asio::thread_pool* pool,
                                        std::string id, fs::path home) {
    if (logins) co_await logins->command_ended(std::move(id), kCommandExitLimit);
    co_await remove_home(pool, std::move(home));
}

Status rename_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(Error::from(ec, "moving " + from.string() + " to " + to.string()));
    return {};
}

// The drop of a created sign-in, once it has been shown long enough. Holds the sign-ins only
// weakly: a station that stops meanwhile drops nothing.
asio::awaitable<void> drop_later(std::weak_ptr<SignIns> weak, SteadyTime time, std::string id) {
    co_await time.sleep(kCreatedKept);
    auto sign_ins = weak.lock();
    if (!sign_ins) co_return;
    co_await sign_ins->drop_login(std::move(id));
}

}  // namespace

SignIns::SignIns(asio::any_io_executor executor, Wiring wiring)
    : tasks(std::move(executor), "sign-ins"), wiring_(std::move(wiring)) {}

std::shared_ptr<SignIns> SignIns::create(asio::any_io_executor executor, Wiring wiring) {
    return std::shared_ptr<SignIns>(new SignIns(std::move(executor), std::move(wiring)));
}

asio::awaitable<Result<bj::object>> SignIns::new_login(Input body, access::Viewer viewer) {
    auto runtime = edits::runtime_of(body.get("runtime"));
    if (!runtime) co_return fail(http_error(400, "unknown runtime " + body.text("runtime")));
    const auto& logins = wiring_.logins;
    if (!logins) co_return fail(http_error(404, "这台 station 不能在这里登录"));
    auto hex = edits::random_hex(4);
    if (!hex) co_return fail(std::move(hex.error()));
    const std::string id = "login-" + *hex;
    const fs::path home = data_dir::Layout{wiring_.settings->config()->data_dir}.homes() / id;
    new_logins.insert_or_assign(id, NewLogin{.home = home, .by = viewer, .runtime = *runtime});
    log::info("sign-in for a new profile started",
              {{"login", id}, {"runtime", std::string(name(*runtime))}, {"by", viewer.id()}});
    auto starting = logins->start(edits::bare_profile(id, *runtime, AccessKind::subscription, {}, home));
    auto job = co_await std::move(starting);
    if (!job) co_return fail(std::move(job.error()));
    co_return bj::object{{"id", id}, {"job", job->serialize()}};
}

asio::awaitable<void> SignIns::finish_new_login(std::string id) {
    const auto& logins = wiring_.logins;
    auto* pool = wiring_.pool;
    auto entry = kept_login(new_logins, id);
    if (!entry || !logins) co_return;
    auto job = logins->get(id);
    if (!job) co_return;
    if (job->state == login::LoginState::failed || job->state == login::LoginState::cancelled) {
        // Not awaited: the login follower goes on while the command exits.
        tasks.spawn(remove_home_after(logins, pool, std::move(id), entry->home));
        co_return;
    }
    if (job->state != login::LoginState::done || entry->created || entry->error) co_return;

    const auto now = wiring_.settings->config();
    const RuntimeKind runtime = entry->runtime;
    struct Found {
        std::optional<std::string> email;
        std::set<std::string> taken;
    };
    auto look = [runtime, home = entry->home, now] {
        return Found{login_email(runtime, home), edits::taken_ids(*now)};
    };
    // Named: see base/gcc12_await.hpp.
    auto looking = offload_or_here(pool, std::move(look));
    auto found = co_await std::move(looking);
    std::string base = edits::id_slug(found.email ? *found.email : std::string(name(runtime)) + "-subscription", kIdLimit);
    if (base.empty()) base = std::string(name(runtime));

    const fs::path homes = data_dir::Layout{now->data_dir}.homes();
    auto move = [from = entry->home, homes, base, taken = std::move(found.taken)]() mutable {
        return edits::claim_home(homes, from, base, std::move(taken));
    };
    auto moving = offload_or_here(pool, std::move(move));
    auto moved = co_await std::move(moving);
    if (!moved) {
        log::warn("could not move a new profile's home", {{"login", id}, {"error", moved.error().full()}});
        fail_new_login(id, "登录成功了，但没能建好 Profile 的目录：" + moved.error().message());
        co_return;
    }
    const std::string profile = std::move(*moved);
    const fs::path home = homes / profile;

    std::string named = found.email ? *found.email : std::string(runtime::row(runtime).subscription);
    // Synchronous, as every save of the admin page: the holder's lock is held only inside.
    auto saved = wiring_.settings->edit([&](config::RawConfig& raw) -> Status {
        edits::add_login_profile(raw, profile, std::move(named), runtime);
        return {};
    });
    if (!saved) {
        log::warn("the signed-in profile was not saved", {{"login", id}, {"error", saved.error().full()}});
        auto back = [from = home, to = entry->home] { (void)rename_dir(from, to); };
        auto moving_back = offload_or_here(pool, std::move(back));
        co_await std::move(moving_back);
        fail_new_login(id, "登录成功了，但没能保存 Profile：" + saved.error().message());
        co_return;
    }
    log::info("config changed from the admin page",
              {{"what", "profile " + profile + " from a sign-in"}, {"by", entry->by.id()}});
    if (auto it = new_logins.find(id); it != new_logins.end()) it->second.created = profile;
    if (wiring_.checks) wiring_.checks->after_sign_in(profile);
    tasks.spawn(drop_later(weak_from_this(), wiring_.time, id));
}

void SignIns::fail_new_login(const std::string& id, std::string message) {
    if (auto it = new_logins.find(id); it != new_logins.end()) it->second.error = std::move(message);
    wiring_.events->overview_changed();
}

asio::awaitable<void> SignIns::drop_login(std::string id) {
    auto it = new_logins.find(id);
    if (it == new_logins.end()) co_return;
    const NewLogin entry = std::move(it->second);
    new_logins.erase(it);
    if (wiring_.logins) wiring_.logins->cancel(id);
    // A home that became a profile was renamed already: what is at the sign-in's path is not it.
    if (!entry.created) co_await remove_home_after(wiring_.logins, wiring_.pool, std::move(id), entry.home);
    wiring_.events->overview_changed();
}

bool SignIns::may_touch_login(std::string_view id, const access::Viewer& viewer) const {
    auto it = new_logins.find(id);
    if (it == new_logins.end()) return false;
    return it->second.by.id() == viewer.id() || is_owner_or_admin(viewer.role);
}

asio::awaitable<void> SignIns::shutdown(std::chrono::milliseconds limit) { co_await tasks.shutdown(limit); }

}  // namespace orvane::admin
