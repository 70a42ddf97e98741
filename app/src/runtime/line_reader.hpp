#pragma once
// The readers of a runtime child's pipes: a task per pipe that cuts the bytes into lines and hands
// them to the owner (standard output) or to the log (standard error), and gives its pipe back,
// with the bytes not yet delivered, when the child is handed to the next binary.
//
// Internal to runtime/process.cpp; everything here runs on the event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped.hpp"
#include "base/oneshot.hpp"
#include "base/watch.hpp"
#include "runtime/process.hpp"

namespace orvane::runtime::process {

using Stream = boost::asio::posix::stream_descriptor;

// Turns true once the standard output reader reached the end of its stream. The exit is told
// only after that, so that nothing the child wrote follows its exit.
struct OutputEnd {
    watch::Sender<bool> sender{std::make_shared<const bool>(false)};
};

// What a reader gives back when asked to stop: its pipe, the bytes it read but did not
// deliver, and its line handler (kept so that a failed hand-over can serve the child again).
struct Handback {
    Stream stream;
    std::string pending;
    LineHandler handler;
};

// One reader task: cuts a pipe's bytes into lines and hands them to the handler (standard
// output) or to the log (standard error).
class Reader : public std::enable_shared_from_this<Reader> {
public:
    // With a handler the reader serves standard output, without one standard error.
    // `end` is told when the stream ends (standard output only).
    Reader(Stream stream, std::string pending, LineHandler handler, std::string runtime, std::string label,
           std::shared_ptr<OutputEnd> end = nullptr);
    ~Reader();

    // Starts reading, in `tasks` when given.
    void start(TaskGroup* tasks);

    // Asks the reader to stop and give its pipe back; nothing when it was asked before or ended.
    // A reader that goes away without answering closes the reply.
    std::optional<oneshot::Receiver<Handback>> ask();

private:
    // A piece of a long unfinished line, in pages of its own: freeing it gives the memory back to
    // the system at once, where a freed heap block could stay with the process.
    class Piece {
    public:
        explicit Piece(std::string_view bytes);
        std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
        void release() { bytes_.release(); }

    private:
        MappedBytes bytes_;
    };

    boost::asio::awaitable<void> run();
    void give_back();
    void finish();
    // `ascii`: the line is known to be ASCII, so it needs no check.
    void emit(std::string_view line, bool ascii = false);
    void emit(std::string&& line);
    void log_line(std::string_view line);
    // Delivers every complete line in the pending bytes; the rest moves to the front.
    void deliver_lines();
    // The long line's pieces and the first `n` pending bytes joined; each piece is freed once
    // copied, so the line and its pieces are never both whole in memory.
    std::string take_long_line(std::size_t n);

    Stream stream_;
    std::string pending_;
    std::vector<Piece> pieces_;        // the start of a long unfinished line
    std::size_t scanned_ = 0;          // no line end before this offset of pending_
    std::size_t ascii_end_ = 0;        // the pending bytes before this offset are ASCII
    bool output_;
    LineHandler handler_;
    std::string runtime_, label_;
    std::optional<oneshot::Sender<Handback>> request_;
    bool asked_ = false;
    bool ended_ = false;
    std::shared_ptr<OutputEnd> end_;
};

}  // namespace orvane::runtime::process
