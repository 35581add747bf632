#include "vantor/system/xam/content_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <safe_files.h>

#include "vantor/filesystem.h"
#include "vantor/logging.h"
#include "vantor/system/kernel_state.h"
#include "vantor/vfs/stfs.h"

namespace vantor::system::xam {

namespace {

namespace fs = std::filesystem;

LogCategoryId ContentCategory() {
  static const LogCategoryId id = RegisterLogCategory("xam");
  return id;
}

// A name that can only be one file or folder inside its parent: not empty,
// not "." or "..", no separators, drive colons or control characters.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// At most 42 bytes, cut where no UTF-8 sequence is split; the spaces and dots
// a cut leaves at the end go too, as Windows drops them from a folder name.
std::string CutName(std::string_view name) {
  if (name.size() <= 42) return std::string(name);
  size_t length = 42;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  size_t trimmed = length;
  while (trimmed > 0 && (name[trimmed - 1] == ' ' || name[trimmed - 1] == '.')) --trimmed;
  return std::string(name.substr(0, trimmed > 0 ? trimmed : length));
}

// Fills `buffer` unless the file ends first; the count read, or -1 on an error.
ssize_t ReadFull(int fd, std::vector<char>& buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

bool SameContents(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  const int x = vantor::filesystem::OpenRegularFile(a);
  const int y = vantor::filesystem::OpenRegularFile(b);
  bool same = x >= 0 && y >= 0;
  std::vector<char> buffer_x(1 << 16), buffer_y(1 << 16);
  while (same) {
    const ssize_t got_x = ReadFull(x, buffer_x);
    const ssize_t got_y = ReadFull(y, buffer_y);
    same = got_x >= 0 && got_x == got_y &&
           std::memcmp(buffer_x.data(), buffer_y.data(), static_cast<size_t>(got_x)) == 0;
    if (got_x == 0) break;
  }
  if (x >= 0) ::close(x);
  if (y >= 0) ::close(y);
  return same;
}

std::atomic<uint32_t> install_serial{0};

// The folder the installs stage their packages in: a folder of its own, never a link or
// another file put at its name (which is removed, not followed), or the stage would be
// written wherever that named.
bool MakeStageRoot(const fs::path& root) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(root, error);
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    fs::remove(root, error);
  } else {
    fs::create_directories(root.parent_path(), error);  // the content root may be new
  }
  fs::create_directory(root, error);
  status = fs::symlink_status(root, error);
  return !error && fs::is_directory(status);
}

// An install's staging folder under the stage root: removed with whatever it
// still holds however the install ends, and the stage root with it once no
// other install is using it, so a refused or damaged package leaves nothing.
class StageFolder {
 public:
  StageFolder(fs::path root, const fs::path& name) : root_(std::move(root)), path_(root_ / name) {}
  StageFolder(const StageFolder&) = delete;
  StageFolder& operator=(const StageFolder&) = delete;
  ~StageFolder() { Remove(); }

  const fs::path& path() const { return path_; }
  void Remove() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::remove(root_, ignored);  // only when empty
  }

 private:
  fs::path root_;
  fs::path path_;
};

}  // namespace

// --- XCONTENT_AGGREGATE_DATA ---------------------------------------------------------

std::string XCONTENT_AGGREGATE_DATA::file_name_text() const {
  return std::string(file_name, strnlen(file_name, sizeof(file_name)));
}

void XCONTENT_AGGREGATE_DATA::set_file_name(std::string_view name) {
  std::memset(file_name, 0, sizeof(file_name));
  std::memcpy(file_name, name.data(), std::min(name.size(), sizeof(file_name)));
}

std::u16string XCONTENT_AGGREGATE_DATA::display_name_text() const {
  std::u16string text;
  for (const auto& unit : display_name) {
    if (!unit.get()) break;
    text.push_back(unit.get());
  }
  return text;
}

void XCONTENT_AGGREGATE_DATA::set_display_name(std::u16string_view name) {
  for (auto& unit : display_name) unit = 0;
  for (size_t i = 0; i < name.size() && i < 127; ++i) display_name[i] = static_cast<uint16_t>(name[i]);
}

// --- ContentManager ---------------------------------------------------------------

ContentManager::ContentManager(KernelState* kernel_state, std::filesystem::path root, uint32_t title_id)
    : kernel_state_(kernel_state), root_(std::move(root)), title_id_(title_id) {}

ContentManager::~ContentManager() = default;

uint32_t ContentManager::title_id() const {
  if (title_id_ || !kernel_state_) return title_id_;
  return kernel_state_->title_id();
}

fs::path ContentManager::ContentTypeFolder(uint64_t xuid, uint32_t title_id, uint32_t content_type) const {
  return root_ / fmt::format("{:016X}", xuid) / fmt::format("{:08X}", title_id ? title_id : this->title_id()) /
         fmt::format("{:08X}", content_type);
}

fs::path ContentManager::ContentFolder(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const {
  return ContentTypeFolder(xuid, data.title_id, data.content_type) / data.file_name_text();
}

fs::path ContentManager::HeaderPath(uint64_t xuid, uint32_t title_id, uint32_t content_type,
                                    std::string_view file_name) const {
  return root_ / fmt::format("{:016X}", xuid) / fmt::format("{:08X}", title_id ? title_id : this->title_id()) / "Headers" /
         fmt::format("{:08X}", content_type) / (std::string(file_name) + ".header");
}

bool ContentManager::ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const {
  if (!IsPlainName(data.file_name_text())) return false;
  std::error_code error;
  return fs::is_directory(ContentFolder(xuid, data), error);
}

X_STATUS ContentManager::ReadContentHeaderFile(std::string_view file_name, uint64_t xuid, uint32_t title_id,
                                               uint32_t content_type, XCONTENT_AGGREGATE_DATA& out_data) const {
  if (!IsPlainName(file_name)) return X_STATUS_INVALID_PARAMETER;
  std::string bytes;
  XCONTENT_AGGREGATE_DATA data{};
  if (vantor::filesystem::ReadRegularFile(HeaderPath(xuid, title_id, content_type, file_name), kMaxHeaderFileBytes,
                                          bytes) != vantor::filesystem::ReadResult::kRead ||
      bytes.size() < sizeof(data)) {
    return X_STATUS_NO_SUCH_FILE;
  }
  std::memcpy(&data, bytes.data(), sizeof(data));
  out_data = data;
  return X_STATUS_SUCCESS;
}

X_STATUS ContentManager::WriteContentHeaderFile(uint64_t xuid, XCONTENT_AGGREGATE_DATA data, uint32_t) {
  const std::string name = data.file_name_text();
  if (!IsPlainName(name)) return X_STATUS_INVALID_PARAMETER;
  if (!data.title_id) data.title_id = title_id();
  const fs::path path = HeaderPath(xuid, data.title_id, data.content_type, name);
  std::lock_guard lock(mutex_);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  const std::error_code written =
      safe_files::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(&data), sizeof(data)));
  if (written) {
    if (auto* logger = GetLoggerRaw(ContentCategory())) {
      logger->warn("Content header {} not written: {}", path.string(), written.message());
    }
    return X_STATUS_UNSUCCESSFUL;
  }
  return X_STATUS_SUCCESS;
}

std::vector<XCONTENT_AGGREGATE_DATA> ContentManager::ListContent(uint32_t, uint64_t xuid, uint32_t content_type,
                                                                 uint32_t title_id) const {
  std::vector<XCONTENT_AGGREGATE_DATA> result;
  std::error_code error;
  const fs::path folder = ContentTypeFolder(xuid, title_id, content_type);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (!it->is_directory(status_error)) continue;
    const std::string name = it->path().filename().string();
    if (!IsPlainName(name) || name.size() > 42) continue;
    XCONTENT_AGGREGATE_DATA data{};
    if (!XSucceeded(ReadContentHeaderFile(name, xuid, title_id, content_type, data))) {
      data = XCONTENT_AGGREGATE_DATA{};
      data.content_type = content_type;
      data.title_id = title_id ? title_id : this->title_id();
      data.set_file_name(name);
      data.set_display_name(std::u16string(name.begin(), name.end()));
    }
    result.push_back(data);
  }
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return a.file_name_text() < b.file_name_text();
  });
  return result;
}

X_STATUS ContentManager::InstallContent(const fs::path& package_path) {
  auto* logger = GetLoggerRaw(ContentCategory());
  filesystem::StfsContainerDevice package("\\Device\\Package", package_path);
  if (!package.Initialize()) {
    if (logger) logger->warn("Not an STFS package that can be read: {}", package_path.string());
    return X_STATUS_INVALID_IMAGE_FORMAT;
  }
  // Every name from inside the package must be a plain name, or nothing is installed.
  for (filesystem::Entry* entry : package.all_entries()) {
    if (!IsPlainName(entry->name())) {
      if (logger) logger->warn("Package {} names '{}', which is not a plain file name; not installed",
                               package_path.filename().string(), entry->name());
      return X_STATUS_INVALID_PARAMETER;
    }
  }
  const std::string folder_name = CutName(package_path.filename().string());
  if (!IsPlainName(folder_name)) return X_STATUS_INVALID_PARAMETER;
  const filesystem::StfsHeader& header = package.header();
  // Only this title's downloadable content installs: another title's package,
  // or a save or profile of this one, would land where this title never looks
  // and be installed again at every start.
  const uint32_t own_title_id = title_id();
  if (header.title_id() != 0 && own_title_id != 0 && header.title_id() != own_title_id) {
    if (logger) {
      logger->warn("Package {} is for title {:08X}, not {:08X}; not installed", package_path.filename().string(),
                   header.title_id(), own_title_id);
    }
    return X_STATUS_INVALID_PARAMETER;
  }
  if (header.content_type() != 0 && header.content_type() != kContentTypeMarketplace) {
    if (logger) {
      logger->warn("Package {} holds content of type {:08X}, not downloadable content ({:08X}); not installed",
                   package_path.filename().string(), header.content_type(), kContentTypeMarketplace);
    }
    return X_STATUS_INVALID_PARAMETER;
  }
  const uint32_t title_id = header.title_id() ? header.title_id() : own_title_id;
  const uint32_t content_type = kContentTypeMarketplace;
  const fs::path target = ContentTypeFolder(0, title_id, content_type) / folder_name;

  std::unique_lock lock(mutex_);
  std::error_code error;
  // Extract beside the tree first; the content appears only once it is whole.
  const fs::path stage_root = root_ / ".vantor-install";
  if (!MakeStageRoot(stage_root)) {
    if (logger) {
      logger->warn("Package {}: cannot make the staging folder {}", package_path.filename().string(),
                   stage_root.string());
    }
    return X_STATUS_UNSUCCESSFUL;
  }
  StageFolder stage_folder(stage_root, fmt::format("{}-{}-{}", folder_name, ::getpid(), install_serial.fetch_add(1)));
  const fs::path& stage = stage_folder.path();
  fs::remove_all(stage, error);
  if (!fs::create_directory(stage, error)) return X_STATUS_UNSUCCESSFUL;
  std::vector<uint8_t> buffer(1 << 20);
  for (filesystem::Entry* entry : package.all_entries()) {
    const fs::path relative = fs::path(entry->path().empty() ? entry->name() : entry->path()).generic_string();
    fs::path path = stage;
    for (const std::string& part : filesystem::SplitGuestPath(entry->path())) path /= part;
    if (entry->is_directory()) {
      fs::create_directories(path, error);
      if (error) return X_STATUS_UNSUCCESSFUL;
      continue;
    }
    fs::create_directories(path.parent_path(), error);
    filesystem::FilePtr file = entry->OpenForReading();
    // Every name in the fresh stage is new: one already there was not made by this install.
    safe_files::NewFile out = safe_files::NewFile::Create(path, error);
    if (!file || !out.is_open()) {
      if (logger) logger->warn("Package {}: cannot read or write {}", package_path.filename().string(), relative.string());
      return X_STATUS_UNSUCCESSFUL;
    }
    for (uint64_t offset = 0; offset < entry->size();) {
      size_t read = 0;
      if (!XSucceeded(file->ReadSync(buffer.data(), buffer.size(), offset, &read)) || read == 0) {
        if (logger) logger->warn("Package {}: {} is damaged", package_path.filename().string(), relative.string());
        return X_STATUS_UNSUCCESSFUL;
      }
      if (const std::error_code written = out.Write(buffer.data(), read)) {
        if (logger) {
          logger->warn("Package {}: {} not written: {}", package_path.filename().string(), relative.string(),
                       written.message());
        }
        return X_STATUS_UNSUCCESSFUL;
      }
      offset += read;
    }
    if (out.Close(safe_files::Durability::kNone)) return X_STATUS_UNSUCCESSFUL;
  }

  // Into place: a new folder is moved whole; into an existing one (content
  // without a header) only files it lacks are moved, and a file that differs
  // refuses the install without changing anything.
  if (!fs::exists(target, error)) {
    fs::create_directories(target.parent_path(), error);
    fs::rename(stage, target, error);
    if (error) return X_STATUS_UNSUCCESSFUL;
  } else {
    std::vector<fs::path> missing;
    for (fs::recursive_directory_iterator it(stage, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const fs::path relative = fs::relative(it->path(), stage, error);
      const fs::path existing = target / relative;
      if (!fs::exists(existing)) {
        missing.push_back(relative);
      } else if (!SameContents(it->path(), existing)) {
        if (logger) logger->warn("Package {} differs from the installed {}; both kept as they were",
                                 package_path.filename().string(), existing.string());
        return X_STATUS_OBJECT_NAME_COLLISION;
      }
    }
    for (const fs::path& relative : missing) {
      fs::create_directories((target / relative).parent_path(), error);
      fs::rename(stage / relative, target / relative, error);
      if (error) return X_STATUS_UNSUCCESSFUL;
    }
  }
  stage_folder.Remove();

  XCONTENT_AGGREGATE_DATA data{};
  data.content_type = content_type;
  data.title_id = title_id;
  data.set_file_name(folder_name);
  data.set_display_name(header.display_name());
  lock.unlock();
  const X_STATUS status = WriteContentHeaderFile(0, data);
  if (logger && XSucceeded(status)) logger->info("Installed package {} into {}", package_path.filename().string(), target.string());
  return status;
}

}  // namespace vantor::system::xam
