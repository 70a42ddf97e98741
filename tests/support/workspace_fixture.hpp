#pragma once
// Puts a station's data directory in a workspace, as enrolment leaves it (tests only).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cloud.hpp"
#include "identity.hpp"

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

// The same with the station's own key and id, enrolled at the cloud `origin` with its relay:
// answers the station's id, whose signatures the loopback cloud then checks.
inline std::string enrol_at(const std::filesystem::path& data, const std::string& origin, const std::string& relay) {
    auto key = station::load_or_create_secret_key(data);
    if (!key) throw std::runtime_error(key.error().full());
    station::CloudState state;
    state.origin = origin;
    state.station = station::station_id(*key);
    state.workspace = "w1";
    state.workspace_name = "Acme";
    state.name = "mac";
    state.relay_url = relay;
    if (auto written = station::write_cloud_json(data, state); !written) throw std::runtime_error(written.error().full());
    return state.station;
}

}  // namespace orvane::testing
