// Stands in for an agent tool on a profile's PATH while bench/slack_share.cpp measures the
// station's share of a Slack turn: notes when the station started it (CLOCK_MONOTONIC, the
// clock of std::chrono::steady_clock), points the tool's MCP client at the measuring relay, in
// its arguments and in the lines the station writes to it, and runs the real tool.
//
// ORVANE_STAMP_FILE      the file that gets a line "<ns> exec <first argument>"
// ORVANE_STAMP_PROGRAM   the real tool
// ORVANE_STAMP_FROM/TO   the station's MCP address and the relay's, swapped wherever they appear
// ORVANE_STAMP_INPUT     text of the person's message: the first line from the station that
//                        holds it gets a line "<ns> input <first argument>" (the agent's first
//                        input of the turn)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void swap_address(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

bool write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        auto n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string program = env("ORVANE_STAMP_PROGRAM"), from = env("ORVANE_STAMP_FROM"),
                      to = env("ORVANE_STAMP_TO");
    if (FILE* f = std::fopen(env("ORVANE_STAMP_FILE").c_str(), "a")) {
        std::fprintf(f, "%lld exec %s\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec,
                     argc > 1 ? argv[1] : "");
        std::fclose(f);
    }
    std::vector<std::string> args(argv, argv + argc);
    args[0] = program;
    for (auto& a : args) swap_address(a, from, to);
    std::vector<char*> c_args;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);

    int in[2];
    if (::pipe(in) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        ::execv(program.c_str(), c_args.data());
        _exit(127);
    }
    ::close(in[0]);
    ::signal(SIGPIPE, SIG_IGN);

    // The station's lines to the tool, passed on whole with the address swapped, until either
    // side is done.
    std::string pending;
    const std::string marker = env("ORVANE_STAMP_INPUT");
    bool input_seen = marker.empty();
    char chunk[65536];
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, WNOHANG) == child) return exit_code(status);
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        auto end = pending.rfind('\n');
        if (end == std::string::npos) continue;
        std::string lines = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        if (!input_seen && lines.find(marker) != std::string::npos) {
            input_seen = true;
            timespec at{};
            ::clock_gettime(CLOCK_MONOTONIC, &at);
            if (FILE* f = std::fopen(env("ORVANE_STAMP_FILE").c_str(), "a")) {
                std::fprintf(f, "%lld input %s\n", static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec,
                             argc > 1 ? argv[1] : "");
                std::fclose(f);
            }
        }
        swap_address(lines, from, to);
        if (!write_all(in[1], lines)) break;
    }
    swap_address(pending, from, to);
    write_all(in[1], pending);
    ::close(in[1]);
    ::waitpid(child, &status, 0);
    return exit_code(status);
}
