/*
 * Presents a folder of the host as a device whose entry tree is filled in on demand. Initialize
 * builds the root entry, so it has to succeed before a path can resolve; after that, a lookup that
 * finds no cached child asks the host and keeps what it finds. Opening an entry refreshes its
 * attributes and size and yields a file that owns its own descriptor and reads straight from the
 * host. Entries are owned by their parents, and path lookups hold the device mutex because they
 * can add to the tree.
 */
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "vfs/posix_read.h"
#include "vantor/filesystem.h"
#include "vantor/vfs/devices.h"

namespace vantor::filesystem {

namespace {

namespace fs = std::filesystem;

class HostFile final : public File {
 public:
  HostFile(Entry* entry, int fd) : File(entry), fd_(fd) {}
  ~HostFile() override { ::close(fd_); }

  // The host file sets the end, not the entry's size_, so data appended after the open can be
  // read. At the end the read succeeds with 0 bytes.
  X_STATUS ReadSync(void* buffer, size_t buffer_length, size_t byte_offset, size_t* out_bytes_read) override {
    const int64_t read = detail::ReadAt(fd_, byte_offset, buffer, buffer_length);
    if (out_bytes_read) *out_bytes_read = read < 0 ? 0 : static_cast<size_t>(read);
    return read < 0 ? system::X_STATUS_UNSUCCESSFUL : system::X_STATUS_SUCCESS;
  }

 private:
  int fd_;
};

class HostEntry final : public Entry {
 public:
  HostEntry(Device* device, Entry* parent, std::string name, fs::path host_path) : Entry(device, parent, std::move(name)) {
    host_path_ = std::move(host_path);
    Refresh();
  }

  void Refresh() {
    std::error_code error;
    const bool directory = fs::is_directory(host_path_, error);
    attributes_ = directory ? kFileAttributeDirectory : kFileAttributeNormal;
    if (device_->is_read_only()) attributes_ |= kFileAttributeReadOnly;
    size_ = directory ? 0 : static_cast<uint64_t>(fs::file_size(host_path_, error));
    // On an error file_size returns the largest value of its type, which must not be left as a
    // size.
    if (error) size_ = 0;
  }

  Entry* GetChild(std::string_view name) override {
    // A NUL ends the name the host sees, so "..\0" would climb out of the
    // folder: such a name is no child.
    if (!is_directory() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
      return nullptr;
    }
    if (Entry* cached = Entry::GetChild(name)) {
      return cached;
    }
    // The exact name first, then any name that differs only in case.
    std::error_code error;
    fs::path exact = host_path_ / std::string(name);
    std::string found_name;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // child.
    if (fs::exists(fs::symlink_status(exact, error))) {
      found_name = std::string(name);
    } else {
      for (fs::directory_iterator it(host_path_, error), end; !error && it != end; it.increment(error)) {
        const std::string candidate = it->path().filename().string();
        if (NamesEqual(candidate, name)) {
          found_name = candidate;
          break;
        }
      }
    }
    if (found_name.empty()) return nullptr;
    children_.push_back(std::make_unique<HostEntry>(device_, this, found_name, host_path_ / found_name));
    return children_.back().get();
  }

  std::vector<Entry*> children() override {
    std::error_code error;
    if (is_directory()) {
      for (fs::directory_iterator it(host_path_, error), end; !error && it != end; it.increment(error)) {
        // GetChild adds names not yet cached and refuses those with a backslash, which POSIX
        // allows, so such files are not listed.
        GetChild(it->path().filename().string());
      }
    }
    return Entry::children();
  }

  X_STATUS Open(uint32_t, File** out_file) override {
    if (is_directory()) return system::X_STATUS_INVALID_PARAMETER;
    // A FIFO or a device put where a file of the folder was is not opened as one.
    const int fd = vantor::filesystem::OpenRegularFile(host_path_);
    if (fd < 0) return system::X_STATUS_NO_SUCH_FILE;
    Refresh();
    *out_file = new HostFile(this, fd);
    return system::X_STATUS_SUCCESS;
  }
};

}  // namespace

HostPathDevice::HostPathDevice(std::string mount_path, std::filesystem::path host_path, bool read_only,
                               bool create_missing)
    : Device(std::move(mount_path)), host_path_(std::move(host_path)), read_only_(read_only), create_missing_(create_missing) {}

HostPathDevice::~HostPathDevice() = default;

bool HostPathDevice::Initialize() {
  std::error_code error;
  if (!fs::is_directory(host_path_, error)) {
    // create_directories returns true only if it made a folder, so a regular file at this path
    // makes the mount fail.
    if (!create_missing_ || !fs::create_directories(host_path_, error)) {
      return false;
    }
  }
  std::lock_guard lock(mutex_);
  root_ = std::make_unique<HostEntry>(this, nullptr, std::string(), host_path_);
  return true;
}

Entry* HostPathDevice::ResolvePath(std::string_view path) {
  std::lock_guard lock(mutex_);
  return ResolveEntryPath(root_.get(), path);
}

}  // namespace vantor::filesystem
