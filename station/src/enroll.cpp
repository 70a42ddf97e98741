#include "enroll.hpp"

#include <boost/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "identity.hpp"
#include "version.hpp"

namespace orvane::station {

namespace bj = boost::json;

Result<CloudState> enroll(const std::string& origin, const std::string& token, const std::filesystem::path& data_dir) {
    auto key = load_or_create_secret_key(data_dir);
    if (!key) return fail(std::move(key.error()));
    std::string station = station_id(*key);
    std::string signature = sign(*key, context::enroll, {origin, token, station});

    bj::object body;
    body["token"] = token;
    body["station"] = station;
    body["signature"] = signature;
    body["version"] = version_text();

    http_client::Request req;
    req.method = "POST";
    req.url = origin + "/v1/stations/enroll";
    req.headers = {{"content-type", "application/json"}};
    req.body = json::write(body);
    req.timeout = std::chrono::seconds(20);
    auto res = http_client::perform(req);
    if (!res) return fail(std::move(res.error()));
    if (!res->ok()) return fail("orvane cloud answered " + res->status_text() + ": " + utf8::lossy(res->body));
    auto answer = json::parse(res->body);
    if (!answer) return fail(std::move(answer.error()));

    CloudState state;
    state.origin = origin;
    state.station = station;
    auto text = [&](std::string_view k) -> std::string {
        if (!answer->is_object()) return {};
        auto* v = answer->as_object().if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    state.workspace = text("workspace");
    state.workspace_name = text("workspace_name");
    state.name = text("name");
    state.relay_url = text("relay_url");
    if (answer->is_object()) {
        const auto& o = answer->as_object();
        if (auto* urls = o.if_contains("relay_urls"); urls && urls->is_array())
            for (const auto& u : urls->as_array())
                if (u.is_string()) state.relay_urls.emplace_back(u.as_string());
        if (auto* keys = o.if_contains("grant_keys")) state.grant_keys = *keys;
    }
    if (auto s = write_cloud_json(data_dir, state); !s) return fail(std::move(s.error()));
    return state;
}

}  // namespace orvane::station
