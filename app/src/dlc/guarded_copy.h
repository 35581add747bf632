// Copies into the content tree that never overwrite: an identical existing
// file counts as copied, a different one is a conflict that keeps both, and
// symbolic links are refused. Extracted DLC chosen on the DLC page goes into
// the tree this way; package files go to the staging folder for the next start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenmark::dlc {

// One file. Errors: "DLC copy refuses symbolic links.", "DLC conflict: <source>
// / <destination>. Both copies preserved.", "Failed to copy DLC: <message>".
// A file it makes is added to `created` when given.
bool CopyDlcFile(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error,
                 std::vector<std::filesystem::path>* created = nullptr);
// A folder, recursively, stopping at the first failure; package files are
// passed over with skip_packages. Filesystem errors of listing propagate.
// The folders and files it makes are added to `created` when given, in the
// order made.
bool CopyFolder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error,
                bool skip_packages, std::vector<std::filesystem::path>* created = nullptr);
// CopyFolder without package files; a raised error becomes the error text.
bool MirrorFolder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error);

// Installs a chosen folder: its package files are copied flat into the staging
// folder (their number returned), or, without packages, its extracted content
// goes into the DLC folder (0 returned); -1 on failure with the error text.
// A failed install removes the files and folders it made (never one that was
// there before), so that nothing of it is listed or installed later.
int InstallFolder(const std::filesystem::path& source, const std::filesystem::path& staging_folder, std::string& error);
bool InstallExtractedFolder(const std::filesystem::path& source, std::string& error);

}  // namespace quenmark::dlc
