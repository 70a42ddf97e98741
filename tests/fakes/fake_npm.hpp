#pragma once
// A loopback npm registry (tests only): answers GET /<package>/latest with {"version": …} for the
// packages a test names, other paths the test routes (version documents, archives, release
// files) with the test's own answer, 404 for the rest, and counts what it was asked.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fake_http.hpp"

namespace orvane::fakes {

class FakeNpm {
public:
    FakeNpm();
    std::string origin() const { return http_->origin(); }
    // The latest version of a package ("@openai/codex") from now on.
    void latest(std::string package, std::string version);
    // GETs of exactly `path` are answered by `answer` from now on.
    void route(std::string path, std::function<Answer(const Request&)> answer);
    // How many times /<package>/latest was asked for.
    std::size_t asked(std::string_view package) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::string, std::less<>> versions;
        std::map<std::string, std::size_t, std::less<>> asked;
        std::map<std::string, std::function<Answer(const Request&)>, std::less<>> routes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<FakeHttp> http_;
};

}  // namespace orvane::fakes
