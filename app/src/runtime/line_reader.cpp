#include "runtime/line_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/utf8.hpp"

namespace orvane::runtime::process {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 65536;
// Unfinished lines longer than this are kept in pieces of about this size and joined once
// their end arrives, each piece freed as it is copied: a huge line costs its size about once.
constexpr std::size_t kLongPiece = 1 << 20;
constexpr std::size_t kStderrLogBytes = 2000;

}  // namespace

Reader::Piece::Piece(std::string_view bytes) : bytes_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
}

Reader::Reader(Stream stream, std::string pending, LineHandler handler, std::string runtime, std::string label,
               std::shared_ptr<OutputEnd> end)
    : stream_(std::move(stream)),
      pending_(std::move(pending)),
      output_(static_cast<bool>(handler)),
      handler_(std::move(handler)),
      runtime_(std::move(runtime)),
      label_(std::move(label)),
      end_(std::move(end)) {}

Reader::~Reader() = default;

void Reader::start(TaskGroup* tasks) {
    // A refused start (the owner stopped) leaves the stream unread; the exit waits for its end
    // no longer than its bound.
    auto reading = [](std::shared_ptr<Reader> self) -> awaitable<void> { co_await self->run(); };
    (void)spawn_in(tasks, stream_.get_executor(), reading(shared_from_this()));
}

std::optional<oneshot::Receiver<Handback>> Reader::ask() {
    if (ended_ || asked_) return std::nullopt;
    asked_ = true;
    auto [tx, rx] = oneshot::channel<Handback>(stream_.get_executor());
    request_.emplace(std::move(tx));
    error_code ec;
    stream_.cancel(ec);
    return std::move(rx);
}

awaitable<void> Reader::run() {
    auto self = shared_from_this();
    deliver_lines();
    while (true) {
        if (request_) co_return give_back();
        // Reads go straight behind the pending bytes (up to 64 KiB at a time), so that every
        // byte is copied once more only when its line is handed out.
        const std::size_t before = pending_.size();
        pending_.resize_and_overwrite(before + kReadSize, [](char*, std::size_t n) { return n; });
        error_code ec;
        std::size_t n = co_await stream_.async_read_some(asio::buffer(pending_.data() + before, kReadSize),
                                                          asio::redirect_error(use_awaitable, ec));
        pending_.resize(before + n);
        // A hand-back wins over a read that completed at the same time: the bytes are carried.
        if (request_) co_return give_back();
        if (n > 0) deliver_lines();
        if (ec) co_return finish();
    }
}

void Reader::give_back() {
    ended_ = true;
    auto reply = std::move(*request_);
    request_.reset();
    // When the asker has gone, the pipe closes with the unsent reply.
    reply.send(Handback{std::move(stream_), take_long_line(pending_.size()), std::move(handler_)});
}

void Reader::finish() {
    // The rest after the last line end is the last line, with no byte removed.
    if (!pending_.empty() || !pieces_.empty()) emit(take_long_line(pending_.size()));
    // The buffer goes with the stream: owners keep ended children's records for a long time.
    std::string().swap(pending_);
    pieces_.clear();
    handler_ = nullptr;
    error_code ec;
    stream_.close(ec);
    ended_ = true;
    if (end_) end_->sender.send(std::make_shared<const bool>(true));
}

void Reader::emit(std::string_view line, bool ascii) {
    if (!output_) log_line(line);
    else if (ascii) handler_(std::string(line));
    else handler_(utf8::lossy(line));
}

void Reader::emit(std::string&& line) {
    if (!output_) return log_line(line);
    if (utf8::valid(line)) handler_(std::move(line));
    else handler_(utf8::lossy(line));
}

void Reader::log_line(std::string_view line) {
    if (!spdlog::default_logger_raw()->should_log(spdlog::level::debug)) return;
    // Enough raw bytes to decide every character that can land in the first 2,000 bytes.
    const std::string text = utf8::lossy(line.substr(0, kStderrLogBytes + 4));
    log::debug("runtime stderr",
               {{"runtime", runtime_}, {"label", label_}, {"line", utf8::first_bytes(text, kStderrLogBytes)}});
}

void Reader::deliver_lines() {
    // How far the pending bytes are known to be ASCII, checked in long runs rather than
    // line by line.
    ascii_end_ += utf8::ascii_prefix(std::string_view(pending_).substr(ascii_end_));
    std::size_t start = 0;
    std::size_t from = scanned_;
    while (from < pending_.size()) {
        const char* data = pending_.data();
        auto* nl = static_cast<const char*>(std::memchr(data + from, '\n', pending_.size() - from));
        if (!nl) break;
        std::size_t at = static_cast<std::size_t>(nl - data);
        if (!pieces_.empty()) {
            // The end of a long line: its pieces, then what stands before this line end.
            std::string line = take_long_line(at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            emit(std::move(line));
        } else {
            std::size_t end = at;
            if (end > start && data[end - 1] == '\r') --end;
            emit(std::string_view(data + start, end - start), at <= ascii_end_);
        }
        start = from = at + 1;
    }
    if (start > 0) pending_.erase(0, start);
    ascii_end_ = ascii_end_ > start ? ascii_end_ - start : 0;
    if (pending_.size() >= kLongPiece) {
        // No line end in it: the unfinished line grows by pieces, not by copying itself.
        pieces_.emplace_back(pending_);
        pending_.clear();
        ascii_end_ = 0;
    }
    scanned_ = pending_.size();
}

std::string Reader::take_long_line(std::size_t n) {
    if (pieces_.empty()) return n == pending_.size() ? std::move(pending_) : pending_.substr(0, n);
    std::size_t total = n;
    for (const auto& p : pieces_) total += p.view().size();
    std::string line;
    line.reserve(total);
    for (auto& p : pieces_) {
        line += p.view();
        p.release();
    }
    pieces_.clear();
    line.append(pending_, 0, n);
    return line;
}
}  // namespace orvane::runtime::process
