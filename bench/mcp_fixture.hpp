#pragma once
// What both MCP benchmarks serve: a store in a scratch directory with one session whose token is
// kBenchToken (after `others` sessions more), and an endpoint whose tool "echo" answers its text
// back, with the tools `more` makes over the store after it.
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "mcp.hpp"
#include "store.hpp"

namespace orvane::bench {

inline constexpr const char* kBenchToken = "bench-token";

class McpFixture {
public:
    using MoreTools = std::function<std::vector<mcp::Tool>(std::shared_ptr<store::Store>)>;

    explicit McpFixture(int others = 0, const MoreTools& more = {}) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-mcp-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        auto store = store::Store::open((dir_ / "tovik.db").string());
        if (!store) throw std::runtime_error(store.error().full());
        for (int i = 0; i < others; ++i) {
            const store::SessionRow row{.key = "c1:s-" + std::to_string(i), .connect = "c1", .runtime = "claude",
                                        .profile = "p1", .workspace = "/w", .token = "t-" + std::to_string(i)};
            if (auto s = (*store)->insert_session(row); !s) throw std::runtime_error(s.error().full());
        }
        const store::SessionRow row{.key = "bench-session", .connect = "c1", .runtime = "claude", .profile = "p1",
                                    .workspace = "/w", .token = kBenchToken};
        if (auto s = (*store)->insert_session(row); !s) throw std::runtime_error(s.error().full());
        mcp::Tool echo;
        echo.name = "echo";
        echo.description = "Answers the given text back.";
        echo.input_schema = boost::json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
        echo.handler = [](std::string, boost::json::object args) -> boost::asio::awaitable<Result<std::string>> {
            auto* text = args.if_contains("text");
            co_return std::string(text && text->is_string() ? text->get_string() : "");
        };
        std::vector<mcp::Tool> tools;
        tools.push_back(std::move(echo));
        if (more)
            for (auto& t : more(*store)) tools.push_back(std::move(t));
        endpoint = std::make_shared<const mcp::McpEndpoint>(*store, std::move(tools));
    }
    ~McpFixture() {
        endpoint.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    McpFixture(const McpFixture&) = delete;
    McpFixture& operator=(const McpFixture&) = delete;

    std::shared_ptr<const mcp::McpEndpoint> endpoint;

private:
    std::filesystem::path dir_;
};

}  // namespace orvane::bench
