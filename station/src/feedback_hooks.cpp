#include "feedback_hooks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cloud.hpp"
#include "feedback.hpp"
#include "version.hpp"

namespace orvane::station {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<Result<bj::value>> upload_report(CloudClient client, std::shared_ptr<SharedCloud> cloud, SecretKey key,
                                                 bj::value report) {
    if (cloud->is_removed()) co_return fail("this station was removed from its workspace");
    // The application sends an object; anything else cannot carry the version.
    if (!report.is_object()) co_return fail("a feedback report is a JSON object");
    auto& o = report.as_object();
    auto* context = o.if_contains("context");
    if (!context || context->is_null()) context = &(o["context"] = bj::object());
    if (!context->is_object()) co_return fail("a feedback report's context is a JSON object");
    context->as_object()["version"] = version_text();
    co_return co_await post_signed(client, *cloud, key, "/v1/feedback", context::feedback, report);
}

asio::awaitable<Result<bj::value>> ask_fixed(CloudClient client, std::shared_ptr<SharedCloud> cloud, SecretKey key,
                                             std::vector<std::string> told) {
    if (cloud->is_removed()) co_return bj::value(bj::object{{"fixed", bj::array()}});
    bj::array texts;
    for (auto& t : told) texts.emplace_back(std::move(t));
    // Named: see base/gcc12_await.hpp.
    auto asking = post_signed(client, *cloud, key, "/v1/feedback/fixed", context::fixed, bj::object{{"told", std::move(texts)}});
    auto answer = co_await std::move(asking);
    if (!answer) co_return answer;
    // Null is taken as an empty answer; another kind has nowhere to carry the version.
    if (answer->is_null()) *answer = bj::object();
    if (!answer->is_object()) co_return fail("orvane cloud answered the fixed reports with something else than an object");
    answer->as_object()["station"] = version_text();
    co_return answer;
}

Status install_feedback_hooks(std::shared_ptr<SharedCloud> cloud, const SecretKey& key, const CloudClient& client) {
    if (!client.pool) return fail("http client");
    feedback::register_upload([client, cloud, key](bj::value report) { return upload_report(client, cloud, key, std::move(report)); });
    feedback::register_fixed([client, cloud, key](std::vector<std::string> told) { return ask_fixed(client, cloud, key, std::move(told)); });
    return {};
}

}  // namespace orvane::station
