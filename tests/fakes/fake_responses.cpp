#include "fake_responses.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>

namespace orvane::fakes {

namespace json = boost::json;

namespace {

std::atomic<unsigned> next_reply{1};

json::object created(const std::string& id) {
    return {{"type", "response.created"}, {"response", {{"id", id}}}};
}

json::object completed(const std::string& id) {
    return {{"type", "response.completed"},
            {"response",
             {{"id", id},
              {"usage",
               {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 2},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 12}}}}}};
}

json::object message_done(const std::string& msg, const std::string& text) {
    return {{"type", "response.output_item.done"},
            {"output_index", 0},
            {"item",
             {{"type", "message"},
              {"id", msg},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", json::array{{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}}}}}}};
}

// The opening of a streamed message: its item and the text pieces.
std::vector<json::object> message_start(const std::string& resp, const std::string& msg,
                                        const std::vector<std::string>& pieces) {
    std::vector<json::object> ev{created(resp),
                                 {{"type", "response.output_item.added"},
                                  {"output_index", 0},
                                  {"item",
                                   {{"type", "message"},
                                    {"id", msg},
                                    {"role", "assistant"},
                                    {"status", "in_progress"},
                                    {"content", json::array{}}}}}};
    for (const auto& p : pieces)
        ev.push_back({{"type", "response.output_text.delta"},
                      {"item_id", msg},
                      {"output_index", 0},
                      {"content_index", 0},
                      {"delta", p}});
    return ev;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

std::vector<Event> sse(const std::vector<json::object>& events, std::chrono::milliseconds pause) {
    std::vector<Event> out;
    for (const auto& e : events) out.push_back({std::string(e.at("type").as_string()), json::serialize(e), pause});
    return out;
}

}  // namespace

ModelReply ModelReply::text(std::vector<std::string> pieces) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n), msg = "msg_" + std::to_string(n);
    ModelReply r;
    r.events = message_start(resp, msg, pieces);
    r.events.push_back(message_done(msg, joined(pieces)));
    r.events.push_back(completed(resp));
    return r;
}

ModelReply ModelReply::paced(std::chrono::milliseconds each) && {
    pause = each;
    return std::move(*this);
}

ModelReply ModelReply::call(std::string name, std::string ns, const json::object& arguments) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n);
    json::object item{{"type", "function_call"},
                      {"id", "fc_" + std::to_string(n)},
                      {"call_id", "call_" + std::to_string(n)},
                      {"name", name},
                      {"arguments", json::serialize(arguments)},
                      {"status", "completed"}};
    if (!ns.empty()) item["namespace"] = ns;
    ModelReply r;
    r.events = {created(resp), {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", std::move(item)}},
                completed(resp)};
    return r;
}

ModelReply ModelReply::hanging(std::vector<std::string> pieces) {
    unsigned n = next_reply++;
    std::string resp = "resp_" + std::to_string(n), msg = "msg_" + std::to_string(n);
    ModelReply r;
    r.events = message_start(resp, msg, pieces);
    r.hold = true;
    r.tail = {message_done(msg, joined(pieces)), completed(resp)};
    return r;
}

FakeResponses::FakeResponses() : http_([this](const Request& req) { return answer(req); }) {}

FakeResponses::~FakeResponses() = default;

ModelReply FakeResponses::next(json::value body) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        arrived_.notify_all();
        if (!script_.empty()) {
            ModelReply r = std::move(script_.front());
            script_.pop_front();
            return r;
        }
        script = answer_with_;
    }
    // Outside the lock: the script may read the fake's other state.
    return script ? script(body) : ModelReply::text({"ok"});
}

Answer FakeResponses::answer(const Request& req) {
    std::string target(req.target());
    if (req.method() != boost::beast::http::verb::post || !target.ends_with("/responses")) {
        {
            std::lock_guard lock(mutex_);
            others_.push_back(std::string(req.method_string()) + " " + target);
        }
        return {FakeHttp::json(404, R"({"error":{"message":"not here","type":"invalid_request_error"}})")};
    }
    boost::system::error_code jec;
    json::value body = json::parse(req.body(), jec);
    ModelReply reply = next(jec ? json::value(req.body()) : std::move(body));
    if (reply.status != 200)
        return {FakeHttp::json(reply.status, R"({"error":{"message":"scripted failure","type":"server_error"}})")};
    EventStream stream{sse(reply.events, reply.pause)};
    if (reply.hold) {
        // The ticket is taken when the hold begins, so that holds go on in the order they began.
        stream.hold = [this, ticket = std::make_shared<std::size_t>(0)] {
            std::lock_guard lock(mutex_);
            if (*ticket == 0) *ticket = ++holds_;
            return releases_ >= *ticket;
        };
    }
    stream.tail = sse(reply.tail, reply.pause);
    return {FakeHttp::events(), {}, std::move(stream)};
}

std::string FakeResponses::base_url() const { return http_.origin() + "/v1"; }

void FakeResponses::push(ModelReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeResponses::answer_with(Script script) {
    std::lock_guard lock(mutex_);
    answer_with_ = std::move(script);
}

void FakeResponses::release() {
    std::lock_guard lock(mutex_);
    ++releases_;
}

std::vector<json::value> FakeResponses::requests() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

bool FakeResponses::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return bodies_.size() >= count; });
}

std::vector<std::string> FakeResponses::other_requests() const {
    std::lock_guard lock(mutex_);
    return others_;
}

std::vector<std::string> user_texts(const json::value& body) {
    std::vector<std::string> out;
    const auto* obj = body.if_object();
    const json::value* input = obj ? obj->if_contains("input") : nullptr;
    if (!input || !input->is_array()) return out;
    for (const auto& item : input->get_array()) {
        const auto* o = item.if_object();
        if (!o) continue;
        const auto* role = o->if_contains("role");
        const auto* content = o->if_contains("content");
        if (!role || !role->is_string() || role->get_string() != "user" || !content || !content->is_array()) continue;
        for (const auto& part : content->get_array()) {
            const auto* p = part.if_object();
            if (!p) continue;
            const auto* type = p->if_contains("type");
            const auto* text = p->if_contains("text");
            if (type && type->is_string() && type->get_string() == "input_text" && text && text->is_string())
                out.emplace_back(text->get_string());
        }
    }
    return out;
}

std::optional<std::string> tool_output(const json::value& body) {
    const auto* obj = body.if_object();
    const json::value* input = obj ? obj->if_contains("input") : nullptr;
    if (!input || !input->is_array() || input->get_array().empty()) return std::nullopt;
    const auto* last = input->get_array().back().if_object();
    if (!last) return std::nullopt;
    const auto* type = last->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "function_call_output") return std::nullopt;
    const auto* output = last->if_contains("output");
    if (!output) return std::string();
    if (output->is_string()) return std::string(output->get_string());
    // Content parts: their texts, joined.
    std::string text;
    if (output->is_array())
        for (const auto& part : output->get_array())
            if (const auto* p = part.if_object())
                if (const auto* t = p->if_contains("text"); t && t->is_string()) text += t->get_string();
    return text;
}

}  // namespace orvane::fakes
