#include "relay_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "process_run.hpp"

namespace orvane::testing {

RelayProcess::RelayProcess(std::optional<unsigned> open_files) : open_files_(open_files) { start(0); }

RelayProcess::~RelayProcess() {
    if (pid_ > 0) {
        resume();
        kill();
    }
}

std::string RelayProcess::output() const { return slurp((dir_.path() / ("relay-" + std::to_string(starts_) + ".out")).string()); }

void RelayProcess::start(std::uint16_t port) {
    ++starts_;
    auto path = dir_.path() / ("relay-" + std::to_string(starts_) + ".out");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the relay's output file");
    std::vector<std::string> args{ORVANE_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(port)};
    if (open_files_) {
        const auto n = std::to_string(*open_files_);
        args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    auto running = testing::start(Launch{std::move(args), {{"NO_COLOR", "1"}}, fd});
    ::close(fd);
    pid_ = running.pid;
    // Its first line is its URL, or its error when it cannot listen.
    std::string first;
    bool up = eventually([&] {
        auto text = output();
        auto eol = text.find('\n');
        if (eol == std::string::npos) return false;
        first = text.substr(0, eol);
        return true;
    });
    if (!up || !first.starts_with("http://")) {
        kill();
        throw std::runtime_error("orvane-relay did not start: " + output());
    }
    url_ = first;
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
}

void RelayProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void RelayProcess::stop() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RelayProcess::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RelayProcess::restart() {
    kill();
    start(port_);
}

}  // namespace orvane::testing
