#pragma once
// The two process-wide hooks through which the application's feedback reaches the cloud: the
// upload of a report and the query of fixed reports. The station side registers them once its
// cloud link runs; the first registration of each kind is kept for the life of the process, later
// ones are dropped.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvane::feedback {

// A report (a JSON object) to the cloud's answer.
using UploadHook = std::function<boost::asio::awaitable<Result<boost::json::value>>(boost::json::value report)>;
// The ids of reports told about already to the cloud's answer ({"fixed": [...], "station": …}).
using FixedHook = std::function<boost::asio::awaitable<Result<boost::json::value>>(std::vector<std::string> told)>;

// `register` itself is a reserved word: the upload hook's registration is `register_upload`.
void register_upload(UploadHook hook);
void register_fixed(FixedHook hook);

// The registered hooks; none before registration.
std::optional<UploadHook> upload_hook();
std::optional<FixedHook> fixed_hook();

}  // namespace orvane::feedback
