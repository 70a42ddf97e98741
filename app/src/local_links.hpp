#pragma once
// Links to files of this machine in a post to the built-in chat: each one becomes an attachment
// of the post, and its destination the attachment's file name, so that a member on another
// device can open it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane::local_links {

// The text with every inline link (or image) to a local file pointing at the file's name,
// percent-encoded, and those files appended to `files` (a file already listed is not added
// again). Relative entries of `files` are taken below `workspace`. Every entry must name a file,
// and no two different files may share a name. The first fault ends the call with a message the
// agent can act on; `files` may then hold some added entries, and the caller posts nothing.
// Blocking: it inspects paths (metadata and canonical forms), never reads a file.
Result<std::string> prepare(std::string_view text, std::vector<std::string>& files,
                            const std::filesystem::path& workspace);

}  // namespace orvane::local_links
