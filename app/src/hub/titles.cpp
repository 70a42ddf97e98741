#include "hub/titles.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "hub/hub.hpp"
#include "store.hpp"

namespace orvane::hub {

namespace asio = boost::asio;

namespace {

// Removes one "." or "。" from the end; false when the text ends in neither.
bool drop_full_stop(std::string& s) {
    static constexpr std::string_view ideographic = "\u3002";
    if (s.ends_with('.')) {
        s.pop_back();
        return true;
    }
    if (s.ends_with(ideographic)) {
        s.resize(s.size() - ideographic.size());
        return true;
    }
    return false;
}

void title_failed(std::int64_t thread, const Error& e) {
    log::warn(fmt::format("titling chat {}: {}", thread, e.full()));
}

// Sleeps between checks until the chat was left, then applies the held title. Holds the hub only
// during a check.
asio::awaitable<void> title_when_left(std::weak_ptr<Hub> weak, std::int64_t thread,
                                      std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period) {
    for (;;) {
        timer->expires_after(period);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto hub = weak.lock();
        if (!hub) co_return;
        if (hub->title_check(thread, store::now_ms())) co_return;
    }
}

}  // namespace

std::string clean_title(std::string_view text) {
    auto s = text::squash_space(text);
    while (drop_full_stop(s)) {
    }
    auto cut = utf8::first_chars(text::trim(s), kTitleChars);
    return std::string(text::trim(cut));
}

Result<bool> Hub::jobs_running(std::int64_t thread) {
    auto members = TRY(store_->thread_sessions(thread));
    for (const auto& m : members) {
        auto jobs = TRY(store_->list_jobs(m.session));
        for (const auto& j : jobs)
            if (j.state == "running") return true;
    }
    return false;
}

Result<Retitle> Hub::may_retitle(std::int64_t thread, std::string_view title) {
    using enum Retitle::Kind;
    auto row = TRY(store_->get_thread(thread));
    if (!row) return Retitle{refuse, "the chat is gone"};
    if (row->title && !text::trim(*row->title).empty()) return Retitle{refuse, "people named this chat"};
    auto current = TRY(store_->auto_title(thread));
    if (!current.title) return Retitle{change, {}};
    if (*current.title == title) return Retitle{nothing, {}};
    if (current.changes >= kTitleChanges) return Retitle{refuse, "it has been changed as often as it may"};
    if (TRY(store_->people_said_after(thread, current.n.value_or(0))) > kTitleMessages) return Retitle{change, {}};
    if (TRY(jobs_running(thread))) return Retitle{change, {}};
    return Retitle{refuse,
                   "people have said too little since it was given; change it only when it no longer says what the "
                   "chat is about"};
}

Result<std::string> Hub::name_chat(std::int64_t thread, std::string_view proposed) {
    auto title = clean_title(proposed);
    if (title.empty()) return std::string();
    auto rule = TRY(may_retitle(thread, title));
    if (rule.kind == Retitle::Kind::refuse) return " Title not changed: " + rule.reason + ".";
    if (rule.kind == Retitle::Kind::nothing) return std::string();
    auto read_at = TRY(store_->last_read_at(thread));
    const bool reading = read_at && store::now_ms() - *read_at <= kReadingMs;
    const bool had = TRY(store_->auto_title(thread)).title.has_value();
    if (reading && had) {
        auto note = fmt::format(" The chat will be titled \"{}\" once nobody has it open.", title);
        title_later(thread, std::move(title));
        return note;
    }
    TRY(store_->set_auto_title(thread, title, had ? 1 : 0));
    return fmt::format(" Titled the chat \"{}\".", title);
}

void Hub::title_later(std::int64_t thread, std::string title) {
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    {
        auto [at, added] = titles_.try_emplace(thread);
        at->second.title = std::move(title);
        if (!added) return;
        at->second.abort = [ex = ex_, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
    }
    tasks_.spawn(title_when_left(weak_from_this(), thread, std::move(timer), title_period_));
}

std::optional<std::string> Hub::held_title(std::int64_t thread) {
    auto found = titles_.find(thread);
    if (found == titles_.end()) return std::nullopt;
    return found->second.title;
}

bool Hub::title_check(std::int64_t thread, std::int64_t now) {
    if (auto read_at = store_->last_read_at(thread); !read_at) title_failed(thread, read_at.error());
    else if (*read_at && now - **read_at <= kReadingMs) return false;
    std::string title;
    {
        auto found = titles_.find(thread);
        if (found == titles_.end()) return true;
        title = std::move(found->second.title);
        titles_.erase(found);
    }
    auto rule = may_retitle(thread, title);
    if (!rule) {
        title_failed(thread, rule.error());
        return true;
    }
    if (rule->kind != Retitle::Kind::change) return true;
    auto current = store_->auto_title(thread);
    if (!current) {
        title_failed(thread, current.error());
        return true;
    }
    if (auto set = store_->set_auto_title(thread, title, current->title ? 1 : 0); !set) title_failed(thread, set.error());
    return true;
}

void Hub::abort_titles() {
    std::vector<std::function<void()>> aborts;
    {
        for (auto& [thread, held] : titles_)
            if (held.abort) aborts.push_back(std::exchange(held.abort, nullptr));
    }
    for (auto& abort : aborts) abort();
}

}  // namespace orvane::hub
