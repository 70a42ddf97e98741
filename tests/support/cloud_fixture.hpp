#pragma once
// A station enrolled at the loopback cloud, for the tests of its signed requests: its key, its
// record naming the fake's origin, the shared state, and the threads its requests wait on.
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "asio_test.hpp"
#include "cloud.hpp"
#include "cloud_post.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "temp_dir.hpp"

namespace orvane::testing {

struct EnrolledAtFakeCloud {
    EnrolledAtFakeCloud() {
        key = *station::load_or_create_secret_key(dir.path());
        id = station::station_id(key);
        cloud.expect_station(id);
        station::CloudState s;
        s.origin = cloud.origin();
        s.station = id;
        s.workspace = "w1";
        s.workspace_name = "Workspace";
        s.name = "mac";
        (void)station::write_cloud_json(dir.path(), s);
        shared = std::make_shared<station::SharedCloud>(dir.path(), s);
        client.pool = &threads;
    }
    ~EnrolledAtFakeCloud() { threads.join(); }

    TempDir dir;
    fakes::FakeCloud cloud;
    station::SecretKey key;
    std::string id;
    std::shared_ptr<station::SharedCloud> shared;
    // The test's loop outlives the client's thread, which hands its answers to it.
    Loop loop;
    boost::asio::thread_pool threads{1};
    station::CloudClient client;
};

}  // namespace orvane::testing
