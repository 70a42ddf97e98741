#include "claude_oauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <map>

#include "base/async_mutex.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "machine_logins.hpp"
#include "no_keychain.hpp"

namespace orvane::claude_oauth {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr std::string_view kCredentials = ".credentials.json";
constexpr std::string_view kLogin = "claudeAiOauth";
// The largest lifetime in seconds whose milliseconds still fit a signed 64-bit number.
constexpr std::int64_t kMaxLifetime = 4'611'686'018'427'386;
constexpr int kSaveAttempts = 3;

const std::string kNoLogin = "没找到 Claude 登录凭据，请重新登录";
const std::string kBusy = "另一个 Claude 进程正在续期，稍后重试";

std::unexpected<Error> fail_because(std::string message, Error cause) {
    return fail(std::move(cause).context(std::move(message)));
}

const bj::object* login_of(const bj::value& doc) {
    const auto* login = json::lenient::member(doc, kLogin);
    return login ? login->if_object() : nullptr;
}

// A whole number of seconds from 1 to the largest lifetime.
std::optional<std::int64_t> lifetime(const bj::object& answer, std::string_view key) {
    auto n = json::lenient::int_at(answer, key);
    if (!n || *n < 1 || *n > kMaxLifetime) return std::nullopt;
    return n;
}

std::string path_of(const profiles::Env& env) {
    auto it = env.find("PATH");
    return it == env.end() ? std::string() : it->second;
}

// The keychain tool on the environment's own PATH; none when it has none.
std::optional<fs::path> keychain_tool(const profiles::Env& env) { return spawn::find_program("security", path_of(env)); }

}  // namespace

// ---- This process's queues

struct Renewals::Queues {
    std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> by_dir;

    std::shared_ptr<AsyncMutex> of(const asio::any_io_executor& ex, const fs::path& dir) {
        std::erase_if(by_dir, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = by_dir[dir.lexically_normal().string()];
        auto queue = slot.lock();
        if (!queue) {
            queue = std::make_shared<AsyncMutex>(ex);
            slot = queue;
        }
        return queue;
    }
};

Renewals::Renewals(asio::thread_pool& pool, Options options)
    : pool_(pool), options_(std::move(options)), queues_(std::make_unique<Queues>()) {
    if (!options_.now) options_.now = clock::now_ms;
}

Renewals::~Renewals() = default;

namespace {

// A place in a directory's queue: the queue is kept alive while its lock is held.
struct Turn {
    std::shared_ptr<AsyncMutex> queue;
    AsyncMutex::Guard guard;
};

awaitable<Result<Turn>> wait_turn(Renewals& renewals, const fs::path& dir) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Turn turn{renewals.queues().of(ex, dir), {}};
    turn.guard = turn.queue->try_lock();
    if (turn.guard.owns_lock()) co_return turn;
    auto got = co_await (turn.queue->lock() || renewals.options().time.sleep(renewals.options().lock_wait));
    if (got.index() == 1) co_return fail(kBusy);
    turn.guard = std::move(std::get<0>(got));
    co_return turn;
}

}  // namespace

// ---- Credentials

Result<Access> Credentials::access() const {
    auto found = json ? machine_logins::claude_access(*json) : std::nullopt;
    if (!found) return fail(kNoLogin);
    return Access{std::move(found->first), found->second};
}

bool Credentials::usable(std::optional<std::string_view> refused, std::int64_t now_ms) const {
    auto a = access();
    if (!a || (refused && a->token == *refused)) return false;
    if (a->expires_at == 0) return true;
    return a->expires_at > std::max<std::int64_t>(now_ms, 0) + kUsableMarginMs;
}

awaitable<Result<Credentials>> read_credentials(Renewals& renewals, fs::path dir, bool keychain, profiles::Env env) {
    auto ex = co_await asio::this_coro::executor;
    if (keychain) {
        if (auto tool = keychain_tool(env)) {
            spawn::SpawnRequest find;
            find.program = tool->string();
            find.args = {"find-generic-password", "-w", "-s", std::string(kKeychainService)};
            find.env = env;
            find.in = spawn::Stdio::null;
            find.err = spawn::Stdio::null;
            auto ran = co_await spawn::run(ex, std::move(find), renewals.options().keychain);
            // Refused, failed or too slow: the login is looked for in the file.
            if (ran && ran->exited() && ran->code() == 0) {
                auto doc = json::parse(ran->out);
                if (!doc) co_return fail_because("Claude 钥匙串凭据无法解析", std::move(doc.error()));
                co_return Credentials{std::make_shared<const bj::value>(std::move(*doc)), true};
            }
        }
    }
    auto read = [file = dir / kCredentials]() -> Result<bj::value> {
        auto text = files::read_outside_file(file);
        if (!text) return fail_because(kNoLogin, std::move(text.error()));
        auto doc = json::parse(*text);
        if (!doc) return fail_because("Claude 登录凭据无法解析", std::move(doc.error()));
        return doc;
    };
    auto doc = co_await offload(renewals.pool(), std::move(read));
    if (!doc) co_return fail(std::move(doc.error()));
    co_return Credentials{std::make_shared<const bj::value>(std::move(*doc)), false};
}

// ---- Saving

namespace {

// The account name of the keychain item: the user running the station.
awaitable<Result<std::string>> keychain_account(const Options& options) {
    spawn::SpawnRequest id;
    id.program = options.id_tool.string();
    id.args = {"-un"};
    id.in = spawn::Stdio::null;
    id.err = spawn::Stdio::null;
    id.new_group = true;
    auto ran = co_await spawn::run(co_await asio::this_coro::executor, std::move(id), options.keychain);
    if (!ran) co_return fail(std::move(ran.error()).context("running " + options.id_tool.string()));
    if (!utf8::valid(ran->out)) co_return fail("the output of " + options.id_tool.string() + " is not UTF-8");
    std::string account(text::trim(ran->out));
    if (!ran->exited() || ran->code() != 0 || account.empty() ||
        account.find_first_of("\"\\\n\r") != std::string::npos)
        co_return fail("无法确定 Claude 钥匙串的账号名");
    co_return account;
}

awaitable<Status> save_to_keychain(Renewals& renewals, const profiles::Env& env, const std::string& text) {
    auto account = co_await keychain_account(renewals.options());
    if (!account) co_return fail(std::move(account.error()));
    // One line of the tool's interactive mode; the login goes as hexadecimal, so that no quote
    // or line break in it can end the word early.
    std::string line = "add-generic-password -U -a \"" + *account + "\" -s \"" + std::string(kKeychainService) +
                       "\" -X \"" + text::hex(text.data(), text.size()) + "\"\n";
    auto tool = keychain_tool(env);
    if (!tool) co_return fail(Error::os(ENOENT, "failed to spawn security"));
    spawn::SpawnRequest add;
    add.program = tool->string();
    add.args = {"-i"};
    add.env = env;
    add.out = spawn::Stdio::null;
    add.err = spawn::Stdio::null;
    auto ran = co_await spawn::run(co_await asio::this_coro::executor, std::move(add), renewals.options().keychain,
                                   std::move(line));
    if (!ran) {
        if (ran.error().is("timeout")) co_return fail("保存 Claude 钥匙串超时");
        co_return fail(std::move(ran.error()));
    }
    if (ran->input_error) co_return fail(Error::from(ran->input_error, "writing to the keychain tool"));
    if (!ran->exited() || ran->code() != 0) co_return fail("无法把续期后的 Claude 登录保存到钥匙串");
    co_return Status{};
}

}  // namespace

awaitable<Status> save_credentials(Renewals& renewals, fs::path dir, profiles::Env env, Credentials credentials) {
    if (!credentials.json) co_return fail(kNoLogin);
    std::string text = json::write(*credentials.json);
    if (credentials.keychain) co_return co_await save_to_keychain(renewals, env, text);
    auto write = [file = dir / kCredentials, text = std::move(text)] { return no_keychain::write_private(file, text); };
    auto written = co_await offload(renewals.pool(), std::move(write));
    if (!written) co_return fail_because("无法保存续期后的 Claude 登录", std::move(written.error()));
    co_return Status{};
}

// ---- The locks

// Keeps a held lock's directory fresh through its own handle, until the lock is dropped or
// refreshing fails (the handle then closes). A timer's chain rather than a task: the lock owns
// it, and dropping it ends the chain; the waiting handler holds it weakly, so that a loop that
// ends first never destroys the timer from inside its own handler.
struct RefreshLock::Heartbeat {
    Heartbeat(const asio::any_io_executor& ex, posix::UniqueFd fd, std::chrono::milliseconds every)
        : timer(ex), fd(std::move(fd)), every(every) {}
    asio::steady_timer timer;
    posix::UniqueFd fd;
    std::chrono::milliseconds every;

    static void arm(const std::shared_ptr<Heartbeat>& beat) {
        beat->timer.expires_after(beat->every);
        beat->timer.async_wait([weak = std::weak_ptr<Heartbeat>(beat)](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            // The modification time alone: the access time stays as it is.
            const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            if (::futimens(self->fd.get(), times) != 0) {
                self->fd.reset();
                return;
            }
            arm(self);
        });
    }
};

RefreshLock::RefreshLock(fs::path path, posix::UniqueFd directory, std::shared_ptr<Heartbeat> heartbeat)
    : path_(std::move(path)), directory_(std::move(directory)), heartbeat_(std::move(heartbeat)) {}

RefreshLock::~RefreshLock() {
    if (!directory_) return;  // moved from
    heartbeat_.reset();
    // Only the directory this lock made is removed: one that another party put in its place
    // after judging it stale stays.
    struct stat held {}, there {};
    if (::fstat(directory_.get(), &held) == 0 && ::lstat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino)
        ::rmdir(path_.c_str());
}

awaitable<Result<RefreshLock>> RefreshLock::take(fs::path path, const Options& options) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = options.time.now() + options.lock_wait;
    for (;;) {
        if (::mkdir(path.c_str(), 0777) == 0) {
            auto dir = posix::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
            if (!dir) co_return fail(std::move(dir.error()));
            int copy = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) co_return fail_os(errno, "duplicating the handle of " + path.string());
            auto heartbeat = std::make_shared<Heartbeat>(ex, posix::UniqueFd(copy), options.heartbeat);
            Heartbeat::arm(heartbeat);
            co_return RefreshLock(std::move(path), std::move(*dir), std::move(heartbeat));
        }
        if (errno != EEXIST) co_return fail_because("无法取得 Claude 登录续期锁", Error::os(errno, "creating " + path.string()));
        struct stat st {};
        // Looked at without following a link: only a directory is ever judged stale and removed.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // Left by a holder that died: taken over at once.
            if (std::chrono::system_clock::now() - modified > options.lock_stale &&
                (::rmdir(path.c_str()) == 0 || errno == ENOENT))
                continue;
        }
        if (options.time.now() >= deadline) co_return fail(kBusy);
        co_await options.time.sleep(options.lock_retry);
    }
}

// ---- Renewal

namespace {

// The request body, keys in the order the endpoint is sent them.
std::string renewal_body(const bj::object& login, std::string_view refresh) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("grant_type");
    w.string("refresh_token");
    w.key("refresh_token");
    w.string(refresh);
    w.key("client_id");
    auto client = json::lenient::string_at(login, "clientId");
    w.string(client && !client->empty() ? *client : kClientId);
    std::string scope;
    if (const auto* scopes = login.if_contains("scopes"); scopes && scopes->is_array())
        for (const auto& s : scopes->get_array())
            if (s.is_string()) {
                if (!scope.empty()) scope += ' ';
                scope += s.get_string();
            }
    if (!scope.empty()) {
        w.key("scope");
        w.string(scope);
    }
    w.end_object();
    return out;
}

// The renewed tokens put into the latest document's login object.
bj::value renewed(const bj::value& latest, const bj::object& answer, std::string_view token, std::int64_t expires_at,
                  std::int64_t now) {
    bj::value doc = latest;
    bj::object& login = doc.get_object()[kLogin].as_object();
    login["accessToken"] = token;
    login["expiresAt"] = expires_at;
    if (auto refresh = json::lenient::string_at(answer, "refresh_token"); refresh && !refresh->empty())
        login["refreshToken"] = *refresh;
    if (auto scope = json::lenient::string_at(answer, "scope")) {
        bj::array scopes;
        const std::string words = text::squash_space(*scope);
        for (std::string_view rest = words; !rest.empty();) {
            auto end = rest.find(' ');
            scopes.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        login["scopes"] = std::move(scopes);
    }
    if (auto refresh_life = lifetime(answer, "refresh_token_expires_in"))
        login["refreshTokenExpiresAt"] = now + *refresh_life * 1000;
    return doc;
}

// Saves the renewed login, trying again briefly: another writer may hold the file a moment.
awaitable<Status> save_with_retries(Renewals& renewals, const fs::path& dir, const profiles::Env& env,
                                    const Credentials& credentials) {
    for (int attempt = 1;; ++attempt) {
        auto saved = co_await save_credentials(renewals, dir, env, credentials);
        if (saved || attempt == kSaveAttempts) co_return saved;
        co_await renewals.options().time.sleep(renewals.options().save_retry);
    }
}

// Steps under the locks: the login read again, renewed, and written back.
awaitable<Result<Access>> renew(Renewals& renewals, const fs::path& dir, bool keychain,
                                const std::optional<std::string>& refused, const std::string& endpoint,
                                const profiles::Env& env) {
    auto current = co_await read_credentials(renewals, dir, keychain, env);
    if (!current) co_return fail(std::move(current.error()));
    if (current->usable(refused, renewals.now_ms())) co_return current->access();

    const bj::object* login = login_of(*current->json);
    auto refresh = login ? json::lenient::string_at(*login, "refreshToken") : std::nullopt;
    if (!refresh || refresh->empty()) co_return fail("Claude 登录已过期，且没有续期凭据，请重新登录");
    const std::string refresh_token(*refresh);

    http_client::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = renewal_body(*login, refresh_token);
    request.timeout = renewals.options().request;
    // Named: see base/gcc12_await.hpp.
    auto sending = http_client::send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return fail_because("Claude 登录续期请求失败，请稍后重试", std::move(response.error()));

    if (!response->ok()) {
        // Another party may have renewed it while this request was refused.
        auto latest = co_await read_credentials(renewals, dir, keychain, env);
        if (!latest) co_return fail(std::move(latest.error()));
        if (latest->usable(refused, renewals.now_ms())) co_return latest->access();
        const std::string status = std::to_string(response->status);
        if (response->status == 400 || response->status == 401)
            co_return fail("Claude 登录续期被拒绝（" + status + "），请重新登录");
        co_return fail("Claude 登录暂时无法续期（" + status + "），请稍后重试");
    }

    auto answer = json::parse(response->body);
    if (!answer) co_return fail_because("Claude 登录续期返回了无效响应", std::move(answer.error()));
    const bj::object* fields = answer->if_object();
    static const bj::object kNone;
    if (!fields) fields = &kNone;
    auto token = json::lenient::string_at(*fields, "access_token");
    if (!token || token->empty()) co_return fail("Claude 续期响应缺少 access_token");
    auto life = lifetime(*fields, "expires_in");
    if (!life) co_return fail("Claude 续期响应缺少有效期");

    auto latest = co_await read_credentials(renewals, dir, keychain, env);
    if (!latest) co_return fail(std::move(latest.error()));
    const bj::object* latest_login = login_of(*latest->json);
    auto latest_refresh = latest_login ? json::lenient::string_at(*latest_login, "refreshToken") : std::nullopt;
    if (latest->keychain == current->keychain && latest_refresh == std::string_view(refresh_token)) {
        const std::int64_t now = renewals.now_ms();
        Credentials updated{std::make_shared<const bj::value>(renewed(*latest->json, *fields, *token, now + *life * 1000, now)),
                            latest->keychain};
        auto saved = co_await save_with_retries(renewals, dir, env, updated);
        if (!saved) co_return fail(std::move(saved.error()));
        co_return updated.access();
    }
    // Replaced by another party meanwhile: the renewed tokens are dropped, nothing is written.
    if (latest->usable(std::nullopt, renewals.now_ms())) co_return latest->access();
    co_return fail("Claude 登录在续期期间已更换，请重试");
}

}  // namespace

awaitable<Result<Access>> access_token(Renewals& renewals, std::optional<fs::path> dir,
                                       std::optional<std::string> refused, std::string endpoint, profiles::Env env) {
    const bool keychain = !dir;
    const fs::path claude_dir = dir ? *dir : fs::path(machine_logins::home_of(env)) / ".claude";
    auto stored = co_await read_credentials(renewals, claude_dir, keychain, env);
    if (!stored) co_return fail(std::move(stored.error()));
    if (stored->usable(refused, renewals.now_ms())) co_return stored->access();

    if (auto made = files::create_dirs(claude_dir, 0777); !made) co_return fail(std::move(made.error()));
    auto turn = co_await wait_turn(renewals, claude_dir);
    if (!turn) co_return fail(std::move(turn.error()));
    auto inner = co_await RefreshLock::take(claude_dir / ".oauth_refresh.lock", renewals.options());
    if (!inner) co_return fail(std::move(inner.error()));
    std::error_code ec;
    fs::path canonical = fs::canonical(claude_dir, ec);
    if (ec) co_return fail(Error::from(ec, "resolving " + claude_dir.string()));
    auto beside = co_await RefreshLock::take(canonical.string() + ".lock", renewals.options());
    if (!beside) co_return fail(std::move(beside.error()));
    co_return co_await renew(renewals, claude_dir, keychain, refused, endpoint, env);
}

}  // namespace orvane::claude_oauth
