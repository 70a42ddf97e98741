#pragma once
// Members' files: the staged upload's name and clean-up, the path rules of session files and
// attachments, the content types of served files and the quotes of a posted message.
//
// Files members name are opened in their folder by one rule (`own_files::open_upload`): agents
// write their workspaces on outside input, so neither a link in place of `uploads/` or below it
// nor a hard link placed there may lead a member's request to a file elsewhere (a key, the
// station's configuration, the station's own process files).
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "admin/request.hpp"
#include "base/error.hpp"
#include "own_files.hpp"
#include "store/records.hpp"

namespace orvane::admin {
struct AdminWiring;
}

namespace orvane::admin::files {

// The largest staged upload: one byte more is refused.
inline constexpr std::uint64_t kUploadLimit = 52'428'800;
inline constexpr std::string_view kTooLarge = "文件太大了，最多 50 MB";
// Staged files older than this go before the next upload.
inline constexpr std::chrono::seconds kStagedAge{86'400};
inline constexpr std::string_view kNoSuchFile = "没有这个文件";
inline constexpr std::string_view kNotUploaded = "附件不在上传目录里";

// The path made lexically absolute and clean: "." parts dropped, each ".." removing the part
// before it (never above "/"); the disk is not touched. The empty path gives "/".
std::filesystem::path clean(const std::filesystem::path& path);
// Whether `path` lies strictly inside `dir`, component by component (both clean).
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// The content type by the path's extension, compared without ASCII case;
// "application/octet-stream" when it is unknown or missing.
std::string_view mime(const std::filesystem::path& path);

// Appends `text` to `out` with every character below U+0020 as "_".
void mask_controls(std::string_view text, std::string& out);
// A client's file name as it is stored: the part after the last "/" or "\", controls masked,
// leading "." removed, at most 120 characters, "file" when nothing is left.
std::string clean_name(std::string_view name);
// The part of a name after its last "/" or "\".
std::string_view last_part(std::string_view name);

// Removes the regular files (links not followed) of the folder last modified more than
// `kStagedAge` before `now`; exactly that age, unreadable or future times stay. Never fails.
// Blocking.
void drop_old_uploads(const std::filesystem::path& dir,
                      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// The quotes of a posted message: the first 20 entries of a JSON list, each with a non-blank
// text; none for an absent value or one that is not a list.
std::vector<store::Quote> quotes_of(const boost::json::value* value);

// One attachment entry checked against the thread's session folders (clean, in join order) and
// the staging folder: a staged file moves into the first session folder (not through a link in
// its place); the path must then name a file strictly inside a session folder that
// `own_files::open_upload` opens with `own`. Blocking.
Result<store::Attachment> check_attachment(const boost::json::value& entry,
                                           const std::vector<std::filesystem::path>& folders,
                                           const std::filesystem::path& staging, const own_files::OwnFiles& own);

// ---- The operations (admin/file_routes.cpp)
// The staging folder: <data>/uploads.
std::filesystem::path staged(const AdminWiring& wiring);
// The station's own files and the machine's logins, as configured: no member's file is one.
own_files::Station own_station(const AdminWiring& wiring);
// POST /uploads: the body stored new in the staging folder under a stamped, cleaned name, in the
// room the wiring's `staged_book` gives the member.
boost::asio::awaitable<Result<Answer>> upload(const AdminWiring& wiring, std::string member, const Asked& asked,
                                              std::string_view body);
// GET /sessions/{key}/files: a file of the session's uploads folder, or its thumbnail.
boost::asio::awaitable<Result<Answer>> session_file(const AdminWiring& wiring, std::string key, const Asked& asked);
// The attachments of a message posted to the thread (its body's "attachments" value), each
// checked and a staged one moved into the thread's first session's uploads folder.
boost::asio::awaitable<Result<std::vector<store::Attachment>>> attachments(const AdminWiring& wiring,
                                                                          std::int64_t thread,
                                                                          const boost::json::value* value);

}  // namespace orvane::admin::files
