// Devices of the virtual file system: a host folder and an XDVDFS disc image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vantor/vfs/virtual_file_system.h"

namespace vantor::filesystem {

// A host folder. Names are matched without case (the host's case may differ
// from the title's), "\" and "/" both separate.
class HostPathDevice : public Device {
 public:
  // With create_missing, Initialize creates the folder when it does not exist.
  HostPathDevice(std::string mount_path, std::filesystem::path host_path, bool read_only,
                 bool create_missing = false);
  ~HostPathDevice() override;

  bool Initialize() override;
  bool is_read_only() const override { return read_only_; }
  Entry* ResolvePath(std::string_view path) override;
  const std::filesystem::path& host_path() const { return host_path_; }

 private:
  std::filesystem::path host_path_;
  bool read_only_;
  bool create_missing_;
  std::mutex mutex_;
  std::unique_ptr<Entry> root_;
};

// An XDVDFS (GDFX) disc image: a bare game partition or a full disc image with
// the partition at one of the known offsets. The whole directory tree is read
// by Initialize; files are read from the image on demand.
class DiscImageDevice : public Device {
 public:
  static constexpr uint32_t kSectorSize = 2048;

  DiscImageDevice(std::string mount_path, std::filesystem::path image_path);
  ~DiscImageDevice() override;

  // False (and no entries) for an image without a volume descriptor at any
  // known partition offset, or with a directory table that leaves the image,
  // loops or is malformed.
  bool Initialize() override;
  Entry* ResolvePath(std::string_view path) override;

  uint64_t partition_offset() const { return partition_offset_; }
  uint64_t image_size() const { return image_size_; }
  // Reads from the image file (safe from any thread).
  bool ReadImage(uint64_t offset, void* buffer, size_t length, size_t* out_read) const;

 private:
  std::filesystem::path image_path_;
  int fd_ = -1;
  uint64_t image_size_ = 0;
  uint64_t partition_offset_ = 0;
  std::unique_ptr<Entry> root_;
};

// Reads the directory tree of an in-memory image by the same rules as
// DiscImageDevice (for tools and fuzzing). Answers the number of entries, or
// -1 when the image is not readable.
int64_t ScanDiscImage(const uint8_t* data, size_t size);

}  // namespace vantor::filesystem
