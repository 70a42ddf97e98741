#pragma once
// The application's membership source: mesh/cloud.json, polled every 2 s.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "membership.hpp"

namespace orvane {
class TaskGroup;
}

namespace orvane::mesh_file {

class MeshFile : public membership::Mesh, public std::enable_shared_from_this<MeshFile> {
public:
    // Starts the poll task in the owner's group; it ends when the group stops or the source is gone.
    static std::shared_ptr<MeshFile> create(TaskGroup& tasks, const std::filesystem::path& data_dir,
                                            std::chrono::milliseconds period = std::chrono::seconds(2));

    membership::MeshStatus status() const override;
    watch::Receiver<std::uint64_t> changes() const override { return changes_.subscribe(); }

    // The status of a file's content (nothing: no readable file).
    static membership::MeshStatus status_of(const std::optional<std::string>& content);

private:
    explicit MeshFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    watch::Sender<std::uint64_t> changes_{std::make_shared<const std::uint64_t>(0)};
};

}  // namespace orvane::mesh_file
