#include "fake_npm.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace orvane::fakes {

FakeNpm::FakeNpm() {
    http_ = std::make_unique<FakeHttp>([state = state_](const Request& req) -> Answer {
        std::string target(req.target());
        {
            std::function<Answer(const Request&)> routed;
            {
                std::lock_guard lock(state->mutex);
                if (auto r = state->routes.find(target); r != state->routes.end()) routed = r->second;
            }
            if (routed) return routed(req);
        }
        constexpr std::string_view kTail = "/latest";
        if (!target.ends_with(kTail) || target.size() <= kTail.size() + 1) return {FakeHttp::text(404, "not found")};
        std::string package = target.substr(1, target.size() - 1 - kTail.size());
        std::lock_guard lock(state->mutex);
        ++state->asked[package];
        auto found = state->versions.find(package);
        if (found == state->versions.end()) return {FakeHttp::json(404, R"({"error":"Not found"})")};
        return {FakeHttp::json(200, boost::json::serialize(boost::json::object{{"version", found->second}}))};
    });
}

void FakeNpm::latest(std::string package, std::string version) {
    std::lock_guard lock(state_->mutex);
    state_->versions[std::move(package)] = std::move(version);
}

void FakeNpm::route(std::string path, std::function<Answer(const Request&)> answer) {
    std::lock_guard lock(state_->mutex);
    state_->routes[std::move(path)] = std::move(answer);
}

std::size_t FakeNpm::asked(std::string_view package) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->asked.find(package);
    return found == state_->asked.end() ? 0 : found->second;
}

}  // namespace orvane::fakes
