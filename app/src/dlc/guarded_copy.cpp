#include "dlc/guarded_copy.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <vantor/string_util.h>

#include "dlc/content_tree.h"
#include "dlc/package_file.h"
#include "platform/files.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::dlc {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRefusesLinks = "DLC copy refuses symbolic links.";

bool IsLink(const fs::path& path) {
  std::error_code error;
  return platform::InspectNoFollow(path, error) == platform::FileKind::Symlink;
}

// Equal sizes (a size that cannot be read throws) and equal bytes to the end of both.
bool SameBytes(const fs::path& a, const fs::path& b) {
  platform::InputFile x(a);
  platform::InputFile y(b);
  if (!x || !y) return false;
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> buffer_x(1 << 16);
  std::vector<char> buffer_y(1 << 16);
  while (true) {
    x.read(buffer_x.data(), static_cast<std::streamsize>(buffer_x.size()));
    y.read(buffer_y.data(), static_cast<std::streamsize>(buffer_y.size()));
    if (x.bad() || y.bad() || x.gcount() != y.gcount()) return false;
    if (!std::equal(buffer_x.begin(), buffer_x.begin() + x.gcount(), buffer_y.begin())) return false;
    if (x.eof() || y.eof()) return x.eof() && y.eof();
  }
}

// The chosen folder's own name, also when its path ends in a separator.
fs::path FolderName(const fs::path& folder) {
  const fs::path name = folder.filename();
  return name.empty() ? folder.parent_path().filename() : name;
}

// Creates the folder and its missing parents, noting each one made.
bool CreateFolders(const fs::path& folder, std::vector<fs::path>* created) {
  std::vector<fs::path> missing;
  std::error_code status_error;
  for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, status_error)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::error_code failure;
  fs::create_directories(folder, failure);
  if (failure) return false;
  if (created) created->insert(created->end(), missing.rbegin(), missing.rend());
  return true;
}

// Takes away what a failed install made, newest first: its files, and its
// folders once they are empty. Nothing that was there before is on the list.
void RemoveCreated(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ignored;
    fs::remove(*it, ignored);
  }
}

bool SourceIsFolder(const fs::path& source, std::string& error) {
  // A status that cannot be read for another reason than absence throws "status".
  if (fs::is_directory(fs::status(source))) return true;
  error = "Source is not a folder: " + vantor::path_to_utf8(source);
  return false;
}

}  // namespace

bool CopyDlcFile(const fs::path& source, const fs::path& destination, std::string& error,
                 std::vector<fs::path>* created) {
  if (IsLink(source) || IsLink(destination)) {
    error = kRefusesLinks;
    return false;
  }
  std::error_code status_error;
  if (fs::exists(fs::status(destination, status_error))) {
    if (SameBytes(source, destination)) return true;
    error = "DLC conflict: " + vantor::path_to_utf8(source) + " / " + vantor::path_to_utf8(destination) +
            ". Both copies preserved.";
    return false;
  }
  // A name taken since the check above is not written through: the new file is created
  // exclusively, and a copy that fails half-way removes what it made itself.
  if (const std::error_code failure = platform::CopyToNewFile(source, destination, platform::OutputMode::Exclusive)) {
    error = "Failed to copy DLC: " + failure.message();
    return false;
  }
  if (created) created->push_back(destination);
  return true;
}

bool CopyFolder(const fs::path& source, const fs::path& destination, std::string& error, bool skip_packages,
                std::vector<fs::path>* created) {
  if (!CreateFolders(destination, created)) {
    error = "Failed to create destination: " + vantor::path_to_utf8(destination);
    return false;
  }
  std::error_code listing;
  fs::directory_iterator it(source, fs::directory_options::skip_permission_denied, listing);
  for (const fs::directory_iterator end; !listing && it != end; ++it) {
    const fs::path target = destination / it->path().filename();
    if (IsLink(it->path())) {
      error = kRefusesLinks;
      return false;
    }
    std::error_code status_error;
    if (fs::is_directory(it->path(), status_error)) {
      if (!CopyFolder(it->path(), target, error, skip_packages, created)) return false;
    } else if (skip_packages && IsStfsPackage(it->path())) {
      continue;
    } else if (!CopyDlcFile(it->path(), target, error, created)) {
      return false;
    }
  }
  return true;
}

bool MirrorFolder(const fs::path& source, const fs::path& destination, std::string& error) {
  try {
    return CopyFolder(source, destination, error, true);
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
}

namespace {

// The extracted content under its folders in the DLC folder, noting what it made.
bool CopyExtractedFolder(const fs::path& source, std::string& error, std::vector<fs::path>& created) {
  const fs::path dlc_folder = DlcFolder();
  const fs::path own_folder = dlc_folder / FolderName(source);
  const fs::path inner = source / kTitleFolderName / kContentTypeFolderName;
  std::error_code status_error;
  if (!fs::is_directory(inner, status_error)) return CopyFolder(source, own_folder, error, false, &created);
  bool any_folder = false;
  std::error_code listing;
  fs::directory_iterator it(inner, listing);
  for (const fs::directory_iterator end; !listing && it != end; ++it) {
    std::error_code entry_error;
    if (!fs::is_directory(it->path(), entry_error)) continue;
    any_folder = true;
    if (!CopyFolder(it->path(), dlc_folder / it->path().filename(), error, false, &created)) return false;
  }
  return any_folder || CopyFolder(inner, own_folder, error, false, &created);
}

}  // namespace

int InstallFolder(const fs::path& source, const fs::path& staging_folder, std::string& error) {
  if (!SourceIsFolder(source, error)) return -1;
  const std::vector<ContentItem> packages = FindPackages(source);
  if (packages.empty()) return InstallExtractedFolder(source, error) ? 0 : -1;
  if (staging_folder.empty()) {
    error = "DLC package staging is disabled in the active configuration.";
    return -1;
  }
  std::error_code failure;
  fs::create_directories(staging_folder, failure);
  if (failure) {
    error = "Failed to create " + vantor::path_to_utf8(staging_folder) + ": " + failure.message();
    return -1;
  }
  // A failed install stages none of its packages: a part of them would install
  // at the next start as if the install had worked.
  std::vector<fs::path> created;
  for (const ContentItem& package : packages) {
    if (!CopyDlcFile(package.path, staging_folder / package.path.filename(), error, &created)) {
      RemoveCreated(created);
      return -1;
    }
  }
  return static_cast<int>(packages.size());
}

bool InstallExtractedFolder(const fs::path& source, std::string& error) {
  if (!SourceIsFolder(source, error)) return false;
  if (!CreateDlcFolders(error)) return false;
  // A failed install leaves nothing of its own in the DLC folder, where a
  // part of it would be listed as installed.
  std::vector<fs::path> created;
  try {
    if (CopyExtractedFolder(source, error, created)) return true;
  } catch (...) {
    RemoveCreated(created);
    throw;
  }
  RemoveCreated(created);
  return false;
}

}  // namespace quenmark::dlc
