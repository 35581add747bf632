// The title's downloadable content in the content tree under the content root
// (the user data root), laid out as the runtime's content manager keeps it:
// <root>/"0000000000000000"/"4A3C91B2"/"00000002"/<content folder name>/ holds
// one installed package, its content header lies under "Headers" beside the
// type folder, and <root>/".stfs_stage" holds package files waiting to be
// installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::dlc {

inline constexpr std::string_view kProfileFolderName = "0000000000000000";
inline constexpr std::string_view kTitleFolderName = "4A3C91B2";
inline constexpr std::string_view kContentTypeFolderName = "00000002";
inline constexpr std::uint32_t kTitleId = 0x4A3C91B2;
inline constexpr std::uint32_t kDlcContentType = 2;
inline constexpr std::uint64_t kProfile = 0;

// One listed DLC item: an installed folder, or a package file waiting for the
// next start (staged).
struct ContentItem {
  std::string name;
  std::filesystem::path path;
  bool staged = false;
};

// The process-wide content root, stored by the DLC page each time it opens.
void SetContentRoot(std::filesystem::path root);
// A copy of it; throws std::logic_error while none (or an empty one) was stored.
std::filesystem::path ContentRoot();
// <content root>/"0000000000000000"/"4A3C91B2"/"00000002"; throws as ContentRoot.
std::filesystem::path DlcFolder();
// The same folder under a given content root.
std::filesystem::path DlcFolderOf(const std::filesystem::path& content_root);
// <content root>/".stfs_stage".
std::filesystem::path InstallStageOf(const std::filesystem::path& content_root);
// <DLC folder's parent>/"Headers"/"00000002"/<name>".header".
std::filesystem::path HeaderPath(const std::filesystem::path& dlc_folder, const std::filesystem::path& name);

// A package file's name cut to at most 42 bytes without splitting a UTF-8
// character, and without the spaces and dots the cut leaves at its end: the
// name of its folder in the DLC folder.
std::string ContentFolderName(std::string_view file_name);

// Creates the DLC folder with its parents; on failure writes
// "Failed to create DLC folders: " + the system's message.
bool CreateDlcFolders(std::string& error);

// The package files anywhere under a folder (linked folders not entered), each
// named by its package's display name or else its file name, sorted by name.
std::vector<ContentItem> FindPackages(const std::filesystem::path& folder);
// The folders of the DLC folder, named by their saved header's display name
// or else the folder name, sorted by name.
std::vector<ContentItem> ListInstalled();
// Whether a package file's content folder and a full header exist.
bool IsInstalled(const std::filesystem::path& dlc_folder, const ContentItem& item);
// The packages of the staging folder that are not installed yet.
std::vector<ContentItem> ListStaged(const std::filesystem::path& staging_folder);

}  // namespace quenmark::dlc
