#pragma once
// What the admin API asks of Slack for the workspace's own apps: whether a member has
// configuration tokens, an app's manifest read and changed, a new app, its icon, the end of its
// installation, and a check of a connect's two tokens. The operations that act for a member take
// that member's id (`by`) and use only that member's configuration tokens.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "chat/chat.hpp"
#include "chat/slack_app_calls.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvane::admin {

// A check of a connect's tokens: the bot's identity when the bot token works, and the problems
// found, bot token first.
struct TokenReport {
    std::optional<chat::SlackIdentity> identity;
    std::vector<std::string> problems;
};

class SlackService {
public:
    virtual ~SlackService() = default;
    virtual bool configured(std::string by) const = 0;
    // The app's manifest; null when Slack's answer has none.
    virtual boost::asio::awaitable<Result<boost::json::value>> export_manifest(std::string by, std::string app_id) = 0;
    // Whether Slack says the app's permissions changed.
    virtual boost::asio::awaitable<Result<bool>> update_manifest(std::string by, std::string app_id,
                                                                 boost::json::value manifest) = 0;
    virtual boost::asio::awaitable<Result<chat::slack_app_calls::MadeApp>> create_app(std::string by, std::string team,
                                                                                 boost::json::value manifest) = 0;
    virtual boost::asio::awaitable<Status> set_icon(std::string by, std::string app_id, std::string image,
                                                    std::string content_type) = 0;
    virtual boost::asio::awaitable<Result<chat::slack_app_calls::InstalledBot>> exchange_install_code(
        std::string client_id, std::string client_secret, std::string code, std::string redirect_uri) = 0;
    // Never fails: every problem is a line of the report. The app-level token comes first.
    virtual boost::asio::awaitable<TokenReport> verify_tokens(std::string app_token, std::string bot_token) = 0;
};

// The running station's Slack service: the app operations are the helper's, the token check asks
// Slack with the two tokens themselves. The pool carries the transfers and must outlive it.
class SlackOnline final : public SlackService {
public:
    SlackOnline(std::shared_ptr<chat::slack_app_calls::SlackApps> apps, boost::asio::thread_pool& pool)
        : apps_(std::move(apps)), pool_(pool) {}

    bool configured(std::string by) const override;
    boost::asio::awaitable<Result<boost::json::value>> export_manifest(std::string by, std::string app_id) override;
    boost::asio::awaitable<Result<bool>> update_manifest(std::string by, std::string app_id,
                                                         boost::json::value manifest) override;
    boost::asio::awaitable<Result<chat::slack_app_calls::MadeApp>> create_app(std::string by, std::string team,
                                                                         boost::json::value manifest) override;
    boost::asio::awaitable<Status> set_icon(std::string by, std::string app_id, std::string image,
                                            std::string content_type) override;
    boost::asio::awaitable<Result<chat::slack_app_calls::InstalledBot>> exchange_install_code(
        std::string client_id, std::string client_secret, std::string code, std::string redirect_uri) override;
    boost::asio::awaitable<TokenReport> verify_tokens(std::string app_token, std::string bot_token) override;

private:
    const std::shared_ptr<chat::slack_app_calls::SlackApps> apps_;
    boost::asio::thread_pool& pool_;
};

}  // namespace orvane::admin
