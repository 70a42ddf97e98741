#include "relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "base/text.hpp"
#include "base/event.hpp"
#include "relay_wire.hpp"

namespace orvane::mesh::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A connection to the relay: TCP, and TLS for https.
asio::awaitable<Result<Pipe>> open_relay(asio::any_io_executor executor, const RelayUrl& relay) {
    auto connecting = Pipe::connect(executor, relay.host(), relay.port());
    auto pipe = co_await std::move(connecting);
    if (!pipe) co_return pipe;
    if (relay.tls()) {
        if (auto s = co_await pipe->start_relay_tls(relay.host()); !s) co_return fail(std::move(s.error()));
    }
    co_return pipe;
}

// Asks for the relay's upgrade on `path`; the pipe once granted, the relay's refusal otherwise.
asio::awaitable<Result<Pipe>> upgrade(asio::any_io_executor executor, const RelayUrl& relay, std::string path) {
    auto opening = open_relay(executor, relay);
    auto pipe = co_await std::move(opening);
    if (!pipe) co_return pipe;
    auto request = relay::upgrade_request(relay.authority(), relay.base_path() + path);
    if (auto s = co_await pipe->write_all(request); !s) co_return fail(std::move(s.error()));
    auto text = co_await pipe->read_head(relay::kHeadLimit);
    if (!text) co_return fail(std::move(text.error()));
    auto head = relay::parse_answer(*text);
    if (!head) co_return fail(std::move(head.error()).context("the relay's answer"));
    if (head->status == 101 && head->upgrade()) co_return pipe;
    // The refusal's reason is its short body.
    std::string body;
    std::size_t want = std::min<std::size_t>(head->content_length().value_or(0), relay::kMaxPayload);
    std::array<char, 1024> buf;
    while (body.size() < want) {
        auto n = co_await pipe->read_some(buf.data(), std::min(buf.size(), want - body.size()));
        if (!n || *n == 0) break;
        body.append(buf.data(), *n);
    }
    std::string message = "the relay answered " + std::to_string(head->status);
    if (!body.empty()) message += ": " + body;
    co_return fail(std::move(message));
}

asio::awaitable<Result<relay::Parsed>> read_frame(Pipe& pipe, std::string& buffer) {
    std::array<char, 4096> buf;
    for (;;) {
        auto got = relay::take_frame(buffer);
        if (!got) co_return fail(std::move(got.error()));
        if (*got) co_return std::move(**got);
        auto n = co_await pipe.read_some(buf.data(), buf.size());
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail("the relay closed the connection");
        buffer.append(buf.data(), *n);
    }
}

std::string ping_payload(std::uint64_t seq) {
    std::string p(8, '\0');
    for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(seq >> (56 - 8 * i));
    return p;
}

std::uint64_t ping_seq(std::string_view p) {
    std::uint64_t v = 0;
    for (char c : p.substr(0, 8)) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

struct Liveness {
    std::uint64_t pinged = 0;
    std::uint64_t ponged = 0;
    Event pong;
};

asio::awaitable<Error> read_relay(Pipe& pipe, std::string& buffer, Liveness& live, const RegistrationHooks& hooks) {
    for (;;) {
        auto f = co_await read_frame(pipe, buffer);
        if (!f) co_return std::move(f.error());
        switch (f->type) {
        case relay::Frame::pong: {
            auto seq = ping_seq(f->payload);
            if (seq <= live.pinged && seq > live.ponged) live.ponged = seq;
            live.pong.notify();
            break;
        }
        case relay::Frame::dial:
            if (f->payload.size() == relay::kTokenSize) hooks.dial(text::hex(f->payload.data(), f->payload.size()));
            break;
        case relay::Frame::refused: {
            Error e("the relay dropped the registration: " + f->payload);
            if (f->payload == relay::kReplaced) e.tag(kReplaced);
            co_return e;
        }
        default:
            co_return Error("the relay sent an unexpected frame");
        }
    }
}

asio::awaitable<Error> ping_relay(Pipe& pipe, Liveness& live, const TransportConfig& config) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(config.keepalive_interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto seq = ++live.pinged;
        auto ping = relay::frame(relay::Frame::ping, ping_payload(seq));
        if (auto s = co_await pipe.write_all(ping); !s) co_return std::move(s.error());
        timer.expires_after(config.keepalive_timeout);
        while (live.ponged < seq) {
            auto ponged = live.pong.wait();
            auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto r = co_await (std::move(ponged) || std::move(timed));
            if (r.index() == 1) break;
        }
        if (live.ponged < seq) co_return Error("the relay stopped answering");
    }
}

asio::awaitable<Result<Pipe>> registered_pipe(asio::any_io_executor executor, const RelayUrl& relay,
                                              const SecretSeed& seed, std::string& buffer) {
    std::string path = "/register";
    auto upgrading = upgrade(executor, relay, std::move(path));
    auto pipe = co_await std::move(upgrading);
    if (!pipe) co_return pipe;
    auto challenge = co_await read_frame(*pipe, buffer);
    if (!challenge) co_return fail(std::move(challenge.error()));
    if (challenge->type != relay::Frame::challenge || challenge->payload.size() != relay::kChallengeSize)
        co_return fail("the relay sent no challenge");
    auto id = public_key_of(seed);
    auto signature = sign(seed, relay::signed_text(challenge->payload));
    std::string hello(reinterpret_cast<const char*>(id.data()), id.size());
    hello.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    auto frame = relay::frame(relay::Frame::hello, hello);
    if (auto s = co_await pipe->write_all(frame); !s) co_return fail(std::move(s.error()));
    auto answer = co_await read_frame(*pipe, buffer);
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->type == relay::Frame::refused) co_return fail("the relay refused the registration: " + answer->payload);
    if (answer->type != relay::Frame::registered) co_return fail("the relay sent an unexpected frame");
    co_return pipe;
}

}  // namespace

asio::awaitable<Result<Pipe>> relay_dial(asio::any_io_executor executor, const RelayUrl& relay, const EndpointId& id) {
    return upgrade(std::move(executor), relay, "/dial/" + to_text(id));
}

asio::awaitable<Result<Pipe>> relay_answer(asio::any_io_executor executor, const RelayUrl& relay,
                                           const std::string& token) {
    return upgrade(std::move(executor), relay, "/accept/" + token);
}

asio::awaitable<Error> relay_register(asio::any_io_executor executor, const RelayUrl& relay, const SecretSeed& seed,
                                      const TransportConfig& config, const RegistrationHooks& hooks) {
    std::string buffer;
    auto registering = registered_pipe(executor, relay, seed, buffer);
    auto pipe = co_await within(config.time, config.time.now() + config.handshake_limit, std::move(registering), "registering");
    if (!pipe) co_return std::move(pipe.error());
    hooks.registered();
    Liveness live;
    auto reading = read_relay(*pipe, buffer, live, hooks);
    auto pinging = ping_relay(*pipe, live, config);
    auto ended = co_await (std::move(reading) || std::move(pinging));
    co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

}  // namespace orvane::mesh::detail
