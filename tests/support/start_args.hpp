#pragma once
// How tests start the application in-process: everything in one data directory, the admin files
// under "app/dist/admin" and "config.json" beside the data.
#include <stdlib.h>

#include <filesystem>

#include "server.hpp"

namespace orvane::testing {

// The vendors' origin goes to a closed port unless the test named its own: the update check and
// the profile checks run at start, and a test never reaches the real vendors.
inline server::StartArgs start_args(const std::filesystem::path& data, boost::asio::thread_pool& pool) {
    ::setenv("ORVANE_VENDOR_ORIGIN", "http://127.0.0.1:9", 0);
    return server::StartArgs{data, data / "app" / "dist" / "admin", data / "config.json", &pool};
}

}  // namespace orvane::testing
