#include "presence.hpp"

#include <boost/json/object.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "data_dir.hpp"
#include "identity.hpp"

namespace orvane::station {

void write_presence(const std::filesystem::path& data_dir, bool online, const std::optional<std::string>& error) {
    const data_dir::Layout layout{data_dir};
    // A failure here shows in the write below.
    (void)files::create_dirs(layout.run().dir, 0700);
    boost::json::object record;
    record["online"] = online;
    record["at"] = now_secs();
    if (error) record["error"] = *error;
    else record["error"] = nullptr;
    auto written = files::write_in_place(layout.run().presence_json(), json::write(record) + "\n");
    if (!written) log::warn("presence.json not written", {{"error", written.error().full()}});
}

}  // namespace orvane::station
