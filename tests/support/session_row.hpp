#pragma once
// A session row as tests seed it: Claude on profile "p1" through connect "c1" unless another is
// named, workspace "/w", token "token-<key>", made and last active at 1. Tests change the fields
// they care about before inserting it.
#include <string>
#include <utility>

#include "store.hpp"

namespace orvane::testing {

inline store::SessionRow session_row(std::string key, std::string connect = "c1") {
    store::SessionRow s;
    s.key = std::move(key);
    s.connect = std::move(connect);
    s.runtime = "claude";
    s.profile = "p1";
    s.workspace = "/w";
    s.token = "token-" + s.key;
    s.created_at = 1;
    s.last_active_at = 1;
    return s;
}

}  // namespace orvane::testing
