#pragma once
// A folder of the user's own in a place other users share (the system's temporary folder),
// where another user could have made the folder first, or planted a link in its place or
// inside it, to have the program write into a file of the player's.

#include <filesystem>
#include <string>
#include <system_error>

namespace quenmark::platform {

// Creates `folder` with access for this user alone when it is missing (its parent must
// exist), and answers whether it may be used: only a folder itself (not a link to one),
// owned by this user, that no other user may change. Empty when it may; otherwise the
// reason: errc::too_many_symbolic_link_levels for a link, errc::not_a_directory for
// anything else that is no folder, errc::permission_denied for a folder of another user
// or one that others may write to, or the error of the creation.
std::error_code MakePrivateFolder(const std::filesystem::path& folder);

// The decimal id of the user this process runs as.
std::string CurrentUserId();

}  // namespace quenmark::platform
