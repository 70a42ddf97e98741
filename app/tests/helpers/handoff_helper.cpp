// Hands a running child over to a new image of itself across exec, as the station does.
//   handoff_helper give   starts a shell child, reads its first line, hands it off and execs
//                         "handoff_helper take <record>"
//   handoff_helper take R takes the child up from the record, lets it go on and prints what it
//                         reads, then how it ended
// Every line printed is "give: …", "take: …" or "exit: …".
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "runtime/process.hpp"
#include "store.hpp"

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::runtime;

namespace {

void say(const std::string& what) {
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
    say("error: " + what);
    std::_Exit(2);
}

asio::awaitable<void> give(std::shared_ptr<store::Store> store) {
    auto ex = co_await asio::this_coro::executor;
    auto first = std::make_shared<std::optional<std::string>>();
    process::Launch launch{.program = "/bin/sh",
                           .args = {"-c", "printf 'one\\ncarr'; read x; printf 'ied\\ntwo\\n'"},
                           .cwd = "/",
                           .env = {{"PATH", "/usr/bin:/bin"}},
                           .runtime = "claude",
                           .label = "handoff test"};
    auto proc = co_await process::spawn(ex, launch, store, [first](std::string line) {
        if (!*first) *first = line;
    });
    if (!proc) die(proc.error().full());
    // Wait for the first line; the unfinished "carr" came with it and stays pending.
    asio::steady_timer tick(ex);
    while (!*first) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
    }
    say("give: " + **first);
    auto record = co_await (*proc)->hand_off();
    if (!record) die(record.error().full());
    std::string text = boost::json::serialize(record->to_json());
    execl("/proc/self/exe", "handoff_helper", "take", text.c_str(), static_cast<char*>(nullptr));
    die("exec failed");
}

asio::awaitable<void> take(std::shared_ptr<store::Store> store, std::string text) {
    auto ex = co_await asio::this_coro::executor;
    auto value = json::parse(text);
    if (!value) die(value.error().full());
    auto record = process::HandedProcess::from_json(*value);
    if (!record) die(record.error().full());
    auto reading = std::make_shared<int>(0);
    std::weak_ptr<int> still_reading = reading;
    auto proc = process::take_up(ex, *record, "claude", "handoff test", store,
                                 [reading](std::string line) { say("take: " + line); });
    reading.reset();
    if (!proc) die(proc.error().full());
    co_await (*proc)->write_line("go");
    auto how = co_await (*proc)->exited();
    asio::steady_timer tick(ex);
    while (!still_reading.expired()) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
    }
    say("exit: " + how);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    auto store = store::Store::open(":memory:");
    if (!store) die(store.error().full());
    asio::io_context io;
    if (mode == "give") asio::co_spawn(io, give(*store), asio::detached);
    else if (mode == "take" && argc > 2) asio::co_spawn(io, take(*store, argv[2]), asio::detached);
    else die("usage: handoff_helper give | take RECORD");
    io.run();
    return 1;
}
