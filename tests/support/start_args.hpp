#pragma once
// How tests start the application in-process: everything in one data directory, the admin files
// under "app/dist/admin" and "config.json" beside the data.
#include <filesystem>

#include "server.hpp"

namespace orvane::testing {

inline server::StartArgs start_args(const std::filesystem::path& data, boost::asio::thread_pool& pool) {
    return server::StartArgs{data, data / "app" / "dist" / "admin", data / "config.json", &pool};
}

}  // namespace orvane::testing
