#pragma once
// A loopback HTTP/1.1 server on a thread of its own, answering with a function the test gives.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::fakes {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Answer {
    Response response;
    // Wait this long before answering (a hanging server).
    std::chrono::milliseconds delay{0};
};

class FakeHttp {
public:
    using Handler = std::function<Answer(const Request&)>;
    explicit FakeHttp(Handler handler);
    ~FakeHttp();
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request received so far.
    std::vector<Request> requests() const;

    static Response json(unsigned status, std::string body);
    static Response text(unsigned status, std::string body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace orvane::fakes
