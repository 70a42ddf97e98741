#include "fake_slack.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>

namespace orvane::fakes {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    if (body.empty()) return out;
    auto params = boost::urls::parse_query(body);
    if (!params) return out;
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (auto p : *params) out.emplace_back(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
    return out;
}

std::string bearer(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    return authorization.starts_with(prefix) ? std::string(authorization.substr(prefix.size())) : std::string();
}

}  // namespace

std::string SlackCall::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return {};
}

SlackAnswer SlackAnswer::ok(const json::object& members) {
    json::object body{{"ok", true}};
    for (const auto& [k, v] : members) body[k] = v;
    return {200, json::serialize(body)};
}

SlackAnswer SlackAnswer::error(std::string_view code) {
    return {200, json::serialize(json::object{{"ok", false}, {"error", code}})};
}

SlackAnswer SlackAnswer::rate_limited(std::optional<std::string> retry_after) {
    return {429, R"({"ok":false,"error":"ratelimited"})", std::move(retry_after)};
}

json::object FakeSlack::shared_file(const std::string& id, const std::string& channel, const std::string& ts) {
    json::object shares{{"public", json::object{{channel, json::array{json::object{{"ts", ts}}}}}}};
    return {{"id", id}, {"shares", std::move(shares)}};
}

SlackAnswer SlackAnswer::raw(unsigned status, std::string body) { return {status, std::move(body)}; }

FakeSlack::FakeSlack() : http_([this](const Request& req) { return answer(req); }) {}

FakeSlack::~FakeSlack() = default;

void FakeSlack::queue(std::string method, SlackAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_[std::move(method)].push_back(std::move(answer));
}

void FakeSlack::status_error(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    status_error_ = std::move(code);
}

void FakeSlack::person(std::string id, json::object user) {
    std::lock_guard lock(mutex_);
    people_[std::move(id)] = std::move(user);
}

void FakeSlack::channel(std::string id, json::object channel) {
    std::lock_guard lock(mutex_);
    channels_[std::move(id)] = std::move(channel);
}

std::vector<SlackCall> FakeSlack::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SlackCall> FakeSlack::calls(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<SlackCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const SlackCall& c) { return c.method == method; });
    return out;
}

std::size_t FakeSlack::count(std::string_view method) const {
    if (method.empty()) return calls_.size();
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const SlackCall& c) { return c.method == method; }));
}

bool FakeSlack::wait_calls(std::string_view method, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count(method) >= n; });
}

// Called with the lock held.
SlackAnswer FakeSlack::reply(const SlackCall& call) {
    if (auto q = queued_.find(call.method); q != queued_.end() && !q->second.empty()) {
        SlackAnswer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
    }
    if (call.method == "users.info") {
        auto p = people_.find(call.field("user"));
        return p == people_.end() ? SlackAnswer::error("user_not_found") : SlackAnswer::ok({{"user", p->second}});
    }
    if (call.method == "conversations.info") {
        auto c = channels_.find(call.field("channel"));
        return c == channels_.end() ? SlackAnswer::error("channel_not_found")
                                    : SlackAnswer::ok({{"channel", c->second}});
    }
    if (call.method == "assistant.threads.setStatus" && status_error_) return SlackAnswer::error(*status_error_);
    if (call.method == "apps.connections.open") return SlackAnswer::ok({{"url", socket_.url()}});
    if (call.method == "files.getUploadURLExternal") {
        std::string id = "F" + std::to_string(++files_);
        return SlackAnswer::ok({{"upload_url", base() + "/upload/" + id}, {"file_id", id}});
    }
    return SlackAnswer::ok();
}

Answer FakeSlack::answer(const Request& req) {
    SlackCall call;
    std::string_view target = req.target();
    call.method = std::string(target.substr(target.starts_with('/') ? 1 : 0));
    call.fields = form_fields(req.body());
    call.token = bearer(req[http::field::authorization]);
    call.content_type = std::string(req[http::field::content_type]);
    call.body = req.body();
    call.at = std::chrono::steady_clock::now();
    SlackAnswer a;
    {
        std::lock_guard lock(mutex_);
        a = reply(call);
        calls_.push_back(std::move(call));
        arrived_.notify_all();
    }
    Answer out{FakeHttp::json(a.status, std::move(a.body)), a.delay};
    if (a.retry_after) out.response.set(http::field::retry_after, *a.retry_after);
    return out;
}

}  // namespace orvane::fakes
