#include "hub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/sqlite.hpp"
#include "chat/internal.hpp"
#include "config.hpp"
#include "data_dir.hpp"
#include "jobs/jobs.hpp"
#include "machine_logins.hpp"
#include "runtime/kinds.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace asio = boost::asio;

const config::Profile* profile_by_id(const config::Config& config, std::string_view id) {
    for (const auto& p : config.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

Error unknown_runtime(std::string_view key, std::string_view runtime) {
    return Error(fmt::format("session {} runs an unknown runtime {}", key, runtime));
}

std::vector<std::size_t> to_evict(std::span<const std::int64_t> idle, std::uint32_t max_warm, std::uint64_t warm_ms) {
    std::vector<std::size_t> order(idle.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return idle[a] > idle[b]; });
    std::vector<std::size_t> out;
    auto excess = static_cast<std::int64_t>(idle.size()) - static_cast<std::int64_t>(max_warm);
    for (auto i : order) {
        if (excess < 1 || idle[i] < 0 || static_cast<std::uint64_t>(idle[i]) < warm_ms) break;
        out.push_back(i);
        --excess;
    }
    return out;
}

bool is_stop_command(std::string_view text) {
    auto rest = text::trim(text);
    while (rest.size() >= 2) {
        if (!rest.starts_with("<@")) {
            if (rest.size() != 5 || rest[0] != '-') return false;
            return std::ranges::equal(rest.substr(1), std::string_view("stop"), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            });
        }
        auto close = rest.find('>');
        if (close == std::string_view::npos || close == 2) return false;
        for (char c : rest.substr(2, close - 2))
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        rest = text::trim_start(rest.substr(close + 1));
    }
    return false;
}

Result<const config::Connect*> connect_of(const config::Config& config, std::string_view id) {
    for (const auto& c : config.connects)
        if (c.id == id) return &c;
    return fail(fmt::format("unknown connect {}", id));
}

Hub::Hub(Wiring wiring)
    : ex_(std::move(wiring.executor)),
      mcp_url_(std::move(wiring.mcp_url)),
      config_(std::move(wiring.config)),
      store_(std::move(wiring.store)),
      chats_(wiring.chats ? std::move(wiring.chats) : ChatsFn([](std::string_view) { return nullptr; })),
      internal_chat_(std::move(wiring.internal_chat)),
      link_(wiring.link ? std::move(wiring.link) : LinkFn([](std::string_view) { return std::nullopt; })),
      pool_(wiring.pool),
      images_(std::move(wiring.images)),
      env_(wiring.env ? std::move(*wiring.env) : machine_logins::process_env()),
      live_(live::LiveHub::create(ex_, pool_, live_transcript_lookup(store_, config_), live_posts_lookup(store_))),
      tasks_(ex_, "hub"),
      health_(std::make_shared<const HealthFn>([](std::string_view) { return pool::ProfileHealth{}; })),
      continuing_(std::make_unique<AsyncMutex>(ex_)) {
    for (auto& d : wiring.drivers)
        if (d) drivers_[d->kind()] = std::move(d);
}

Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::create(Wiring wiring) { return std::shared_ptr<Hub>(new Hub(std::move(wiring))); }

// ---- Actors

Result<std::shared_ptr<session::SessionActor>> Hub::actor(const store::SessionRow& row) {
    if (auto found = actors_.find(row.key); found != actors_.end()) return found->second;
    auto kind = config::runtime_named(row.runtime);
    if (!kind) return fail(unknown_runtime(row.key, row.runtime));
    auto made = session::SessionActor::create(ex_, row.key, *kind, weak_from_this());
    actors_.emplace(row.key, made);
    return made;
}

std::vector<std::shared_ptr<session::SessionActor>> Hub::actor_snapshot() {
    std::vector<std::shared_ptr<session::SessionActor>> out;
    out.reserve(actors_.size());
    for (const auto& [key, a] : actors_) out.push_back(a);
    return out;
}

std::string Hub::process_state(std::string_view key) {
    std::shared_ptr<session::SessionActor> a;
    {
        auto found = actors_.find(key);
        if (found == actors_.end()) return "cold";
        a = found->second;
    }
    return a->process_state();
}

std::map<std::string, std::string, std::less<>> Hub::live_states() {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [key, a] : actors_)
        if (auto state = a->process_state(); state != "cold") out.emplace(key, std::move(state));
    return out;
}

std::uint64_t Hub::running() {
    std::uint64_t n = 0;
    for (const auto& a : actor_snapshot()) n += a->process_state() == "running" ? 1 : 0;
    return n;
}

void Hub::need(std::string_view key, std::string_view text) {
    std::shared_ptr<session::SessionActor> a;
    {
        if (auto found = actors_.find(key); found != actors_.end()) a = found->second;
    }
    if (a) a->need(text);
}

void Hub::about(std::string_view key, const std::optional<store::TurnAbout>& about) {
    std::shared_ptr<session::SessionActor> a;
    {
        if (auto found = actors_.find(key); found != actors_.end()) a = found->second;
    }
    if (a) a->about(about);
}

void Hub::trim_warm() {
    auto config = config_();
    const auto now = std::max<std::int64_t>(store::now_ms(), 0);
    std::vector<std::shared_ptr<session::SessionActor>> claude;
    std::vector<std::int64_t> idle;
    for (auto& a : actor_snapshot()) {
        if (!runtime::row(a->runtime()).warm_processes) continue;
        if (auto ms = a->idle_ms(now)) {
            claude.push_back(std::move(a));
            idle.push_back(*ms);
        }
    }
    for (auto i : to_evict(idle, config->max_warm_claude, config->warm_ms)) {
        log::debug("warm session over the limit", {{"session", claude[i]->key()}});
        (void)claude[i]->evict();  // not awaited: a failed eviction is the actor's to log
    }
}

void Hub::idle_now(std::string_view key) {
    const auto warm_ms = config_()->warm_ms;
    auto t = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(warm_ms));
    // Runs on the loop, where the timer's wait is.
    auto abort = [ex = ex_, t] { asio::post(ex, [t] { t->cancel(); }); };
    std::uint64_t gen;
    std::function<void()> older;
    {
        gen = ++timer_serial_;
        auto& slot = idle_timers_[std::string(key)];
        older = std::exchange(slot.abort, abort);
        slot.gen = gen;
    }
    if (older) older();
    auto timer = [](std::weak_ptr<Hub> weak, std::shared_ptr<asio::steady_timer> t, std::string key,
                    std::uint64_t gen) -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto hub = weak.lock();
        if (!hub) co_return;
        {
            auto found = hub->idle_timers_.find(key);
            // A newer timer for the key took over: it trims when it fires.
            if (found == hub->idle_timers_.end() || found->second.gen != gen) co_return;
            hub->idle_timers_.erase(found);
        }
        hub->trim_warm();
    };
    tasks_.spawn(timer(weak_from_this(), std::move(t), std::string(key), gen));
    trim_warm();
}

void Hub::abort_timers() {
    std::map<std::string, IdleTimer, std::less<>> timers;
    {
        timers.swap(idle_timers_);
    }
    for (auto& [key, timer] : timers) timer.abort();
}

boost::asio::awaitable<void> Hub::suspend_all() {
    abort_timers();
    {
        adopted_.clear();
    }
    // Every actor is told first, then the replies are awaited, so the suspensions run together.
    std::vector<session::Reply> replies;
    for (auto& a : actor_snapshot()) replies.push_back(a->suspend());
    for (auto& r : replies) {
        // Named: see base/gcc12_await.hpp.
        auto got = r.recv();
        (void)co_await std::move(got);
    }
}

boost::asio::awaitable<void> Hub::shutdown() {
    tasks_.stop();
    abort_timers();
    abort_titles();
    // Nothing of the live view runs past the stop; its subscribers stay until their streams end.
    co_await live_->shutdown();
    using Op = decltype(asio::co_spawn(ex_, std::declval<asio::awaitable<void>>(), asio::deferred));
    // Every open runtime session is closed at once, then the drivers shut down at once.
    std::vector<Op> closing;
    // The handles are kept until every close has ended: each close runs on its actor.
    auto actors = actor_snapshot();
    for (auto& a : actors) {
        auto close = a->close();
        closing.push_back(asio::co_spawn(ex_, std::move(close), asio::deferred));
    }
    if (!closing.empty())
        co_await asio::experimental::make_parallel_group(std::move(closing))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    {
        // Whatever keeps the hub past this point may only drop it once the loop's services are
        // gone, and an actor must not wake its queue then.
        std::map<std::string, std::shared_ptr<session::SessionActor>, std::less<>> closed;
        {
            closed.swap(actors_);
        }
        actors.clear();
    }
    std::vector<Op> ops;
    for (const auto& [kind, d] : drivers_) ops.push_back(asio::co_spawn(ex_, d->shutdown(), asio::deferred));
    if (!ops.empty())
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await tasks_.shutdown(TaskGroup::kStopLimit);
}

// ---- Sessions and threads

Status Hub::notify(std::string_view key, std::string notice) {
    auto row = store_->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("unknown session {}", key));
    auto a = actor(**row);
    if (!a) return fail(std::move(a.error()));
    (*a)->notify(std::move(notice));
    return {};
}

void Hub::adopt(std::string key) {
    adopted_.insert(std::move(key));
}

bool Hub::reachable(const store::SessionRow& row) {
    std::string connect = row.connect;
    if (auto latest = store_->latest_thread(row.key); latest && *latest) connect = (*latest)->connect;
    if (chat(connect)) return true;
    log::warn("session's latest thread came through a connect that is not connected; leaving it",
              {{"session", row.key}, {"connect", connect}});
    return false;
}

Status Hub::recover() {
    std::set<std::string, std::less<>> adopted;
    {
        adopted.swap(adopted_);
    }
    auto rows = store_->list_sessions();
    if (!rows) return fail(std::move(rows.error()));
    for (const auto& row : *rows) {
        if (!row.running || adopted.contains(row.key) || !reachable(row)) continue;
        log::info("recovering a turn cut off by restart", {{"session", row.key}});
        // A session that cannot be reached is logged and the rest still recovered.
        auto a = actor(row);
        if (!a) {
            log::warn("session not recovered", {{"session", row.key}, {"error", a.error().full()}});
            continue;
        }
        (void)(*a)->recover();
    }
    auto pending = store_->sessions_with_pending();
    if (!pending) return fail(std::move(pending.error()));
    for (const auto& key : *pending) {
        auto row = store_->get_session(key);
        if (!row || !*row) {
            if (!row) log::warn("session not recovered", {{"session", key}, {"error", row.error().full()}});
            continue;
        }
        if (!reachable(**row)) continue;
        auto a = actor(**row);
        if (!a) {
            log::warn("session not recovered", {{"session", key}, {"error", a.error().full()}});
            continue;
        }
        (*a)->kick();
    }
    return {};
}

Status Hub::hand_over(std::int64_t thread, std::int64_t n, const std::vector<std::string>& keys,
                      std::string_view text) {
    auto fresh = store_->deliver(thread, n, keys);
    if (!fresh) return fail(std::move(fresh.error()));
    return wake(thread, n, *fresh, text);
}

Status Hub::wake(std::int64_t thread, std::int64_t n, const std::vector<std::string>& fresh, std::string_view text,
                 bool followers) {
    const bool stop = is_stop_command(text);
    for (const auto& key : fresh) {
        std::shared_ptr<session::SessionActor> a;
        if (followers)
            if (auto found = actors_.find(key); found != actors_.end()) a = found->second;
        if (!a) {
            auto row = store_->get_session(key);
            if (!row) return fail(std::move(row.error()));
            if (!*row) continue;
            // A session that cannot be reached is logged and the others still get the message.
            auto made = actor(**row);
            if (!made) {
                log::warn("message not handed over", {{"session", key}, {"error", made.error().full()}});
                continue;
            }
            a = std::move(*made);
        }
        if (stop) {
            if (auto s = store_->mark_delivered(key, {{thread, n}}); !s) return s;
            (void)a->stop();
        } else {
            a->kick();
        }
    }
    return {};
}

Result<std::int64_t> Hub::say(std::int64_t thread, std::string_view author, std::string_view text,
                              std::vector<store::Attachment> attachments, std::vector<store::Quote> quotes,
                              std::optional<std::string> client) {
    store::NewMessage message(thread, chat::internal::next_ts(), store::AuthorKind::Person, author, text);
    message.attachments = std::move(attachments);
    message.quotes = std::move(quotes);
    message.client = std::move(client);
    // The message, its deliveries and its sessions' activity in one commit, into a thread of the
    // built-in chat only (checked under the same lock).
    auto posted = store_->post_message_in("tovik", std::move(message));
    if (!posted) return fail(std::move(posted.error()));
    if (!*posted) return fail(fmt::format("no orvane chat {}", thread));
    if (auto s = wake(thread, (*posted)->n, (*posted)->queued, text, true); !s) return fail(std::move(s.error()));
    return (*posted)->n;
}

Result<store::ThreadRow> Hub::open_chat(std::string_view key, std::string_view created_by,
                                        std::optional<std::string> title) {
    if (!internal_chat_) return fail("orvane chat is not available");
    auto row = store_->get_session(key);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(fmt::format("unknown session {}", key));
    auto home = store_->home_chat(key);
    if (!home) return fail(std::move(home.error()));
    std::optional<std::string> home_of;
    if (!*home) {
        home_of = std::string(key);
        if (!title) title = (*row)->title;
    }
    auto opened = store_->open_thread_of("tovik", "TOVIK", chat::internal::next_ts(), title, std::string(created_by),
                                         home_of);
    if (!opened) return fail(std::move(opened.error()));
    if (auto joined = store_->join_thread(opened->id, key, "tovik"); !joined) return fail(std::move(joined.error()));
    return opened;
}

bool Hub::own_bot(const config::Config& config, std::string_view user) {
    for (const auto& c : config.connects) {
        auto surface = chat(c.id);
        if (!surface) continue;
        auto bot = surface->bot_user_id();
        if (!bot.empty() && bot == user) return true;
    }
    return false;
}

std::string Hub::surface(std::string_view connect) {
    if (connect == "tovik") return "tovik";
    if (auto s = chat(connect))
        if (auto ws = s->workspace(); ws && !ws->empty()) return "slack:" + *ws;
    return "slack:" + std::string(connect);
}

// ---- Holds

void Hub::hold(HoldReason reason) {
    holds_.insert(reason);
}

void Hub::release(HoldReason reason) {
    {
        if (holds_.erase(reason) == 0 || !holds_.empty()) return;
    }
    for (auto& a : actor_snapshot()) (void)a->release();
    auto pending = store_->sessions_with_pending();
    if (!pending) return;
    for (const auto& key : *pending) {
        auto row = store_->get_session(key);
        if (!row || !*row) continue;
        if (auto a = actor(**row)) (*a)->kick();
    }
}

bool Hub::held() {
    return !holds_.empty();
}

// ---- Chats

std::shared_ptr<chat::ChatSurface> Hub::chat(std::string_view connect) {
    if (connect == "tovik") return internal_chat_;
    return chats_(connect);
}

Result<std::shared_ptr<chat::ChatSurface>> Hub::chat_of(std::string_view connect) {
    if (auto surface = chat(connect)) return surface;
    return fail(fmt::format("connect {} is not connected", connect));
}

asio::awaitable<Result<std::shared_ptr<chat::ChatSurface>>> Hub::chat_started(std::string connect) {
    if (auto surface = chat(connect)) co_return surface;
    auto starting = connects_starting_.subscribe();
    asio::steady_timer limit(co_await asio::this_coro::executor, kConnectsStartWait);
    using namespace asio::experimental::awaitable_operators;
    while (*starting.borrow_and_update()) {
        auto woke = co_await (starting.changed() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1 || !std::get<0>(woke)) break;
    }
    co_return chat_of(connect);
}

void Hub::connects_starting(bool starting) { connects_starting_.send(std::make_shared<const bool>(starting)); }

// ---- SessionDeps

Result<std::shared_ptr<runtime::AgentDriver>> Hub::driver(RuntimeKind runtime) {
    if (auto found = drivers_.find(runtime); found != drivers_.end()) return found->second;
    return fail(fmt::format("no {} driver", name(runtime)));
}

std::filesystem::path Hub::repos_dir() { return data_dir::Layout{config_()->data_dir}.repos(); }

std::filesystem::path Hub::memory_path() { return config_()->agent_home / "MEMORY.md"; }

std::uint32_t Hub::max_nudges() { return config_()->max_nudges; }

bool Hub::background_on_message(std::string_view key) {
    auto row = store_->get_session(key);
    if (!row || !*row) return true;
    auto config = config_();
    const auto* p = profile_by_id(*config, (*row)->profile);
    return p ? p->background_on_message : true;
}

void Hub::set_jobs(const std::shared_ptr<jobs::Jobs>& jobs) {
    jobs_ = jobs;
}

std::shared_ptr<jobs::Jobs> Hub::jobs() const {
    return jobs_.lock();
}

namespace {

// Stops the jobs one after another; a failure is logged and the next one is stopped all the same.
// Owns what it needs: the hub may go while it runs.
asio::awaitable<Status> stop_each(std::shared_ptr<jobs::Jobs> jobs, std::vector<std::string> ids, std::string key,
                                  std::string_view done) {
    if (!jobs) co_return Status{};
    for (auto& id : ids) {
        auto stopped = co_await jobs->stop(id);
        if (stopped) log::info(done, {{"session", key}, {"job", id}});
        else log::warn("job not stopped", {{"session", key}, {"job", id}, {"error", stopped.error().full()}});
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> Hub::stop_jobs(std::string key) {
    // Nothing to stop until the background-jobs service exists and is linked to the hub.
    auto jobs = jobs_.lock();
    if (!jobs) return stop_each(nullptr, {}, std::move(key), {});
    // The jobs the agent may have waited on end with the wait; a service nobody watches stays up
    // for the people who use it.
    std::vector<std::string> ids;
    for (const auto& job : store_->list_jobs(key).value_or(std::vector<store::JobRow>{}))
        if (job.state == "running" && (job.watch || !job.port)) ids.push_back(job.id);
    return stop_each(std::move(jobs), std::move(ids), std::move(key), "job stopped with its session's wait");
}

asio::awaitable<Status> Hub::stop_all_jobs(std::string key) {
    auto jobs = jobs_.lock();
    if (!jobs) return stop_each(nullptr, {}, std::move(key), {});
    // A service waiting to be started again counts: it would otherwise start with no row.
    std::vector<std::string> ids;
    for (const auto& job : store_->list_jobs(key).value_or(std::vector<store::JobRow>{}))
        if (job.state == "running" || (job.state == "exited" && job.port)) ids.push_back(job.id);
    return stop_each(std::move(jobs), std::move(ids), std::move(key), "job stopped with its session's deletion");
}

}  // namespace orvane::hub
