#pragma once
// A client and a station endpoint on 127.0.0.1 with one admin connection between them, for tests
// that open request streams and look at what the station's side reads and writes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "test_endpoint.hpp"

namespace orvane::testing {

class StreamPairs {
public:
    explicit StreamPairs(Loop& loop) : loop_(loop) {
        auto accepting = [](StreamPairs& t) -> boost::asio::awaitable<void> {
            auto incoming = co_await t.server_.accept();
            if (!incoming) co_return;
            auto c = co_await std::move(*incoming).complete();
            if (!c) co_return;
            // Its streams are the test's, as an admitted member's are.
            c->admit();
            t.accepted_ = std::move(*c);
        };
        boost::asio::co_spawn(loop_.io, accepting(*this), boost::asio::detached);
        auto c = loop_.run(client_.connect(server_.addr(), "orvane/admin/1"));
        if (!c) throw std::runtime_error(c.error().full());
        outgoing_ = *c;
        if (!loop_.until([&] { return accepted_.has_value(); }, kEventuallyLimit))
            throw std::runtime_error("no connection");
    }
    ~StreamPairs() {
        for (auto& e : {client_, server_}) loop_.run(e.close());
    }

    struct Pair {
        mesh::BiStream client;
        mesh::BiStream station;
    };
    // A stream whose client side wrote `bytes` (and finished it when told), and its station side.
    Pair open(const std::string& bytes, bool finish) {
        auto s = loop_.run(outgoing_->open_bi());
        if (!s) throw std::runtime_error(s.error().full());
        if (!bytes.empty() && !loop_.run(s->send.write_all(bytes))) throw std::runtime_error("write failed");
        if (finish && !s->send.finish()) throw std::runtime_error("finish failed");
        auto in = loop_.run(accepted_->accept_bi());
        if (!in) throw std::runtime_error(in.error().full());
        return Pair{std::move(*s), std::move(*in)};
    }

private:
    mesh::MeshEndpoint bind() { return test_endpoint(loop_.io.get_executor(), {"orvane/admin/1"}); }

    Loop& loop_;
    mesh::MeshEndpoint server_ = bind();
    mesh::MeshEndpoint client_ = bind();
    std::optional<mesh::Connection> outgoing_;
    std::optional<mesh::Connection> accepted_;
};

}  // namespace orvane::testing
