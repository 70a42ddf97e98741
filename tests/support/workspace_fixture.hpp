#pragma once
// Puts a station's data directory in a workspace, as enrolment leaves it (tests only).
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud.hpp"

namespace orvane::testing {

inline void join_workspace(const std::filesystem::path& data) {
    station::CloudState state;
    state.origin = "http://127.0.0.1:9";
    state.station = "s1";
    state.workspace = "w1";
    state.workspace_name = "Acme";
    state.name = "laptop";
    state.relay_url = "http://127.0.0.1:9/relay";
    std::filesystem::create_directories(data / "mesh");
    auto written = station::write_cloud_json(data, state);
    ASSERT_TRUE(written) << written.error().full();
}

}  // namespace orvane::testing
