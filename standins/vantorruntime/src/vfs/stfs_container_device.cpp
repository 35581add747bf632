// STFS reading: the header, the hash-table layout (one or two copies per
// table, up to three levels), the flat file table and block chains. The
// header hash and the hash tables are checked at mount, each data block
// against its level-0 entry when it is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "vfs/posix_read.h"
#include "vantor/byte_order.h"
#include "vantor/filesystem.h"
#include "vantor/logging.h"
#include "vantor/vfs/stfs.h"

namespace vantor::filesystem {

namespace {

constexpr uint32_t kBlockSize = 0x1000;
// One hash table is a block with 170 entries of 0x18 bytes: 170 * 24 = 4080 of its 4096 bytes.
constexpr uint32_t kBlocksPerTable = 170;
constexpr uint32_t kBlocksPerLevel1 = 170 * 170;  // 28,900
constexpr uint32_t kEndOfChain = 0xFFFFFF;
constexpr uint32_t kMaxTableBlocks = 1024;  // 65,536 entries
constexpr uint32_t kMaxBlocks = 170 * 170 * 170;  // three levels of tables

LogCategoryId FileSystemCategory() {
  static const LogCategoryId id = RegisterLogCategory("vfs");
  return id;
}

// Both byte orders occur: the volume descriptor and the file table hold their 24-bit block numbers
// low byte first, while the hash entries hold the next block high byte first.
uint32_t Le24(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }
uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// One slot of the file table as read. parent is the slot index of the containing folder; -1 means
// the root, and Initialize uses -2 for an unused slot.
struct RawEntry {
  std::string name;
  bool directory;
  bool consecutive;
  uint32_t first_block;
  uint32_t block_count;
  int16_t parent;
  uint32_t size;
};

}  // namespace

bool StfsHeader::has_known_magic() const {
  const std::string_view text = magic_text();
  return text == "CON " || text == "LIVE" || text == "PIRS";
}
uint32_t StfsHeader::header_size() const { return load_and_swap<uint32_t>(header_size_be); }
uint32_t StfsHeader::content_type() const { return load_and_swap<uint32_t>(content_type_be); }
uint32_t StfsHeader::title_id() const { return load_and_swap<uint32_t>(title_id_be); }
uint32_t StfsHeader::descriptor_type() const { return load_and_swap<uint32_t>(descriptor_type_be); }

std::u16string StfsHeader::display_name() const {
  std::u16string name;
  for (size_t i = 0; i < 128; ++i) {
    const char16_t unit = load_and_swap<uint16_t>(display_names + i * 2);
    if (!unit) break;
    name.push_back(unit);
  }
  return name;
}

namespace {

class StfsEntry final : public Entry {
 public:
  StfsEntry(Device* device, Entry* parent, const RawEntry& raw) : Entry(device, parent, raw.name), raw_(raw) {
    attributes_ = (raw.directory ? kFileAttributeDirectory : kFileAttributeNormal) | kFileAttributeReadOnly;
    size_ = raw.directory ? 0 : raw.size;
  }
  void AddChild(std::unique_ptr<Entry> child) { children_.push_back(std::move(child)); }
  const RawEntry& raw() const { return raw_; }
  X_STATUS Open(uint32_t, File** out_file) override;

 private:
  RawEntry raw_;
};

// blocks_ and offsets_ run in step: index i is the i-th block of the file, blocks_ giving its
// number in the package, which picks the hash, and offsets_ its byte position.
class StfsFile final : public File {
 public:
  StfsFile(StfsEntry* entry, std::vector<uint32_t> blocks, std::vector<uint64_t> offsets)
      : File(entry), blocks_(std::move(blocks)), offsets_(std::move(offsets)) {}
  // Walks the request block by block. For position 5000 it uses block 1 from byte 904 on and
  // copies at most 3192 bytes before moving on. A failure part way still reports the bytes copied
  // from earlier blocks, next to the error status; a start at or past the end gives success and 0.
  X_STATUS ReadSync(void* buffer, size_t buffer_length, size_t byte_offset, size_t* out_bytes_read) override {
    const uint64_t size = entry()->size();
    auto* device = static_cast<StfsContainerDevice*>(entry()->device());
    auto* out = static_cast<uint8_t*>(buffer);
    std::lock_guard lock(mutex_);  // one block buffer per open file
    size_t done = 0;
    X_STATUS status = system::X_STATUS_SUCCESS;
    while (done < buffer_length && byte_offset + done < size) {
      const uint64_t position = byte_offset + done;
      const size_t block = static_cast<size_t>(position / kBlockSize);
      const size_t within = static_cast<size_t>(position % kBlockSize);
      const size_t length = static_cast<size_t>(
          std::min<uint64_t>({buffer_length - done, kBlockSize - within, size - position}));
      if (block >= offsets_.size()) {
        status = system::X_STATUS_UNSUCCESSFUL;
        break;
      }
      if (current_ != block) {
        // The whole block, checked against its hash before any byte of it is used.
        current_ = SIZE_MAX;
        // current_ is cleared before block_ is overwritten, so after a failed read or hash check
        // the next call loads the block again instead of taking the bad bytes for a good one.
        if (!device->ReadPackage(offsets_[block], block_.data(), kBlockSize)) {
          status = system::X_STATUS_UNSUCCESSFUL;
          break;
        }
        if (!device->BlockMatchesHash(blocks_[block], block_.data())) {
          if (auto* logger = GetLoggerRaw(FileSystemCategory())) {
            logger->error("STFS package '{}': data block {} of '{}' does not match its hash; the read fails",
                          device->package_name(), blocks_[block], entry()->name());
          }
          status = system::X_STATUS_FILE_CORRUPT_ERROR;
          break;
        }
        current_ = block;
      }
      std::memcpy(out + done, block_.data() + within, length);
      done += length;
    }
    if (out_bytes_read) *out_bytes_read = done;
    return status;
  }

 private:
  std::vector<uint32_t> blocks_;
  std::vector<uint64_t> offsets_;
  std::array<uint8_t, kBlockSize> block_{};
  std::mutex mutex_;
  size_t current_ = SIZE_MAX;  // the block held in block_
};

// Resolves the whole block list up front, so a broken chain fails the open rather than a later
// read. An empty file needs no block and opens without first_block being looked at.
X_STATUS StfsEntry::Open(uint32_t, File** out_file) {
  if (is_directory()) return system::X_STATUS_INVALID_PARAMETER;
  auto* device = static_cast<StfsContainerDevice*>(device_);
  // The file's blocks, found once: consecutive numbers or the hash chain.
  const uint64_t needed = (uint64_t{raw_.size} + kBlockSize - 1) / kBlockSize;
  std::vector<uint32_t> blocks;
  std::vector<uint64_t> offsets;
  blocks.reserve(static_cast<size_t>(std::min<uint64_t>(needed, 1u << 16)));
  offsets.reserve(static_cast<size_t>(std::min<uint64_t>(needed, 1u << 16)));
  uint32_t block = raw_.first_block;
  std::set<uint32_t> seen;
  for (uint64_t i = 0; i < needed; ++i) {
    if (block >= kEndOfChain || (!raw_.consecutive && !seen.insert(block).second)) {
      return system::X_STATUS_UNSUCCESSFUL;  // a chain that ends early or loops
    }
    const uint64_t offset = device->BlockOffset(block);
    if (!offset) return system::X_STATUS_UNSUCCESSFUL;
    blocks.push_back(block);
    offsets.push_back(offset);
    if (i + 1 < needed) block = raw_.consecutive ? block + 1 : device->NextBlock(block);
  }
  *out_file = new StfsFile(this, std::move(blocks), std::move(offsets));
  return system::X_STATUS_SUCCESS;
}

}  // namespace

StfsContainerDevice::StfsContainerDevice(std::string mount_path, std::filesystem::path package_path)
    : Device(std::move(mount_path)), package_path_(std::move(package_path)) {}

StfsContainerDevice::~StfsContainerDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// Checks only that the header is complete and has a known magic. Neither the hashes nor the
// descriptor are looked at, so a header returned here does not mean that Initialize will accept
// the package.
std::optional<StfsHeader> StfsContainerDevice::ReadPackageHeader(const std::filesystem::path& package_path) {
  const int fd = vantor::filesystem::OpenRegularFile(package_path);
  if (fd < 0) return std::nullopt;
  auto header = std::make_unique<StfsHeader>();
  const int64_t read = detail::ReadAt(fd, 0, header.get(), sizeof(StfsHeader));
  ::close(fd);
  if (read != static_cast<int64_t>(sizeof(StfsHeader)) || !header->has_known_magic()) return std::nullopt;
  return *header;
}

bool StfsContainerDevice::ReadPackage(uint64_t offset, void* buffer, size_t length) const {
  if (offset > file_size_ || length > file_size_ - offset) return false;
  if (memory_data_) {
    std::memcpy(buffer, memory_data_ + offset, length);
    return true;
  }
  return detail::ReadAt(fd_, offset, buffer, length) == static_cast<int64_t>(length);
}

// Turns a block number into a file position by counting the hash tables stored before it, t copies
// each: first the level-0 tables, then the level-1 tables, then the level-2 table. With t = 1,
// block 0 is slot 1, as table 0 comes first; block 170 is 170 + 2 + 1 = slot 173; block 28,900 is
// 28,900 + 171 + 2 + 1 = slot 29,074. The answer 0 means no such block and cannot be mistaken for
// a real one, since base_ lies past the header.
uint64_t StfsContainerDevice::BlockOffset(uint32_t block) const {
  if (block >= kEndOfChain) return 0;
  const uint64_t t = tables_per_level_;
  uint64_t slot = block + t * (block / kBlocksPerTable + 1);
  if (block >= kBlocksPerTable) slot += t * (block / kBlocksPerLevel1 + 1);
  if (block >= kBlocksPerLevel1) slot += t;
  const uint64_t offset = base_ + slot * kBlockSize;
  if (offset >= file_size_) return 0;
  return offset;
}

// Gives the position of the table of the given level that covers block. step0 is the distance
// between neighbouring level-0 tables, step1 the size of a full level-1 group. With t = 1 these
// are 171 and 29,071: block 170 has its level-0 table at slot 171 + 1 = 172, the first level-1
// table is at slot 171, the second at 1 + 29,071 = 29,072, and the level-2 table at 29,071.
uint64_t StfsContainerDevice::HashTableOffset(int level, uint32_t block) const {
  const uint64_t t = tables_per_level_;
  const uint64_t step0 = kBlocksPerTable + t;
  const uint64_t step1 = kBlocksPerTable * step0 + t;
  uint64_t slot = 0;
  if (level == 0) {
    if (block >= kBlocksPerTable) {
      slot = (block / kBlocksPerTable) * step0 + t * (block / kBlocksPerLevel1 + 1);
      if (block >= kBlocksPerLevel1) slot += t;
    }
  } else if (level == 1) {
    slot = block < kBlocksPerLevel1 ? step0 : t + (block / kBlocksPerLevel1) * step1;
  } else {
    slot = step1;
  }
  uint64_t offset = base_ + slot * kBlockSize;
  if (t == 2) {
    // The highest level this package uses: up to 170 allocated blocks need level 0 only, up to
    // 28,900 need level 1, and more need level 2.
    const int top = allocated_blocks_ <= kBlocksPerTable ? 0 : (allocated_blocks_ <= kBlocksPerLevel1 ? 1 : 2);
    bool second = false;
    // Of two copies, bit 0x2 from the volume descriptor selects the top one, and below that bit
    // 0x40 of the parent's entry decides. The call for the parent makes the same choice one level
    // up, so the recursion ends at top. If the status byte cannot be read, the first copy is
    // taken.
    if (level >= top) {
      second = (block_separation_ & 0x2) != 0;
    } else {
      const uint64_t parent = HashTableOffset(level + 1, block);
      const uint32_t index = level == 0 ? (block / kBlocksPerTable) % kBlocksPerTable
                                        : (block / kBlocksPerLevel1) % kBlocksPerTable;
      uint8_t status = 0;
      if (ReadPackage(parent + index * 0x18 + 0x14, &status, 1)) second = (status & 0x40) != 0;
    }
    if (second) offset += kBlockSize;
  }
  return offset;
}

uint32_t StfsContainerDevice::NextBlock(uint32_t block) const {
  // An entry is 0x18 bytes: a 20-byte SHA-1, a status byte at 0x14 and the next block at 0x15. A
  // failed read ends the chain, which the callers treat as an error when they need more blocks.
  const uint64_t entry = HashTableOffset(0, block) + (block % kBlocksPerTable) * 0x18;
  uint8_t next[3];
  if (!ReadPackage(entry + 0x15, next, 3)) return kEndOfChain;
  return Be24(next);
}

std::string StfsContainerDevice::package_name() const {
  return memory_data_ ? std::string("(in memory)") : package_path_.filename().string();
}

bool StfsContainerDevice::BlockMatchesHash(uint32_t block, const uint8_t* data) const {
  uint8_t expected[20];
  const uint64_t entry = HashTableOffset(0, block) + (block % kBlocksPerTable) * 0x18;
  return ReadPackage(entry, expected, sizeof(expected)) &&
         crypto::Sha1Matches({std::span<const uint8_t>(data, kBlockSize)}, expected);
}

bool StfsContainerDevice::VerifyHeaderAndTables() const {
  // The header hash covers the metadata up to the first hash table.
  const uint64_t header_end = std::min<uint64_t>(base_, file_size_);
  std::vector<uint8_t> bytes(static_cast<size_t>(header_end > 0x344 ? header_end - 0x344 : 0));
  if (!ReadPackage(0x344, bytes.data(), bytes.size()) || !crypto::Sha1Matches({bytes}, header_->header_hash)) {
    return false;
  }
  // Each table against its parent's entry (the top one against the volume
  // descriptor); a parent table is read once for all its children.
  if (allocated_blocks_ > kMaxBlocks) return false;
  const int top = allocated_blocks_ <= kBlocksPerTable ? 0 : (allocated_blocks_ <= kBlocksPerLevel1 ? 1 : 2);
  std::vector<uint8_t> table(kBlockSize), parent(kBlockSize);
  uint64_t parent_offset = UINT64_MAX;
  auto check = [&](int level, uint32_t first_block) {
    const uint64_t offset = HashTableOffset(level, first_block);
    if (!ReadPackage(offset, table.data(), kBlockSize)) return false;
    if (level == top) return crypto::Sha1Matches({table}, header_->volume_descriptor + 8);
    const uint64_t above = HashTableOffset(level + 1, first_block);
    if (above != parent_offset) {
      if (!ReadPackage(above, parent.data(), kBlockSize)) return false;
      parent_offset = above;
    }
    // Level 0 needs the remainder because a level-1 table holds 170 entries: the table of block
    // 28,900 is number 170 overall and entry 0 in its parent. Level 1 does not, as kMaxBlocks
    // keeps the quotient below 170.
    const uint32_t index = level == 0 ? (first_block / kBlocksPerTable) % kBlocksPerTable : first_block / kBlocksPerLevel1;
    return crypto::Sha1Matches({table}, parent.data() + size_t{index} * 0x18);
  };
  const uint32_t blocks = std::max<uint32_t>(allocated_blocks_, 1);
  for (int level = top; level >= 0; --level) {
    const uint32_t span = level == 0 ? kBlocksPerTable : (level == 1 ? kBlocksPerLevel1 : kMaxBlocks);
    for (uint32_t first = 0; first < blocks; first += span) {
      if (!check(level, first)) return false;
    }
  }
  return true;
}

bool StfsContainerDevice::Initialize() {
  if (!memory_data_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = vantor::filesystem::OpenRegularFile(package_path_);
    if (fd_ < 0) return false;
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    file_size_ = static_cast<uint64_t>(info.st_size);
  }
  // entries_ holds bare pointers into the tree under root_, so both are emptied together.
  root_.reset();
  entries_.clear();
  header_ = std::make_unique<StfsHeader>();
  if (!ReadPackage(0, header_.get(), sizeof(StfsHeader)) || !header_->has_known_magic() ||
      header_->descriptor_type() != 0) {
    return false;
  }
  const uint8_t* descriptor = header_->volume_descriptor;
  if (descriptor[0] != 0x24) return false;
  const uint32_t header_size = header_->header_size();
  if (header_size < 0x344 || header_size > 0x10000000u) return false;
  // The first hash table starts at the next block boundary after the header: a size of 0x971A
  // gives 0xA000, and an exact multiple stays as it is.
  base_ = (uint64_t{header_size} + kBlockSize - 1) & ~uint64_t{kBlockSize - 1};
  block_separation_ = descriptor[2];
  tables_per_level_ = (block_separation_ & 1) ? 1 : 2;
  const uint32_t table_block_count = descriptor[3] | (uint32_t{descriptor[4]} << 8);
  uint32_t block = Le24(descriptor + 5);
  // VerifyHeaderAndTables works out table positions from base_, block_separation_,
  // tables_per_level_ and this count, so all four must be set before it is called.
  allocated_blocks_ = load_and_swap<uint32_t>(descriptor + 0x1C);
  if (table_block_count == 0 || table_block_count > kMaxTableBlocks) return false;
  if (!VerifyHeaderAndTables()) {
    if (auto* logger = GetLoggerRaw(FileSystemCategory())) {
      logger->warn("STFS package '{}': its header or hash tables do not match their hashes; not mounted",
                   package_name());
    }
    return false;
  }

  // The file table, block after block along the hash chain.
  std::vector<RawEntry> raw;
  std::set<uint32_t> seen;
  bool ended = false;
  std::vector<uint8_t> data(kBlockSize);
  for (uint32_t i = 0; i < table_block_count && !ended; ++i) {
    const uint64_t offset = BlockOffset(block);
    if (!offset || !seen.insert(block).second || !ReadPackage(offset, data.data(), kBlockSize)) return false;
    for (uint32_t e = 0; e < 64; ++e) {
      const uint8_t* entry = data.data() + e * 0x40;
      const uint8_t flags = entry[0x28];
      const uint32_t name_length = flags & 0x3F;
      if (name_length == 0) {
        // A slot of 0x40 zero bytes ends the table, while one with only its name length at zero is
        // an unused slot and the scan goes on.
        bool all_zero = true;
        for (int k = 0; k < 0x40 && all_zero; ++k) all_zero = entry[k] == 0;
        if (all_zero) {
          ended = true;
          break;
        }
        raw.push_back({});  // an unused slot keeps its index
        raw.back().parent = -2;
        continue;
      }
      if (name_length > 40) return false;
      RawEntry item;
      item.name.assign(reinterpret_cast<const char*>(entry), name_length);
      item.directory = (flags & 0x80) != 0;
      item.consecutive = (flags & 0x40) != 0;
      item.block_count = Le24(entry + 0x29);
      item.first_block = Le24(entry + 0x2F);
      item.parent = static_cast<int16_t>(load_and_swap<uint16_t>(entry + 0x32));
      item.size = load_and_swap<uint32_t>(entry + 0x34);
      raw.push_back(std::move(item));
    }
    if (i + 1 < table_block_count && !ended) block = NextBlock(block);
  }

  // The tree: each entry under its parent folder; loops and missing parents
  // make the package unreadable.
  root_ = std::make_unique<StfsEntry>(this, nullptr, RawEntry{"", true, true, 0, 0, -1, 0});
  std::vector<StfsEntry*> made(raw.size(), nullptr);
  // Builds the parent before the entry, so a folder may come later in the table than its children.
  // A chain of distinct folders cannot be longer than the table, which is why a greater depth must
  // be a loop.
  std::function<StfsEntry*(size_t, size_t)> make = [&](size_t index, size_t depth) -> StfsEntry* {
    if (made[index]) return made[index];
    if (depth > raw.size()) return nullptr;  // a loop
    const RawEntry& item = raw[index];
    StfsEntry* parent = static_cast<StfsEntry*>(root_.get());
    if (item.parent != -1) {
      if (item.parent < 0 || static_cast<size_t>(item.parent) >= raw.size() || raw[item.parent].parent == -2 ||
          !raw[item.parent].directory) {
        return nullptr;
      }
      parent = make(static_cast<size_t>(item.parent), depth + 1);
      if (!parent) return nullptr;
    }
    auto entry = std::make_unique<StfsEntry>(this, parent, item);
    made[index] = entry.get();
    parent->AddChild(std::move(entry));
    return made[index];
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].parent == -2) continue;
    StfsEntry* entry = make(i, 0);
    if (!entry) {
      root_.reset();
      return false;
    }
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (made[i]) entries_.push_back(made[i]);
  }
  return true;
}

Entry* StfsContainerDevice::ResolvePath(std::string_view path) { return ResolveEntryPath(root_.get(), path); }

// Mounts the bytes in memory, then reads each file through to run its blocks past the hash check.
// A failed open or read only ends that file: the result still counts all entries, folders
// included, and -1 is for a package that does not mount. The bytes must stay valid until the call
// returns.
int64_t ScanStfsPackage(const uint8_t* data, size_t size) {
  StfsContainerDevice device("\\Device\\Package", {});
  device.memory_data_ = data;
  device.file_size_ = size;
  if (!device.Initialize()) return -1;
  std::vector<uint8_t> buffer(0x10000);
  for (Entry* entry : device.all_entries()) {
    if (entry->is_directory()) continue;
    FilePtr file = entry->OpenForReading();
    if (!file) continue;
    for (uint64_t offset = 0; offset < entry->size(); offset += buffer.size()) {
      size_t read = 0;
      if (!system::XSucceeded(file->ReadSync(buffer.data(), buffer.size(), offset, &read)) || !read) break;
    }
  }
  return static_cast<int64_t>(device.all_entries().size());
}

}  // namespace vantor::filesystem
