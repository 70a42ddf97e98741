#include "tls.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/posix.hpp"
#include "base/spawn.hpp"
#include "error_of.hpp"
#include "mesh_fixture.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::mesh::testing {
namespace {

using orvane::testing::error_of;

// The real `openssl s_client` as a foreign client of the endpoint, with certificates of its own.
class TlsTest : public MeshTest {
protected:
    // A self-signed certificate and key made by `openssl req` ("ed25519" or "rsa:2048").
    std::pair<std::string, std::string> certificate(const std::string& algorithm) {
        auto name = algorithm.substr(0, algorithm.find(':'));
        auto cert = (dir.path() / (name + ".crt")).string(), key = (dir.path() / (name + ".key")).string();
        auto made = orvane::testing::run({{"/usr/bin/openssl", "req", "-x509", "-newkey", algorithm, "-nodes", "-subj",
                                           "/CN=foreign", "-days", "1", "-keyout", key, "-out", cert}});
        if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
        return {cert, key};
    }

    std::vector<std::string> s_client(std::uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> args{"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-tls1_3"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Runs s_client to its end (it stays until the endpoint drops it) and waits for the endpoint to
    // refuse it; the endpoint's reason.
    std::string refusal(const MeshEndpoint& server, std::vector<std::string> extra) {
        auto before = refused->size();
        extra.push_back("-ign_eof");
        // The endpoint runs on this thread's loop: the client runs beside it while the loop turns.
        auto running = orvane::testing::start({s_client(server.direct_addresses()[0].port, std::move(extra))});
        bool seen = until([&] { return refused->size() > before; });
        auto out = orvane::testing::finish(running);
        last_client_output = out.out + out.err;
        return seen ? refused->back() : "(not refused)";
    }

    // The acceptor goes on: our own client still gets through.
    void still_accepts(const MeshEndpoint& server) {
        auto client = bind();
        auto c = run(client.connect(EndpointAddr{server.id(), {}, server.direct_addresses()}, std::string(kAdmin)));
        ASSERT_TRUE(c) << error_of(c);
        EXPECT_EQ(run(exchange(*c, "after the stranger")).value_or(""), "after the stranger");
    }

    orvane::testing::TempDir dir;
    std::string last_client_output;
};

TEST_F(TlsTest, ForeignClientsAreRefusedAndTheAcceptLoopGoesOn) {
    auto server = bind();
    serve_echo(server);
    auto [ed_cert, ed_key] = certificate("ed25519");
    auto [rsa_cert, rsa_key] = certificate("rsa:2048");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string reason;  // in the endpoint's refusal
    };
    std::vector<Case> cases{
        {"no ALPN", {"-cert", ed_cert, "-key", ed_key}, "the peer offered no ALPN"},
        {"a foreign ALPN", {"-cert", ed_cert, "-key", ed_key, "-alpn", "h2"}, "no application protocol"},
        {"no certificate", {"-alpn", std::string(kAdmin)}, "peer did not return a certificate"},
        // It cannot sign with the one algorithm asked for, so it sends none.
        {"an RSA certificate", {"-cert", rsa_cert, "-key", rsa_key, "-alpn", std::string(kAdmin)},
         "peer did not return a certificate"},
    };
    for (const auto& c : cases) {
        auto why = refusal(server, c.args);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    EXPECT_TRUE(accepted->empty());
    still_accepts(server);
}

TEST_F(TlsTest, AForeignAlpnIsRefusedInsideTheHandshakeWithAlert120) {
    auto server = bind();
    serve_echo(server);
    auto [cert, key] = certificate("ed25519");
    refusal(server, {"-cert", cert, "-key", key, "-alpn", "h2"});
    EXPECT_NE(last_client_output.find("no application protocol"), std::string::npos) << last_client_output;
}

TEST_F(TlsTest, APeerThatBreaksTheFramingEndsWithATransportErrorNotAnApplicationCode) {
    auto server = bind();
    serve_echo(server);
    auto [cert, key] = certificate("ed25519");
    spawn::SpawnRequest request;
    auto args = s_client(server.direct_addresses()[0].port,
                         {"-cert", cert, "-key", key, "-alpn", std::string(kAdmin), "-quiet", "-nocommands"});
    request.program = args[0];
    request.args.assign(args.begin() + 1, args.end());
    request.out = spawn::Stdio::null;
    request.err = spawn::Stdio::null;
    auto child = spawn::spawn(request);
    ASSERT_TRUE(child) << error_of(child);
    // The client's preface and an empty SETTINGS: the connection is made.
    std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    ASSERT_TRUE(posix::write_all(child->in.get(), preface.data(), preface.size()));
    ASSERT_TRUE(until([&] { return !accepted->empty(); })) << (refused->empty() ? "" : refused->back());
    // DATA on stream 0 is a connection error.
    std::string broken("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
    ASSERT_TRUE(posix::write_all(child->in.get(), broken.data(), broken.size()));
    auto reason = run(accepted->back().closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::transport);
    EXPECT_NE(reason.text().find("HTTP/2"), std::string::npos) << reason.text();
    ::kill(child->pid, SIGKILL);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    still_accepts(server);
}

}  // namespace
}  // namespace orvane::mesh::testing
