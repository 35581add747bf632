// The guest's file systems: devices mounted under names such as
// "\Device\Cdrom0", symbolic links such as "game:" and "update:", and the
// entries and files they resolve to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/system/xobject.h"

namespace vantor::filesystem {

using system::X_STATUS;

inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

class Device;
class Entry;

// An open file. Release it once with Destroy (or hold it in a FilePtr).
class File {
 public:
  explicit File(Entry* entry) : entry_(entry) {}
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Entry* entry() const { return entry_; }
  // Reads up to buffer_length bytes at byte_offset; bytes_read receives the
  // count (0 at or past the end). Not a failure to read past the end.
  virtual X_STATUS ReadSync(void* buffer, size_t buffer_length, size_t byte_offset, size_t* out_bytes_read) = 0;
  X_STATUS read(void* buffer, size_t buffer_length, size_t byte_offset, size_t* out_bytes_read) {
    return ReadSync(buffer, buffer_length, byte_offset, out_bytes_read);
  }
  void Destroy() { delete this; }

 private:
  Entry* entry_;
};

struct FileDeleter {
  void operator()(File* file) const { file->Destroy(); }
};
using FilePtr = std::unique_ptr<File, FileDeleter>;

// One file or folder of a device.
class Entry {
 public:
  Entry(Device* device, Entry* parent, std::string name);
  virtual ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  Device* device() const { return device_; }
  Entry* parent() const { return parent_; }
  const std::string& name() const { return name_; }
  // Path inside the device, with "\" separators and no leading one.
  std::string path() const;
  uint32_t attributes() const { return attributes_; }
  bool is_directory() const { return (attributes_ & kFileAttributeDirectory) != 0; }
  uint64_t size() const { return size_; }
  // Host file of a host-folder entry (empty otherwise).
  const std::filesystem::path& host_path() const { return host_path_; }
  // Byte offset and length of a disc-image entry's data in the image file.
  uint64_t data_offset() const { return data_offset_; }
  uint64_t data_size() const { return data_size_; }

  // Children (folders of disc images are complete; host folders fill in as
  // they are resolved or listed).
  virtual std::vector<Entry*> children();
  // The child of that name, compared without case; null when there is none.
  virtual Entry* GetChild(std::string_view name);

  // Opens the entry for reading. X_STATUS_SUCCESS and a file, or a failure.
  virtual X_STATUS Open(uint32_t desired_access, File** out_file) = 0;
  FilePtr OpenForReading();

 protected:
  Device* device_;
  Entry* parent_;
  std::string name_;
  uint32_t attributes_ = 0;
  uint64_t size_ = 0;
  std::filesystem::path host_path_;
  uint64_t data_offset_ = 0;
  uint64_t data_size_ = 0;
  std::vector<std::unique_ptr<Entry>> children_;
};

class Device {
 public:
  explicit Device(std::string mount_path) : mount_path_(std::move(mount_path)) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& mount_path() const { return mount_path_; }
  // Prepares the device; false when it cannot be read (missing folder,
  // damaged image).
  virtual bool Initialize() = 0;
  virtual bool is_read_only() const { return true; }
  // Resolves a path inside the device ("\" or "/" separators, names without
  // case); "" or "\" is the root. Null when nothing is there or a name is
  // "." or "..".
  virtual Entry* ResolvePath(std::string_view path) = 0;

 private:
  std::string mount_path_;
};

// Splits a guest path into names ("\" and "/" both separate; empty parts go).
std::vector<std::string> SplitGuestPath(std::string_view path);
// Case-insensitive comparison of two names (ASCII letters only fold).
bool NamesEqual(std::string_view a, std::string_view b);
// Walks path from root by names; null when a name is missing, "." or "..".
Entry* ResolveEntryPath(Entry* root, std::string_view path);

class VirtualFileSystem {
 public:
  VirtualFileSystem();
  ~VirtualFileSystem();
  VirtualFileSystem(const VirtualFileSystem&) = delete;
  VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

  // Mounts a device under its mount path; false when that path is taken.
  bool RegisterDevice(std::unique_ptr<Device> device);
  bool UnregisterDevice(std::string_view mount_path);
  // A link such as "game:" to a target such as "\Device\Cdrom0".
  bool RegisterSymbolicLink(std::string_view path, std::string_view target);
  bool UnregisterSymbolicLink(std::string_view path);
  Device* FindDevice(std::string_view mount_path);

  // Resolves a guest path ("game:\default.xex", "\Device\Cdrom0\a\b") to an
  // entry, or null.
  Entry* ResolvePath(std::string_view path);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> symlinks_;  // lower-case link -> target
};

}  // namespace vantor::filesystem
