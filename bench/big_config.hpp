#pragma once
// A large configuration as config.json holds it: 200 profiles (Claude and Codex in turn, each with
// a home, an environment and three models) and 200 Slack connects bound to the first profile.
#include <boost/json.hpp>

#include <string>

namespace orvane::bench {

inline std::string big_config() {
    namespace bj = boost::json;
    bj::array profiles, connects;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        profiles.push_back(bj::object{{"id", "p" + n},
                                      {"name", "Profile " + n},
                                      {"runtime", i % 2 ? "codex" : "claude"},
                                      {"home", "homes/p" + n},
                                      {"env", bj::object{{"A", "1"}, {"B", "2"}}},
                                      {"models", bj::array{"claude-sonnet-4-5", "gpt-5", "m" + n}}});
        connects.push_back(
            bj::object{{"id", "c" + n},
                       {"slack", bj::object{{"appToken", "xapp-" + n},
                                            {"botToken", "xoxb-" + n},
                                            {"team", bj::object{{"id", "T1"}, {"name", "Team"}}},
                                            {"botName", "Bot " + n}}},
                       {"createdBy", bj::object{{"id", "a@b.c"}, {"name", "A"}}},
                       {"bind", bj::object{{"runtime", "claude"}, {"profile", "p0"}, {"model", "claude-sonnet-4-5"}}}});
    }
    return bj::serialize(bj::object{{"profiles", profiles}, {"connects", connects}});
}

}  // namespace orvane::bench
