#pragma once
// Joining a workspace of the orvane cloud with an enrolment token.
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "cloud.hpp"

namespace orvane::station {

// `origin` is already stripped of trailing "/". Writes mesh/cloud.json on success.
Result<CloudState> enroll(const std::string& origin, const std::string& token, const std::filesystem::path& data_dir);

}  // namespace orvane::station
