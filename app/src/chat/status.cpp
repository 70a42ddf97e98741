#include "chat/status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <string>

#include "base/log.hpp"
#include "unicode.hpp"

namespace orvane::chat::status {

namespace {

constexpr std::string_view kFiles = "正在查看文件…";
constexpr std::string_view kEdits = "正在修改文件…";
constexpr std::string_view kCommand = "正在运行命令…";
constexpr std::string_view kSearch = "正在搜索网页…";
constexpr std::string_view kFetch = "正在读网页…";
constexpr std::string_view kHandOver = "正在交给子任务…";
constexpr std::string_view kSlack = "正在看 Slack…";
constexpr std::string_view kPlan = "正在安排步骤…";

struct Prefix {
    std::string_view prefix;
    std::string_view text;
};

// Every test is "starts with" and no two prefixes overlap, so the order does not matter.
constexpr auto kPrefixes = std::to_array<Prefix>({
    {"read", kFiles}, {"grep", kFiles}, {"glob", kFiles}, {"ls", kFiles}, {"list", kFiles},
    {"view", kFiles}, {"search_files", kFiles}, {"stat", kFiles},
    {"edit", kEdits}, {"multiedit", kEdits}, {"write", kEdits}, {"apply_patch", kEdits},
    {"notebookedit", kEdits}, {"delete", kEdits}, {"copy", kEdits},
    {"run", kCommand}, {"bash", kCommand}, {"shell", kCommand}, {"exec", kCommand},
    {"local_shell", kCommand}, {"unified_exec", kCommand},
    {"websearch", kSearch}, {"web_search", kSearch}, {"search_query", kSearch}, {"image_query", kSearch},
    {"webfetch", kFetch}, {"fetch", kFetch}, {"browse", kFetch},
    {"task", kHandOver}, {"agent", kHandOver}, {"spawn", kHandOver},
    {"chat_", kSlack}, {"slack", kSlack},
    {"todowrite", kPlan}, {"update_plan", kPlan}, {"plan", kPlan},
});

constexpr std::string_view kOther = "正在处理…";

// Least time between the start of one send and a later non-empty send.
constexpr std::chrono::milliseconds kGap{2000};
constexpr std::string_view kReaction = "eyes";
// Above this many records, a thread's record goes when its status is cleared.
constexpr std::size_t kTableKeeps = 200;

}  // namespace

std::string_view tool_status(std::string_view tool) {
    const std::string lower = unicode::lower(tool);
    std::string_view name = lower;
    if (name.starts_with("mcp__")) {
        std::string_view rest = name.substr(5);
        if (auto cut = rest.find("__"); cut != std::string_view::npos) name = rest.substr(cut + 2);
    }
    for (const auto& [prefix, text] : kPrefixes)
        if (name.starts_with(prefix)) return text;
    return kOther;
}

bool no_status(std::string_view error) {
    for (std::string_view code : {"missing_scope", "unknown_method", "not_allowed_token_type", "feature_not_enabled",
                                  "method_not_supported_for_channel_type", "not_in_channel"})
        if (error.find(code) != std::string_view::npos) return true;
    return false;
}

namespace asio = boost::asio;

ThreadStatus::ThreadStatus(asio::any_io_executor executor, Caller caller, std::string channel, std::string thread_ts,
                           SteadyTime time)
    : executor_(std::move(executor)),
      caller_(std::move(caller)),
      channel_(std::move(channel)),
      thread_ts_(std::move(thread_ts)),
      time_(std::move(time)),
      send_lock_(executor_) {}

std::shared_ptr<ThreadStatus> ThreadStatus::create(asio::any_io_executor executor, Caller caller, std::string channel,
                                                   std::string thread_ts, SteadyTime time) {
    return std::shared_ptr<ThreadStatus>(new ThreadStatus(std::move(executor), std::move(caller), std::move(channel),
                                                          std::move(thread_ts), std::move(time)));
}

web_api::Fields ThreadStatus::reaction(std::string_view ts) const {
    return {{"channel", channel_}, {"timestamp", std::string(ts)}, {"name", std::string(kReaction)}};
}

void ThreadStatus::say(const std::shared_ptr<ThreadStatus>& self, std::string text, std::optional<std::string> mark) {
    std::chrono::milliseconds delay{0};
    {
        if (mark) self->mark_ = std::move(mark);
        self->wanted_ = std::move(text);
        if (self->scheduled_) return;
        self->scheduled_ = true;
        if (!self->wanted_.empty() && self->last_send_) {
            auto since = self->time_.now() - *self->last_send_;
            delay = std::max(std::chrono::milliseconds{0},
                             kGap - std::chrono::duration_cast<std::chrono::milliseconds>(since));
        }
    }
    // Ends by itself after its one delayed send.
    asio::co_spawn(self->executor_, send(delay, self), asio::detached);
}

asio::awaitable<void> ThreadStatus::send(std::chrono::milliseconds delay, std::shared_ptr<ThreadStatus> self) {
    if (delay.count() > 0) {
        // Named: see base/gcc12_await.hpp.
        auto wait = self->time_.sleep(delay);
        co_await std::move(wait);
    }
    {
        self->scheduled_ = false;
        // While a send is under way, what Slack will show is not known yet: only with none is a
        // text that is shown already left alone here.
        if (self->wanted_ == self->shown_ && self->under_way_ == 0) co_return;
        self->last_send_ = self->time_.now();
        ++self->under_way_;
    }
    struct Done {
        ThreadStatus& status;
        ~Done() {
            --status.under_way_;
        }
    } done{*self};
    auto guard = co_await self->send_lock_.lock();
    std::string text;
    bool reactions_only;
    {
        // A send that was under way when this one was asked for may have shown the text already.
        if (self->wanted_ == self->shown_) co_return;
        text = self->wanted_;
        reactions_only = self->reactions_only_;
    }
    if (!reactions_only) {
        web_api::Fields fields{{"channel_id", self->channel_}, {"thread_ts", self->thread_ts_}, {"status", text}};
        if (!text.empty()) fields.emplace_back("loading_messages", text);
        // Named: see base/gcc12_await.hpp.
        auto call = self->caller_("assistant.threads.setStatus", std::move(fields));
        auto sent = co_await std::move(call);
        if (sent) {
            self->shown_ = text;
            co_return;
        }
        const std::string error = sent.error().full();
        if (!no_status(error)) {
            log::warn("could not say the agent's status in Slack",
                      {{"channel", self->channel_}, {"thread", self->thread_ts_}, {"error", error}});
            co_return;
        }
        self->reactions_only_ = true;
    }
    co_await self->show_by_reaction(text);
}

asio::awaitable<void> ThreadStatus::show_by_reaction(const std::string& text) {
    std::optional<std::string> mark, marked;
    {
        shown_ = text;
        mark = mark_;
        marked = marked_;
        if (text.empty()) marked_.reset();
    }
    std::string method;
    std::optional<std::string> target;
    if (text.empty() && marked) {
        method = "reactions.remove";
        target = marked;
    } else if (!text.empty() && mark && mark != marked) {
        method = "reactions.add";
        target = mark;
    }
    if (!target) co_return;
    auto call = caller_(method, reaction(*target));
    auto done = co_await std::move(call);
    if (done) {
        if (method == "reactions.add") {
            marked_ = target;
        }
        co_return;
    }
    const std::string error = done.error().full();
    if (error.find("already_reacted") == std::string::npos && error.find("no_reaction") == std::string::npos)
        log::warn("could not mark the agent's work in Slack", {{"channel", channel_}, {"error", error}});
}

StatusTable::StatusTable(asio::any_io_executor executor, ThreadStatus::Caller caller, SteadyTime time)
    : executor_(std::move(executor)), caller_(std::move(caller)), time_(std::move(time)) {}

void StatusTable::working(const std::string& channel, const std::string& thread_ts, std::optional<std::string> mark,
                          std::string text) {
    std::shared_ptr<ThreadStatus> thread;
    {
        std::string key = channel + "/" + thread_ts;
        auto it = threads_.find(key);
        if (it == threads_.end())
            it = threads_.emplace(std::move(key), ThreadStatus::create(executor_, caller_, channel, thread_ts, time_))
                     .first;
        thread = it->second;
        if (text.empty() && threads_.size() > kTableKeeps) threads_.erase(it);
    }
    ThreadStatus::say(thread, std::move(text), std::move(mark));
}

std::size_t StatusTable::size() const {
    return threads_.size();
}

}  // namespace orvane::chat::status
