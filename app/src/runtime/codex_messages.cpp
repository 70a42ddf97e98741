#include "runtime/codex_messages.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/thread_scratch.hpp"
#include "base/utf8.hpp"
#include "runtime/process.hpp"

namespace orvane::runtime::codex {

namespace bj = boost::json;

namespace {

constexpr std::size_t kLoggedLineBytes = 500;
constexpr std::size_t kFailureChars = 1000;

using json::lenient::member;
using json::lenient::text_of;

void append_request_head(std::string& out, std::string_view method) {
    out += "\"method\":";
    json::append_string(out, method);
    out += ",\"params\":";
}

bool is_tool_item(std::string_view type) {
    return type == "webSearch" || type == "fileChange" || type == "mcpToolCall" || type == "dynamicToolCall" ||
           type == "commandExecution";
}

// The field number of a delta method (text 0, output 2), or -1 for other methods.
int delta_field(std::string_view method) {
    if (method == "item/commandExecution/outputDelta") return 2;
    if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
        method == "item/reasoning/summaryTextDelta" || method == "item/plan/delta")
        return 0;
    return -1;
}

std::string indented(const bj::value* v) { return v ? json::write_pretty(*v) : std::string("{}"); }

// An item id: a text, or a number written out.
std::string started_id(const bj::value* v) {
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_double()) {
        std::string out;
        json::append_double(out, v->get_double());
        return out;
    }
    return {};
}

}  // namespace

// ---- lines

std::string request_line(std::int64_t id, std::string_view method, const bj::value& params) {
    std::string out = "{\"id\":" + std::to_string(id) + ",";
    append_request_head(out, method);
    out += json::write(params);
    out += '}';
    return out;
}

std::string notification_line(std::string_view method, const bj::value& params) {
    std::string out = "{";
    append_request_head(out, method);
    out += json::write(params);
    out += '}';
    return out;
}

std::string refusal_line(const bj::value& id) {
    return "{\"id\":" + json::write(id) +
           R"(,"error":{"code":-32601,"message":"the station does not answer client requests"}})";
}

bj::array text_input(std::string_view text) {
    bj::array input;
    bj::object item;
    item["type"] = "text";
    item["text"] = text;
    input.emplace_back(std::move(item));
    return input;
}

// ---- routing

void ThreadTable::put(const std::string& thread_id, std::shared_ptr<ThreadHandler> handler) {
    handlers[thread_id] = std::move(handler);
}

std::shared_ptr<ThreadHandler> ThreadTable::find(const std::string& thread_id) const {
    auto it = handlers.find(thread_id);
    return it == handlers.end() ? nullptr : it->second;
}

bool ThreadTable::remove(const std::string& thread_id, const ThreadHandler* handler) {
    auto it = handlers.find(thread_id);
    if (it == handlers.end() || it->second.get() != handler) return false;
    handlers.erase(it);
    return true;
}

namespace {

void answer(PendingTable& pending, std::int64_t id, bj::object& reply) {
    auto it = pending.slots.find(id);
    if (it == pending.slots.end()) return;
    ReplySlot slot = std::move(it->second);
    pending.slots.erase(it);
    const bj::value* error = reply.if_contains("error");
    if (error && !error->is_null()) {
        slot.send(fail("codex " + json::write(*error)));
        return;
    }
    const bj::value* result = reply.if_contains("result");
    slot.send(result ? bj::value(*result, bj::storage_ptr()) : bj::value(nullptr));
}

boost::asio::awaitable<void> write_refusal(std::shared_ptr<process::GroupProcess> proc, std::string line) {
    co_await proc->write_line(line);
}

void refuse(std::string_view method, const bj::value& id, ProcessSlot& slot) {
    log::warn("codex asked the client something; refusing", {{"method", method}});
    auto proc = slot.process.lock();
    if (!proc || !slot.tasks) return;
    // A task of its own, so that the reader never waits for the child's input.
    slot.tasks->spawn(write_refusal(std::move(proc), refusal_line(id)));
}

}  // namespace

void route_line(std::string_view line, PendingTable& pending, ThreadTable& threads, ProcessSlot& slot) {
    // A line lives only while it is routed (a reply's result is copied out), so its values come
    // from a buffer that is reused, not from the heap, one allocation each.
    struct Buffer {
        alignas(std::max_align_t) unsigned char bytes[16384];
    };
    auto& buffer = thread_scratch<Buffer>().bytes;
    bj::monotonic_resource arena(buffer, sizeof buffer);
    bj::parse_options options;
    options.max_depth = json::Reader::kMaxDepth;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec, &arena, options);
    if (ec) {
        log::debug("codex non-json line", {{"line", utf8::first_bytes(line, kLoggedLineBytes)}});
        return;
    }
    auto* obj = v.if_object();
    if (!obj) return;
    const bj::value* m = obj->if_contains("method");
    const bj::value* id = obj->if_contains("id");
    if (!m || !m->is_string()) {
        if (id && id->is_int64()) answer(pending, id->get_int64(), *obj);
        return;
    }
    std::string_view method = m->get_string();
    if (id) {
        refuse(method, *id, slot);
        return;
    }
    bj::value* params = obj->if_contains("params");
    const bj::value* thread = member(params, "threadId");
    if (!thread || !thread->is_string()) return;
    auto handler = threads.find(std::string(thread->get_string()));
    if (!handler) return;
    (*handler)(Notification{std::string(method), params ? std::move(*params) : bj::value(nullptr, v.storage())});
}

// ---- live progress

std::vector<LiveEvent> LiveFromCodex::feed(std::string_view method, const bj::value& params) {
    std::vector<LiveEvent> out;
    feed_into(method, params, out);
    return out;
}

void LiveFromCodex::set_phase(Phase p, std::vector<LiveEvent>& out) {
    if (phase_ == p) return;
    phase_ = p;
    switch (p) {
        case Phase::requesting: out.push_back({LiveEvent::Phase{LivePhase::requesting}}); break;
        case Phase::responding: out.push_back({LiveEvent::Phase{LivePhase::responding}}); break;
        case Phase::working: out.push_back({LiveEvent::Phase{LivePhase::working}}); break;
        case Phase::none: break;
    }
}

void LiveFromCodex::feed_into(std::string_view method, const bj::value& params, std::vector<LiveEvent>& out) {
    const bj::value* item = member(params, "item");
    std::string_view type = text_of(member(item, "type"));

    if (method == "turn/started") {
        set_phase(Phase::requesting, out);
    } else if (method == "turn/completed") {
        // The turn's steps end with it, whether or not their items were completed.
        phase_ = Phase::none;
        started_.clear();
    } else if (method == "item/agentMessage/delta" || method.starts_with("item/reasoning/")) {
        set_phase(Phase::responding, out);
    } else if (method == "item/started") {
        if (is_tool_item(type)) set_phase(Phase::working, out);
    } else if (method == "item/completed") {
        if (is_tool_item(type)) set_phase(Phase::requesting, out);
    }

    if (int field = delta_field(method); field >= 0) {
        std::string_view text = text_of(member(params, "delta"));
        if (text.empty()) return;
        std::string id = started_id(member(params, "itemId"));
        if (started_.contains(id)) out.push_back(live_delta(id, field, std::string(text)));
        return;
    }

    if (method == "item/started") {
        std::string id = started_id(member(item, "id"));
        LiveEvent::Start start;
        std::string tool, input;
        if (type == "reasoning") {
            start.step = LiveStepKind::thinking;
        } else if (type == "agentMessage") {
            start.step = LiveStepKind::text;
        } else if (type == "webSearch") {
            tool = "web_search";
            input = text_of(member(item, "query"));
        } else if (type == "fileChange") {
            tool = "apply_patch";
            if (const auto* changes = member(item, "changes"); changes && changes->is_array()) {
                bool first = true;
                for (const auto& c : changes->get_array()) {
                    if (!first) input += '\n';
                    first = false;
                    input += text_of(member(c, "path"));
                }
            }
        } else if (type == "mcpToolCall") {
            tool = std::string(text_of(member(item, "server"))) + "." + std::string(text_of(member(item, "tool")));
            input = indented(member(item, "arguments"));
        } else if (type == "dynamicToolCall") {
            tool = text_of(member(item, "tool"));
            input = indented(member(item, "arguments"));
        } else if (type == "commandExecution") {
            tool = "shell";
            input = text_of(member(item, "command"));
        } else {
            return;
        }
        if (id.empty()) return;
        if (started_.size() >= kLiveOpenItems && !started_.contains(id)) return;
        if (type != "reasoning" && type != "agentMessage") {
            start.step = LiveStepKind::tool;
            start.tool = std::move(tool);
            start.input = std::move(input);
        }
        started_.insert(id);
        start.id = std::move(id);
        out.push_back({std::move(start)});
        return;
    }

    if (method == "item/completed") {
        std::string id = started_id(member(item, "id"));
        if (started_.erase(id) > 0) out.push_back({LiveEvent::End{std::move(id)}});
    }
}

// ---- the thread handler

ThreadHandler::ThreadHandler(std::shared_ptr<ThreadState> state, EventSender events, std::string thread_id)
    : thread_id_(std::move(thread_id)), events_(std::move(events)), state_(std::move(state)) {}

std::shared_ptr<ThreadHandler> thread_handler(std::shared_ptr<ThreadState> state, EventSender events,
                                              std::string thread_id) {
    return std::make_shared<ThreadHandler>(std::move(state), std::move(events), std::move(thread_id));
}

void ThreadHandler::operator()(const HostEvent& event) {
    if (const auto* n = std::get_if<Notification>(&event))
        notify(*n);
    else
        exited(std::get<HostExited>(event));
}

void ThreadHandler::notify(const Notification& n) {
    scratch_.clear();
    live_.feed_into(n.method, n.params, scratch_);
    for (auto& e : scratch_) events_.send({RuntimeEvent::Live{std::move(e)}});
    if (n.method == "error") {
        const bj::value* retry = member(n.params, "willRetry");
        if (!(retry && retry->is_bool() && retry->get_bool())) {
            const bj::value* error = member(n.params, "error");
            log::warn("codex turn error",
                      {{"thread", thread_id_}, {"error", error ? json::write(*error) : std::string("null")}});
        }
        return;
    }
    if (n.method == "turn/started") {
        const bj::value* id = member(member(n.params, "turn"), "id");
        if (id && id->is_string()) state_->turn_id = std::string(id->get_string());
        if (!std::exchange(state_->busy, true)) events_.send({RuntimeEvent::TurnStarted{}});
        return;
    }
    if (n.method == "turn/completed") {
        const bj::value* turn = member(n.params, "turn");
        std::string_view status = text_of(member(turn, "status"));
        TurnOutcome outcome = TurnOutcome::completed();
        if (status == "failed") {
            const bj::value* error = member(turn, "error");
            const bj::value* message = member(error, "message");
            std::string text = message && message->is_string() ? std::string(utf8::first_chars(message->get_string(), kFailureChars))
                                                               : std::string("turn failed");
            outcome = TurnOutcome::failed(std::move(text), classify_codex_error(member(error, "codexErrorInfo")));
        } else if (status == "interrupted") {
            outcome = TurnOutcome::aborted();
        }
        finish_turn(*state_, events_, std::move(outcome));
    }
}

void ThreadHandler::exited(const HostExited& e) {
    state_->closed = true;
    if (state_->busy) finish_turn(*state_, events_, TurnOutcome::failed(e.message, FailureClass::exited));
    events_.send({RuntimeEvent::Exited{e.message}});
}

void finish_turn(ThreadState& state, const EventSender& events, TurnOutcome outcome) {
    state.busy = false;
    state.turn_id.reset();
    events.send({RuntimeEvent::TurnEnded{std::move(outcome)}});
}

FailureClass classify_codex_error(const bj::value* info) {
    std::string_view name;
    if (info && info->is_string()) {
        name = info->get_string();
    } else if (const auto* o = info ? info->if_object() : nullptr; o && !o->empty()) {
        name = o->begin()->key();
    } else {
        return FailureClass::model;
    }
    if (name == "unauthorized") return FailureClass::auth;
    if (name == "serverOverloaded" || name == "rateLimitExceeded" || name == "usageLimitExceeded")
        return FailureClass::rate_limit;
    return FailureClass::model;
}

// ---- the model list

Status ModelCatalog::extend(const bj::value& page) {
    const bj::value* data = member(page, "data");
    if (!data || !data->is_array()) return fail("model/list omitted data");
    for (const auto& el : data->get_array()) {
        const auto* o = el.if_object();
        if (!o) continue;
        if (const auto* hidden = o->if_contains("hidden"); hidden && hidden->is_bool() && hidden->get_bool()) continue;
        const bj::value* id = o->if_contains("id");
        std::string_view name = text_of(id ? id : o->if_contains("model"));
        if (name.empty()) continue;
        names.emplace_back(name);
        const bj::value* levels = o->if_contains("supportedReasoningEfforts");
        if (!levels || !levels->is_array()) continue;
        std::vector<std::string> list;
        for (const auto& l : levels->get_array()) {
            std::string_view effort = text_of(member(l, "reasoningEffort"));
            if (!effort.empty() && std::find(list.begin(), list.end(), effort) == list.end()) list.emplace_back(effort);
        }
        efforts.insert_or_assign(std::string(name), std::move(list));
    }
    return {};
}

}  // namespace orvane::runtime::codex
