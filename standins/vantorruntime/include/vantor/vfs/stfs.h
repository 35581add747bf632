// STFS packages ("CON ", "LIVE", "PIRS"): the package header and a device that
// reads the package's files (4 KiB blocks with interleaved hash tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/vfs/virtual_file_system.h"

namespace vantor::filesystem {

// The package header as laid out in the file, 38,682 bytes (0x971A). All
// numbers big-endian; read them through the accessors.
struct StfsHeader {
  uint8_t magic[4];                  // 0x000
  uint8_t signature[0x228];          // 0x004
  uint8_t licenses[0x100];           // 0x22C
  uint8_t header_hash[0x14];         // 0x32C
  uint8_t header_size_be[4];         // 0x340
  uint8_t content_type_be[4];        // 0x344
  uint8_t metadata_version_be[4];    // 0x348
  uint8_t content_size_be[8];        // 0x34C
  uint8_t media_id_be[4];            // 0x354
  uint8_t version_be[4];             // 0x358
  uint8_t base_version_be[4];        // 0x35C
  uint8_t title_id_be[4];            // 0x360
  uint8_t platform;                  // 0x364
  uint8_t executable_type;           // 0x365
  uint8_t disc_number;               // 0x366
  uint8_t disc_in_set;               // 0x367
  uint8_t save_game_id_be[4];        // 0x368
  uint8_t console_id[5];             // 0x36C
  uint8_t profile_id[8];             // 0x371
  uint8_t volume_descriptor[0x24];   // 0x379
  uint8_t data_file_count[4];        // 0x39D
  uint8_t data_file_size[8];         // 0x3A1
  uint8_t descriptor_type_be[4];     // 0x3A9: 0 STFS, 1 SVOD
  uint8_t reserved[4];               // 0x3AD
  uint8_t metadata_v2[0x4C];         // 0x3B1
  uint8_t device_id[0x14];           // 0x3FD
  uint8_t display_names[0x900];      // 0x411: UTF-16BE, the first name first
  uint8_t display_descriptions[0x900];  // 0xD11
  uint8_t publisher_name[0x80];      // 0x1611
  uint8_t title_name[0x80];          // 0x1691
  uint8_t transfer_flags;            // 0x1711
  uint8_t thumbnail_size_be[4];      // 0x1712
  uint8_t title_thumbnail_size_be[4];  // 0x1716
  uint8_t thumbnail[0x4000];         // 0x171A
  uint8_t title_thumbnail[0x4000];   // 0x571A

  std::string_view magic_text() const { return {reinterpret_cast<const char*>(magic), 4}; }
  bool has_known_magic() const;
  uint32_t header_size() const;
  uint32_t content_type() const;
  uint32_t title_id() const;
  uint32_t descriptor_type() const;
  // The first display name (up to 128 UTF-16 units, to the first zero).
  std::u16string display_name() const;
};
static_assert(sizeof(StfsHeader) == 0x971A);
static_assert(offsetof(StfsHeader, display_names) == 1041);
static_assert(offsetof(StfsHeader, volume_descriptor) == 0x379);

int64_t ScanStfsPackage(const uint8_t* data, size_t size);

// A package mounted as a read-only device.
class StfsContainerDevice : public Device {
 public:
  StfsContainerDevice(std::string mount_path, std::filesystem::path package_path);
  ~StfsContainerDevice() override;

  // Reads a package's header; none when the file is shorter than the header
  // or does not begin with one of the three magics.
  static std::optional<StfsHeader> ReadPackageHeader(const std::filesystem::path& package_path);

  // False for anything that is not a readable STFS package: unknown magic, an
  // SVOD descriptor, a header or hash table that does not match its SHA-1,
  // blocks or tables outside the file, a file table whose folders loop or
  // name missing parents, more entries than fit. Reading a file checks each
  // data block against its level-0 hash entry; a block that does not match
  // fails the read with X_STATUS_FILE_CORRUPT_ERROR and an error line.
  bool Initialize() override;
  Entry* ResolvePath(std::string_view path) override;
  const StfsHeader& header() const { return *header_; }
  // Every entry in file-table order (folders before or after their files).
  std::vector<Entry*> all_entries() const { return entries_; }
  // Reads part of the package file.
  bool ReadPackage(uint64_t offset, void* buffer, size_t length) const;
  // File offset of data block b (hash tables skipped), or 0 when b cannot be
  // in this package.
  uint64_t BlockOffset(uint32_t block) const;
  // Next block of b's chain from its level-0 hash entry (0xFFFFFF at the end).
  uint32_t NextBlock(uint32_t block) const;
  // True when the 4 KiB of data block b match its level-0 hash entry.
  bool BlockMatchesHash(uint32_t block, const uint8_t* data) const;
  // The package's file name, for log lines.
  std::string package_name() const;

 private:
  friend int64_t ScanStfsPackage(const uint8_t* data, size_t size);
  uint64_t HashTableOffset(int level, uint32_t block) const;
  bool VerifyHeaderAndTables() const;
  std::filesystem::path package_path_;
  const uint8_t* memory_data_ = nullptr;  // a package in memory instead of a file
  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::unique_ptr<StfsHeader> header_;
  uint64_t base_ = 0;
  uint32_t tables_per_level_ = 1;  // 1: one copy of each table, 2: two copies
  uint32_t allocated_blocks_ = 0;
  uint8_t block_separation_ = 0;
  std::unique_ptr<Entry> root_;
  std::vector<Entry*> entries_;
};

// Reads an in-memory package by the same rules (for fuzzing): answers the
// number of entries, or -1. Every file's data is read once.
int64_t ScanStfsPackage(const uint8_t* data, size_t size);

}  // namespace vantor::filesystem
