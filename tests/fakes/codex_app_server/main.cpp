// A scripted stand-in for `codex app-server` (tests only): reads one JSON request a line on
// standard input and answers on standard output the way the real app-server does, with the
// notifications of a short turn. Environment settings steer it:
//   FAKE_CODEX_LOG        append every line received to this file
//   FAKE_CODEX_HANG       methods (comma-separated) never answered
//   FAKE_CODEX_FAIL       methods answered with an error
//   FAKE_CODEX_EXIT_ON    a method on which the process exits (status 3) without answering
//   FAKE_CODEX_MODEL_PAGES a JSON array: the results of successive "model/list" requests
//   FAKE_CODEX_RESULTS    a JSON object: method to the result it is answered with
//   FAKE_CODEX_HELLO      lines written first, as they are
// A turn whose input text holds "hold" keeps running until "turn/interrupt"; one holding "fail"
// ends failed with a usage limit.
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace bj = boost::json;

namespace {

std::set<std::string> methods_of(const char* name) {
    std::set<std::string> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) out.insert(item);
    return out;
}

void emit(const bj::value& v) {
    std::string line = bj::serialize(v);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void notify(const char* method, bj::object params) {
    emit(bj::object{{"method", method}, {"params", std::move(params)}, {"emittedAtMs", 1}});
}

std::string text_of(const bj::value& params) {
    const auto* input = params.as_object().if_contains("input");
    std::string text;
    if (input && input->is_array())
        for (const auto& item : input->as_array())
            if (const auto* t = item.as_object().if_contains("text"); t && t->is_string()) text += t->as_string();
    return text;
}

}  // namespace

int main() {
    std::ofstream log;
    if (const char* path = std::getenv("FAKE_CODEX_LOG")) log.open(path, std::ios::app);
    auto hang = methods_of("FAKE_CODEX_HANG");
    auto failing = methods_of("FAKE_CODEX_FAIL");
    std::string exit_on = std::getenv("FAKE_CODEX_EXIT_ON") ? std::getenv("FAKE_CODEX_EXIT_ON") : "";
    bj::object results;
    if (const char* r = std::getenv("FAKE_CODEX_RESULTS")) results = bj::parse(r).as_object();
    bj::array pages;
    if (const char* p = std::getenv("FAKE_CODEX_MODEL_PAGES")) pages = bj::parse(p).as_array();
    if (const char* hello = std::getenv("FAKE_CODEX_HELLO")) {
        std::fputs(hello, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    int threads = 0, turns = 0;
    std::size_t page = 0;
    std::string running_thread, running_turn;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log.is_open()) log << line << '\n' << std::flush;
        boost::system::error_code ec;
        bj::value msg = bj::parse(line, ec);
        if (ec || !msg.is_object()) continue;
        auto& o = msg.as_object();
        const auto* m = o.if_contains("method");
        const auto* id = o.if_contains("id");
        if (!m || !id) continue;  // notifications and replies
        std::string method(m->as_string());
        bj::value params = o.contains("params") ? o.at("params") : bj::value(nullptr);
        if (method == exit_on) return 3;
        if (hang.contains(method)) continue;
        auto reply = [&](bj::value result) { emit(bj::object{{"id", *id}, {"result", std::move(result)}}); };
        auto refuse = [&](int code, const char* text) {
            emit(bj::object{{"error", {{"code", code}, {"message", text}}}, {"id", *id}});
        };
        if (failing.contains(method)) {
            refuse(-32000, "scripted failure");
            continue;
        }
        if (const auto* scripted = results.if_contains(method)) {
            reply(*scripted);
        } else if (method == "initialize") {
            reply(bj::object{{"userAgent", "fake"}});
        } else if (method == "thread/start") {
            reply(bj::object{{"thread", {{"id", "thr_" + std::to_string(++threads)}}}});
        } else if (method == "thread/resume") {
            reply(bj::object{{"thread", {{"id", params.at("threadId")}}}});
        } else if (method == "thread/unsubscribe") {
            reply(bj::object{{"status", "unsubscribed"}});
        } else if (method == "turn/start") {
            std::string thread(params.at("threadId").as_string());
            std::string turn = "turn_" + std::to_string(++turns);
            std::string text = text_of(params);
            reply(bj::object{{"turn", {{"id", turn}, {"status", "inProgress"}}}});
            notify("turn/started", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", "inProgress"}}}});
            if (text.find("hold") != std::string::npos) {
                running_thread = thread;
                running_turn = turn;
                continue;
            }
            std::string item = "msg_" + std::to_string(turns);
            notify("item/started", {{"threadId", thread}, {"item", {{"type", "agentMessage"}, {"id", item}}}});
            notify("item/agentMessage/delta", {{"threadId", thread}, {"itemId", item}, {"delta", "echo: " + text}});
            notify("item/completed", {{"threadId", thread}, {"item", {{"type", "agentMessage"}, {"id", item}}}});
            if (text.find("fail") != std::string::npos)
                notify("turn/completed",
                       {{"threadId", thread},
                        {"turn",
                         {{"id", turn},
                          {"status", "failed"},
                          {"error", {{"message", "boom"}, {"codexErrorInfo", "usageLimitExceeded"}}}}}});
            else
                notify("turn/completed", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", "completed"}}}});
        } else if (method == "turn/steer") {
            if (params.at("expectedTurnId") != bj::value(running_turn))
                refuse(-32600, "no active turn to steer");
            else
                reply(bj::object{{"turnId", running_turn}});
        } else if (method == "turn/interrupt") {
            reply(bj::object{});
            if (!running_turn.empty())
                notify("turn/completed",
                       {{"threadId", running_thread}, {"turn", {{"id", running_turn}, {"status", "interrupted"}}}});
            running_turn.clear();
        } else if (method == "model/list") {
            if (page < pages.size())
                reply(pages[page++]);
            else
                reply(bj::object{{"data", bj::array{{{"id", "gpt-fake"}}}}});
        } else if (method == "account/rateLimits/read") {
            reply(bj::object{{"rateLimits", {{"primary", {{"usedPercent", 12}, {"windowDurationMins", 300}}}}}});
        } else {
            refuse(-32601, "unknown method");
        }
    }
    return 0;
}
