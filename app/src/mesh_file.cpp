#include "mesh_file.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/task_group.hpp"
#include "data_dir.hpp"

namespace orvane::mesh_file {

namespace asio = boost::asio;

namespace {

std::optional<std::string> read_content(const std::filesystem::path& p) {
    auto r = files::read_file(p);
    if (!r) return std::nullopt;
    return std::move(*r);
}

asio::awaitable<void> poll(std::weak_ptr<MeshFile> weak, std::filesystem::path path, watch::Sender<std::uint64_t>* sender,
                           std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool have_last = false;
    std::optional<std::string> last;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            auto content = read_content(path);
            if (!have_last) {
                have_last = true;
                last = std::move(content);
            } else if (content != last) {
                sender->send(std::make_shared<const std::uint64_t>(*sender->borrow() + 1));
                last = std::move(content);
            }
        }
        timer.expires_after(period);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

std::shared_ptr<MeshFile> MeshFile::create(TaskGroup& tasks, const std::filesystem::path& data_dir,
                                           std::chrono::milliseconds period) {
    auto self = std::shared_ptr<MeshFile>(new MeshFile(data_dir::Layout{data_dir}.cloud_json()));
    // The poll holds the source weakly; the sender it raises lives in the source, which the poll
    // checks is alive before each use.
    tasks.spawn(poll(self, self->path_, &self->changes_, period));
    return self;
}

membership::MeshStatus MeshFile::status() const { return status_of(read_content(path_)); }

membership::MeshStatus MeshFile::status_of(const std::optional<std::string>& content) {
    membership::MeshStatus s;
    if (!content) return s;
    auto doc = json::parse(*content);
    if (!doc) return s;
    s.state = "running";
    if (!doc->is_object()) return s;
    const auto& o = doc->as_object();
    using json::lenient::string_at;
    s.origin = string_at(o, "origin");
    s.station = string_at(o, "station");
    s.workspace = string_at(o, "workspace_name");
    s.workspaceId = string_at(o, "workspace");
    s.name = string_at(o, "name");
    s.removedAt = json::lenient::unsigned_at(o, "removed_at");
    if (s.removedAt) s.state = "removed";
    return s;
}

}  // namespace orvane::mesh_file
