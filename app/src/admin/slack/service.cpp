#include "admin/slack/service.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include "chat/slack.hpp"
#include "chat/web_api.hpp"

namespace orvane::admin {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Five bytes at least and the kind's prefix: anything else is not worth asking Slack about.
bool of_kind(std::string_view token, std::string_view prefix) { return token.size() >= 5 && token.starts_with(prefix); }

}  // namespace

bool SlackOnline::configured(std::string by) const { return apps_->configured(by); }

asio::awaitable<Result<bj::value>> SlackOnline::export_manifest(std::string by, std::string app_id) {
    return apps_->export_manifest(std::move(by), std::move(app_id));
}

asio::awaitable<Result<bool>> SlackOnline::update_manifest(std::string by, std::string app_id, bj::value manifest) {
    return apps_->update_manifest(std::move(by), std::move(app_id), std::move(manifest));
}

asio::awaitable<Result<chat::slack_app_calls::MadeApp>> SlackOnline::create_app(std::string by, std::string team,
                                                                           bj::value manifest) {
    return apps_->create_app(std::move(by), std::move(team), std::move(manifest));
}

asio::awaitable<Status> SlackOnline::set_icon(std::string by, std::string app_id, std::string image,
                                              std::string content_type) {
    return apps_->set_icon(std::move(by), std::move(app_id), std::move(image), std::move(content_type));
}

asio::awaitable<Result<chat::slack_app_calls::InstalledBot>> SlackOnline::exchange_install_code(std::string client_id,
                                                                                           std::string client_secret,
                                                                                           std::string code,
                                                                                           std::string redirect_uri) {
    return apps_->exchange_install_code(std::move(client_id), std::move(client_secret), std::move(code),
                                        std::move(redirect_uri));
}

asio::awaitable<TokenReport> SlackOnline::verify_tokens(std::string app_token, std::string bot_token) {
    using chat::slack::kAppTokenPrefix;
    using chat::slack::kBotTokenPrefix;
    TokenReport report;
    if (!of_kind(bot_token, kBotTokenPrefix)) {
        report.problems.push_back(fmt::format("Bot Token 应该以 {} 开头", kBotTokenPrefix));
    } else {
        auto identity = co_await chat::slack::bot_identity(pool_, std::move(bot_token));
        if (identity) report.identity = std::move(*identity);
        else report.problems.push_back(fmt::format("Bot Token 无效：{}", identity.error().full()));
    }
    if (!of_kind(app_token, kAppTokenPrefix)) {
        report.problems.push_back(fmt::format("App-Level Token 应该以 {} 开头", kAppTokenPrefix));
    } else {
        auto opening = chat::web_api::call(pool_, "apps.connections.open", {}, std::move(app_token));
        if (auto opened = co_await std::move(opening); !opened)
            report.problems.push_back(fmt::format("App-Level Token 无法建立 Socket Mode 连接：{}", opened.error().full()));
    }
    co_return report;
}

}  // namespace orvane::admin
