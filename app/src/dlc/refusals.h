// The refusal list "dlc-refused.json": installed packages that carried a
// module signed with a developer console's key, remembered so that the next
// start moves them out of the content tree and tells the player.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenmark::dlc {

struct Refusal {
  std::string package;  // the package's folder name in the DLC folder
  std::string module;   // the refused module's file name
  std::string name;     // the package's display name, filled in at the next start
};

// <data root>/"dlc-refused.json" and the aside folder <data root>/"dlc-refused".
std::filesystem::path RefusalsPath(const std::filesystem::path& data_root);
std::filesystem::path RefusedFolder(const std::filesystem::path& data_root);

// Whether a recorded package name can only name one entry inside the DLC
// folder and the aside folder: one path component, not "." or "..", at most
// 42 bytes, no NUL or separator.
bool IsPlainPackageName(std::string_view package);

// The package folders of the DLC folder holding a file of the module's name
// (A-Z compared as a-z), in listing order, each at most once.
std::vector<std::string> FindModulePackages(const std::filesystem::path& dlc_folder, std::string_view module_name);

// The list in file order; anything unreadable reads as an empty list and
// entries without a plain package name are passed over.
std::vector<Refusal> ReadRefusals(const std::filesystem::path& path);
// Merges the entries into the list (a package already listed only takes a
// name it lacks) and replaces the file through "<path>.tmp".
bool WriteRefusals(const std::filesystem::path& path, const std::vector<Refusal>& entries);

// Records the installed packages holding a refused module in the list and
// answers the outcome: "no-package", "recorded" or "not-saved". Never logs:
// it runs inside the log sink.
std::string RecordRefusal(const std::filesystem::path& dlc_folder, const std::filesystem::path& list_path,
                          const std::string& module_name);

// Moves <DLC folder>/<package> to <aside folder>/<package>, replacing an older
// copy, and then its header file to <aside folder>/<package>".header". True
// when the package folder was moved.
bool MovePackageAside(const std::filesystem::path& dlc_folder, const std::filesystem::path& header_file,
                      const std::filesystem::path& aside_folder, const std::string& package);

}  // namespace quenmark::dlc
