// The routes of the read-only views: each view is built off the loop and sent as it was written.
#include "admin/views/routes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "store.hpp"

namespace orvane::admin::views {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<Result<Answer>> answer(const AdminWiring& wiring, Build build, SessionKeys sessions) {
    // Named: see base/gcc12_await.hpp.
    auto op = answer_written(wiring, written(std::move(build)), std::move(sessions));
    co_return co_await std::move(op);
}

asio::awaitable<Result<Answer>> answer_written(const AdminWiring& wiring, WriteBuild build, SessionKeys sessions) {
    // Named: see base/gcc12_await.hpp.
    auto op = off_loop(wiring, std::move(build), std::move(sessions));
    auto text = co_await std::move(op);
    if (!text) co_return fail(std::move(text.error()));
    co_return json_response(200, std::move(*text));
}

namespace {

template <class T>
Result<bj::value> as_value(Result<T> r) {
    if (!r) return fail(std::move(r.error()));
    return bj::value(std::move(*r));
}

}  // namespace

std::optional<std::int64_t> thread_id_of(std::string_view segment) {
    if (segment.starts_with('+')) segment.remove_prefix(1);
    if (segment.empty() || segment.starts_with('+')) return std::nullopt;
    std::int64_t id = 0;
    const auto* end = segment.data() + segment.size();
    auto [at, ec] = std::from_chars(segment.data(), end, id, 10);
    if (ec != std::errc() || at != end) return std::nullopt;
    return id;
}

Result<store::ThreadRow> known_thread(store::Store& store, std::string_view segment) {
    auto unknown = [&] { return fail(http_error(404, "unknown thread " + std::string(segment))); };
    auto id = thread_id_of(segment);
    if (!id) return unknown();
    auto row = store.get_thread(*id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return unknown();
    return std::move(**row);
}

asio::awaitable<Result<Answer>> get_threads(routes::Call call) {
    Build build = [wiring = &call.wiring, viewer = call.viewer,
                   session = call.asked.param("session")](const Sources& s) {
        return as_value(threads(*wiring, s, viewer, session));
    };
    co_return co_await answer(call.wiring, std::move(build));
}

asio::awaitable<Result<Answer>> get_thread(routes::Call call) {
    const auto id = thread_id_of(call.segments.at(1)).value_or(0);
    Build build = [wiring = &call.wiring, viewer = call.viewer, id](const Sources& s) {
        return as_value(thread(*wiring, s, id, viewer));
    };
    co_return co_await answer(call.wiring, std::move(build));
}

asio::awaitable<Result<Answer>> get_entries(routes::Call call) {
    const auto id = thread_id_of(call.segments.at(1)).value_or(0);
    // The paging is checked on the loop: a bad number costs no trip to the pool.
    if (auto paging = paging_of(call.asked); !paging) co_return fail(std::move(paging.error()));
    Build build = [wiring = &call.wiring, asked = call.asked, id](const Sources& s) {
        return as_value(entries(*wiring, s, id, asked));
    };
    co_return co_await answer(call.wiring, std::move(build));
}

asio::awaitable<Result<Answer>> get_sessions(routes::Call call) {
    WriteBuild build = [wiring = &call.wiring, connect = call.asked.param("connect"),
                        archived = flag_param(call.asked, "archived")](const Sources& s) {
        return sessions(*wiring, s, connect, archived);
    };
    co_return co_await answer_written(call.wiring, std::move(build), every_session(call.wiring));
}

asio::awaitable<Result<Answer>> get_session(routes::Call call) {
    Build build = [wiring = &call.wiring, viewer = call.viewer, key = call.segments.at(1)](const Sources& s) {
        return as_value(session(*wiring, s, key, viewer));
    };
    co_return co_await answer(call.wiring, std::move(build));
}

asio::awaitable<Result<Answer>> get_chats(routes::Call call) {
    Build build = [wiring = &call.wiring, viewer = call.viewer,
                   archived = flag_param(call.asked, "archived")](const Sources& s) {
        return as_value(chats(*wiring, s, viewer, archived));
    };
    co_return co_await answer(call.wiring, std::move(build), every_session(call.wiring));
}

asio::awaitable<Result<Answer>> get_open_jobs(routes::Call call) {
    Build build = [wiring = &call.wiring, viewer = call.viewer](const Sources& s) {
        return as_value(open_jobs(*wiring, s, viewer));
    };
    co_return co_await answer(call.wiring, std::move(build), sessions_for_open_jobs(call.wiring));
}

asio::awaitable<Result<Answer>> get_usage(routes::Call call) {
    // A value that is not a number counts as absent.
    const auto from = number_param(call.asked, "from").value_or(0);
    const auto to = number_param(call.asked, "to").value_or(std::numeric_limits<std::int64_t>::max());
    const auto tz = std::clamp<std::int64_t>(number_param(call.asked, "tz").value_or(0), -1440, 1440);
    // The grouping is most of the report's cost: a second run (once the loop answered the Slack
    // names the first asked for) takes it from the first, and the last run frees it on the pool.
    auto groups = std::make_shared<std::optional<std::vector<store::UsageGroup>>>();
    WriteBuild build = [wiring = &call.wiring, from, to, tz, groups](const Sources& s) {
        auto text = usage_report(*wiring, s, from, to, tz, *groups);
        if (!runs_again(s)) groups->reset();
        return text;
    };
    co_return co_await answer_written(call.wiring, std::move(build));
}

}  // namespace orvane::admin::views
