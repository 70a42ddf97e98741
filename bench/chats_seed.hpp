#pragma once
// The chats a member's sidebar shows on a busy station, as the benchmarks seed them: 2,000
// sessions (or `sessions`) made by "b@x.test", of which 200 built-in chats of two sessions each
// (20 with an open options card), 300 Slack threads of one session, and the rest (1,300 of 2,000)
// sessions without a thread.
#include <boost/json/array.hpp>

#include <string>

#include "bench_support.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::bench {

inline store::SessionRow chat_session(std::string key, std::string connect, std::int64_t active) {
    auto s = testing::session_row(std::move(key), std::move(connect));
    s.created_by = "b@x.test";
    s.last_active_at = active;
    return s;
}

inline void seed_chats(store::Store& store, int sessions = 2000) {
    int made = 0;
    auto next = [&](std::string connect) {
        auto key = "s" + std::to_string(made);
        must(store.insert_session(chat_session(key, std::move(connect), ++made)));
        return key;
    };
    for (int t = 0; t < 200; ++t) {
        auto id =
            must(store.open_thread("tovik", "tovik", std::to_string(t) + ".0", std::nullopt, std::string("a@x.test"))).id;
        std::string last;
        for (int s = 0; s < 2; ++s) {
            last = next("tovik");
            must(store.join_thread(id, last, "tovik"));
        }
        store::NewMessage m(id, "1." + std::to_string(t), store::AuthorKind::Person, "c@x.test", "hello there");
        must(store.insert_message(m));
        store::NewMessage a(id, "2." + std::to_string(t), store::AuthorKind::Agent, last, "an answer");
        if (t < 20) a.options = boost::json::array{"yes", "no"};
        must(store.insert_message(a));
    }
    for (int t = 0; t < 300; ++t) {
        auto key = next("c1");
        auto id = must(store.open_thread("slack:c1", "C1", std::to_string(t) + ".5", std::nullopt, std::nullopt)).id;
        must(store.join_thread(id, key, "c1"));
        store::NewMessage m(id, "3." + std::to_string(t), store::AuthorKind::Person, "U1", "from slack");
        must(store.insert_message(m));
    }
    while (made < sessions) next("tovik");
}

}  // namespace orvane::bench
