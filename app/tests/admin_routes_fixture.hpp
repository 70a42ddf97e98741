#pragma once
// The admin API over the hub fixture's hub and store, with a settings holder on the same data
// directory, a jobs service when a test asks for one, and requests sent through its request
// frame as a member of the test's choosing.
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "admin/admin.hpp"
#include "admin_ask.hpp"
#include "hub_fixture.hpp"
#include "jobs/jobs.hpp"
#include "settings.hpp"

namespace orvane::testing {

class AdminRoutesFixture : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        std::filesystem::create_directories(config->data_dir);
        std::ofstream(config->data_dir / "config.json") << R"({"http":{"port":0}})";
        settings = ok(settings::Settings::open(config->data_dir / "config.json", config->data_dir));
        api = make_api(false);
    }
    void TearDown() override {
        run(api->shutdown());
        if (jobs) jobs->close();
        HubFixture::TearDown();
    }

    std::shared_ptr<admin::AdminApi> make_api(bool dev) {
        admin::AdminWiring parts;
        parts.settings = settings;
        parts.store = store;
        parts.hub = hub;
        parts.jobs = jobs;
        parts.pool = &pool;
        parts.dev = dev;
        return admin::AdminApi::create(io.get_executor(), std::move(parts));
    }

    // A jobs service on the data directory, known to the hub and to a new admin API.
    void with_jobs() {
        jobs = ok(jobs::Jobs::create(io.get_executor(), store, pool, config->data_dir, {}, {}));
        hub->set_jobs(jobs);
        run(api->shutdown());
        api = make_api(false);
    }

    using Got = AdminGot;
    Got ask(std::string_view method, std::string target, std::string body = {}, std::string who = "a@x.test",
            std::string role = "member") {
        return ask_admin(*this, *api, method, std::move(target), std::move(body), std::move(who), std::move(role));
    }

    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<jobs::Jobs> jobs;
    std::shared_ptr<admin::AdminApi> api;
};

}  // namespace orvane::testing
