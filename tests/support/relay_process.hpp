#pragma once
// The relay program `orvane-relay` of this build as a child process on 127.0.0.1 (tests only): it
// is started, its URL read from its first line of output, and it is ended with the test. A test
// may kill it, stop it (SIGSTOP) and let it go on, or start it again on the same port.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace orvane::testing {

class RelayProcess {
public:
    // On a port the system picks; with `open_files`, it may open no more descriptors than that.
    explicit RelayProcess(std::optional<unsigned> open_files = std::nullopt);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // "http://127.0.0.1:PORT".
    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What it wrote so far.
    std::string output() const;

    // SIGKILL, and the child reaped.
    void kill();
    void stop();
    void resume();
    // Starts it again on the same port (after kill()).
    void restart();

private:
    void start(std::uint16_t port);

    TempDir dir_;
    pid_t pid_ = -1;
    std::string url_;
    std::uint16_t port_ = 0;
    int starts_ = 0;
    std::optional<unsigned> open_files_;
};

}  // namespace orvane::testing
