#include "fake_anthropic.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <iterator>

#include "base/utf8.hpp"

namespace orvane::fakes {

namespace json = boost::json;

namespace {

std::atomic<unsigned> next_id{1};

std::string fresh(const char* prefix) { return prefix + std::to_string(next_id++); }

Event event(const char* name, json::object data) {
    // "type" first, as the real stream writes it.
    json::object ordered;
    ordered.emplace("type", name);
    for (auto& [k, v] : data) ordered.emplace(k, v);
    return Event{name, json::serialize(ordered)};
}

Event message_start() {
    return event("message_start",
                 {{"message",
                   {{"id", fresh("msg_")},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", "claude-fake"},
                    {"content", json::array{}},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
}

std::vector<Event> message_end(const char* stop_reason) {
    return {event("message_delta", {{"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", 10}}}}),
            event("message_stop", {})};
}

// The text cut in two at a character boundary near its middle.
std::pair<std::string, std::string> halves(const std::string& s) {
    std::size_t cut = utf8::first_bytes(s, s.size() / 2).size();
    return {s.substr(0, cut), s.substr(cut)};
}

std::string text_of(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    if (!content.is_array()) return out;
    for (auto& part : content.get_array()) {
        if (!part.is_object()) continue;
        if (auto* t = part.get_object().if_contains("text"); t && t->is_string()) {
            if (!out.empty()) out += '\n';
            out += t->get_string();
        }
    }
    return out;
}

Call read_call(const Request& req) {
    Call c;
    c.path = std::string(req.target());
    c.api_key = std::string(req["x-api-key"]);
    c.authorization = std::string(req[boost::beast::http::field::authorization]);
    c.body = req.body();
    boost::system::error_code ec;
    json::value v = json::parse(c.body, ec);
    if (ec || !v.is_object()) return c;
    auto& o = v.get_object();
    if (auto* m = o.if_contains("model"); m && m->is_string()) c.model = m->get_string();
    if (auto* s = o.if_contains("system")) c.system = text_of(*s);
    auto* messages = o.if_contains("messages");
    if (!messages || !messages->is_array()) return c;
    // The client may put system notes after the last user message; look for that message.
    const json::object* last_user = nullptr;
    for (auto& m : messages->get_array())
        if (m.is_object() && m.get_object().contains("role") && m.get_object().at("role") == "user")
            last_user = &m.get_object();
    if (!last_user) return c;
    auto* content = last_user->if_contains("content");
    if (!content) return c;
    if (content->is_string()) {
        c.last_text = content->get_string();
        return c;
    }
    if (!content->is_array()) return c;
    for (auto& part : content->get_array()) {
        if (!part.is_object()) continue;
        auto& p = part.get_object();
        auto* type = p.if_contains("type");
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            if (auto* t = p.if_contains("text"); t && t->is_string()) c.last_text = t->get_string();
        } else if (*type == "tool_result") {
            auto* inner = p.if_contains("content");
            c.tool_result = inner ? text_of(*inner) : std::string();
        }
    }
    return c;
}

}  // namespace

Reply Reply::text(const std::string& text) {
    Reply r;
    auto [a, b] = halves(text);
    r.events.push_back(message_start());
    r.events.push_back(event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (auto* piece : {&a, &b})
        if (!piece->empty())
            r.events.push_back(event("content_block_delta",
                                     {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", *piece}}}}));
    r.events.push_back(event("content_block_stop", {{"index", 0}}));
    for (auto& e : message_end("end_turn")) r.events.push_back(std::move(e));
    return r;
}

Reply Reply::tool_call(const std::string& name, const std::string& input_json) {
    Reply r;
    auto [a, b] = halves(input_json);
    r.events.push_back(message_start());
    r.events.push_back(event("content_block_start",
                             {{"index", 0},
                              {"content_block",
                               {{"type", "tool_use"}, {"id", fresh("toolu_")}, {"name", name}, {"input", json::object{}}}}}));
    for (auto* piece : {&a, &b})
        if (!piece->empty())
            r.events.push_back(event("content_block_delta",
                                     {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", *piece}}}}));
    r.events.push_back(event("content_block_stop", {{"index", 0}}));
    for (auto& e : message_end("tool_use")) r.events.push_back(std::move(e));
    return r;
}

Reply Reply::error(unsigned status, const std::string& type, const std::string& message) {
    Reply r;
    r.status = status;
    r.error_body = json::serialize(json::object{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
    return r;
}

Reply Reply::paced(std::chrono::milliseconds pause) && {
    for (auto& e : events) e.pause = pause;
    return std::move(*this);
}

Reply Reply::held(std::function<bool()> released) && {
    hold = std::move(released);
    return std::move(*this);
}

FakeAnthropic::FakeAnthropic(Script script)
    : script_(std::move(script)), http_([this](const Request& req) { return answer(req); }) {}

FakeAnthropic::~FakeAnthropic() = default;

Answer FakeAnthropic::answer(const Request& req) {
    std::string_view path = req.target();
    if (req.method() == boost::beast::http::verb::get && (path == "/v1/models" || path.starts_with("/v1/models?"))) {
        std::lock_guard lock(mutex_);
        model_calls_.push_back(read_call(req));
        if (models_status_ != 200)
            return {FakeHttp::json(models_status_, R"({"type":"error","error":{"type":"authentication_error","message":"no"}})")};
        json::array data;
        for (const auto& id : models_) data.push_back(json::object{{"type", "model"}, {"id", id}});
        return {FakeHttp::json(200, json::serialize(json::object{{"data", std::move(data)}, {"has_more", false}}))};
    }
    if (req.method() != boost::beast::http::verb::post || !path.starts_with("/v1/messages"))
        return {FakeHttp::json(404, R"({"type":"error","error":{"type":"not_found_error","message":"no such path"}})")};
    if (path.starts_with("/v1/messages/count_tokens")) return {FakeHttp::json(200, R"({"input_tokens":10})")};
    Call call = read_call(req);
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(call);
    }
    Reply reply = script_(call);
    if (reply.status != 200) return {FakeHttp::json(reply.status, reply.error_body)};
    std::string model;
    {
        std::lock_guard lock(mutex_);
        model = answer_model_;
    }
    for (auto& e : reply.events) {
        if (e.name != "message_start") continue;
        boost::system::error_code ec;
        auto data = json::parse(e.data, ec);
        auto* message = ec || !data.is_object() ? nullptr : data.as_object().if_contains("message");
        if (!message || !message->is_object()) continue;
        message->as_object()["model"] = model;
        e.data = json::serialize(data);
    }
    EventStream stream;
    if (reply.hold && !reply.events.empty()) {
        stream.events.push_back(std::move(reply.events.front()));
        stream.hold = std::move(reply.hold);
        stream.tail.assign(std::make_move_iterator(reply.events.begin() + 1), std::make_move_iterator(reply.events.end()));
    } else {
        stream.events = std::move(reply.events);
    }
    return {FakeHttp::events(), {}, std::move(stream)};
}

void FakeAnthropic::answer_as(std::string model) {
    std::lock_guard lock(mutex_);
    answer_model_ = std::move(model);
}

void FakeAnthropic::set_models(unsigned status, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    models_status_ = status;
    models_ = std::move(ids);
}

std::vector<Call> FakeAnthropic::model_calls() const {
    std::lock_guard lock(mutex_);
    return model_calls_;
}

std::vector<Call> FakeAnthropic::calls() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace orvane::fakes
