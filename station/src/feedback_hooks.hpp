#pragma once
// The station's two feedback hooks for the application: a report's signed upload to /v1/feedback
// and the signed query of fixed reports at /v1/feedback/fixed. Both ask afresh at each call
// whether the station is removed and where its cloud is, so they work across removals.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cloud_post.hpp"
#include "identity.hpp"

namespace orvane::station {

class SharedCloud;

// The report hook: refused while removed; `context.version` set to the station's version.
boost::asio::awaitable<Result<boost::json::value>> upload_report(CloudClient client, std::shared_ptr<SharedCloud> cloud,
                                                                 SecretKey key, boost::json::value report);
// The fixed-reports hook: {"fixed": []} while removed, unasked; else the answer with `station`.
boost::asio::awaitable<Result<boost::json::value>> ask_fixed(CloudClient client, std::shared_ptr<SharedCloud> cloud,
                                                             SecretKey key, std::vector<std::string> told);

// Registers both hooks (the application keeps the first of each kind); "http client" when there
// is no client to give them.
Status install_feedback_hooks(std::shared_ptr<SharedCloud> cloud, const SecretKey& key, const CloudClient& client);

}  // namespace orvane::station
