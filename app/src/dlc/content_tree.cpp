/*
 * Paths are derived from one process-wide root kept behind a mutex, and listings are read from
 * disk anew on each call. SetContentRoot has to run before DlcFolder, CreateDlcFolders,
 * ListInstalled or ListStaged, since these reach the root through ContentRoot and throw without
 * it; functions handed a folder or root do not touch that state. ContentFolderName ties a package
 * file to its installed folder: ListStaged drops a file once IsInstalled finds the folder and
 * header under the cut name.
 */
#include "dlc/content_tree.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <vantor/string_util.h>
#include <vantor/vfs/stfs.h>

#include "dlc/package_file.h"

namespace quenmark::dlc {

namespace {

namespace fs = std::filesystem;

struct RootStore {
  std::mutex mutex;
  fs::path root;
};

// A function-local static is built on first use and under the language's own lock, so even a call
// during static initialization finds a ready store.
RootStore& Root() {
  static RootStore store;
  return store;
}

void SortByName(std::vector<ContentItem>& items) {
  std::sort(items.begin(), items.end(), [](const ContentItem& a, const ContentItem& b) { return a.name < b.name; });
}

std::string PackageName(const fs::path& path) {
  std::string name;
  if (std::optional<vantor::filesystem::StfsHeader> header = vantor::filesystem::StfsContainerDevice::ReadPackageHeader(path)) {
    name = DisplayNameToUtf8(header->display_names);
  }
  return name.empty() ? vantor::path_to_utf8(path.filename()) : name;
}

}  // namespace

void SetContentRoot(fs::path root) {
  RootStore& store = Root();
  std::lock_guard lock(store.mutex);
  store.root = std::move(root);
}

fs::path ContentRoot() {
  RootStore& store = Root();
  std::lock_guard lock(store.mutex);
  // An empty root counts as unset, because joining onto it would give a DLC folder relative to the
  // working directory.
  if (store.root.empty()) throw std::logic_error("Content root was not initialized by the application");
  return store.root;
}

fs::path DlcFolder() { return DlcFolderOf(ContentRoot()); }

fs::path DlcFolderOf(const fs::path& content_root) {
  return content_root / kProfileFolderName / kTitleFolderName / kContentTypeFolderName;
}

fs::path InstallStageOf(const fs::path& content_root) { return content_root / ".stfs_stage"; }

fs::path HeaderPath(const fs::path& dlc_folder, const fs::path& name) {
  // concat keeps dots inside the name: "a.b" becomes "a.b.header", where replacing the extension
  // would give "a.header".
  return dlc_folder.parent_path() / "Headers" / kContentTypeFolderName / fs::path(name).concat(".header");
}

std::string ContentFolderName(std::string_view file_name) {
  if (file_name.size() <= kFileNameWidth) return std::string(file_name);
  // The byte at index `length` is the first one cut off. If it is a continuation byte, the cut
  // lies inside a character and moves back: with 41 ASCII bytes and then a two-byte character,
  // byte 42 is its second half, so 41 bytes stay.
  std::size_t length = kFileNameWidth;
  while (length > 0 && (static_cast<unsigned char>(file_name[length]) & 0xC0) == 0x80) --length;
  // Windows drops trailing spaces and dots from a name it creates, so a cut that ends in
  // them would name a folder and a header that no longer match there. Both are ASCII and
  // never part of a longer UTF-8 sequence. A cut of nothing else keeps them.
  std::size_t trimmed = length;
  while (trimmed > 0 && (file_name[trimmed - 1] == ' ' || file_name[trimmed - 1] == '.')) --trimmed;
  return std::string(file_name.substr(0, trimmed > 0 ? trimmed : length));
}

bool CreateDlcFolders(std::string& error) {
  std::error_code failure;
  fs::create_directories(DlcFolder(), failure);
  if (failure) {
    error = "Failed to create DLC folders: " + failure.message();
    return false;
  }
  return true;
}

std::vector<ContentItem> FindPackages(const fs::path& folder) {
  std::vector<ContentItem> items;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return items;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; ++it) {
    if (IsStfsPackage(it->path())) items.push_back({PackageName(it->path()), it->path(), true});
  }
  SortByName(items);
  return items;
}

std::vector<ContentItem> ListInstalled() {
  const fs::path dlc_folder = DlcFolder();
  std::vector<ContentItem> items;
  std::error_code error;
  if (!fs::is_directory(dlc_folder, error)) return items;
  for (fs::directory_iterator it(dlc_folder, error), end; !error && it != end; it.increment(error)) {
    // Kept apart from `error`, which ends the loop: one entry with an unreadable status is skipped
    // and the rest are still listed.
    std::error_code status_error;
    if (!fs::is_directory(it->path(), status_error)) continue;
    const SavedHeader header = ReadSavedHeader(HeaderPath(dlc_folder, it->path().filename()));
    std::string name = header.valid ? DisplayNameToUtf8(header.bytes.data() + kHeaderDisplayNameOffset) : std::string();
    if (name.empty()) name = vantor::path_to_utf8(it->path().filename());
    items.push_back({std::move(name), it->path(), false});
  }
  SortByName(items);
  return items;
}

// The folder alone is not enough. One without a whole header is shown by ListInstalled, yet its
// package remains in ListStaged.
bool IsInstalled(const fs::path& dlc_folder, const ContentItem& item) {
  const fs::path name = vantor::to_path(ContentFolderName(vantor::path_to_utf8(item.path.filename())));
  std::error_code error;
  return fs::is_directory(dlc_folder / name, error) && ReadSavedHeader(HeaderPath(dlc_folder, name)).valid;
}

std::vector<ContentItem> ListStaged(const fs::path& staging_folder) {
  std::vector<ContentItem> items = FindPackages(staging_folder);
  const fs::path dlc_folder = DlcFolder();
  std::erase_if(items, [&](const ContentItem& item) { return IsInstalled(dlc_folder, item); });
  return items;
}

}  // namespace quenmark::dlc
