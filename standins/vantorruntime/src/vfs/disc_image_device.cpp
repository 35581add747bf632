// XDVDFS disc images: 2048-byte sectors, the volume descriptor at sector 32
// of the game partition, directory tables as binary trees of entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "vfs/posix_read.h"
#include "vantor/filesystem.h"
#include "vantor/vfs/devices.h"

namespace vantor::filesystem {

namespace {

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// The array has 21 bytes with its closing NUL; the length of 20 keeps that byte out of the
// comparison.
constexpr size_t kMagicLength = 20;
constexpr uint64_t kVolumeDescriptorOffset = 0x10000;
// Trimmed images, then full XGD2, XGD3 and original-Xbox images.
constexpr uint64_t kPartitionOffsets[] = {0, 0x0FD90000ull, 0x02080000ull, 0x18300000ull};
// Child links are 16-bit counts of 4-byte units, so no entry starts past this.
constexpr uint32_t kMaxTableBytes = 0xFFFFu * 4u + 14u + 255u + 3u;
// The root is depth 0, so up to 64 levels of folders below it are read, and a deeper table fails
// the whole parse.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 200000;
// Counts the ReadNode calls alive at once, summed over nested directories, since frames_ belongs
// to the parser and not to one table.
constexpr int kMaxFrames = 4096;

using Reader = std::function<bool(uint64_t offset, void* buffer, size_t length)>;

class DiscEntry final : public Entry {
 public:
  DiscEntry(Device* device, Entry* parent, std::string name, uint32_t attributes, uint64_t offset, uint64_t size)
      : Entry(device, parent, std::move(name)) {
    attributes_ = attributes | kFileAttributeReadOnly;
    data_offset_ = offset;
    data_size_ = size;
    size_ = (attributes & kFileAttributeDirectory) ? 0 : size;
  }
  void AddChild(std::unique_ptr<Entry> child) { children_.push_back(std::move(child)); }
  X_STATUS Open(uint32_t, File** out_file) override;
};

class DiscFile final : public File {
 public:
  explicit DiscFile(DiscEntry* entry) : File(entry) {}
  // A read that starts at or past the end succeeds with 0 bytes, and one that crosses the end is
  // cut: with a size of 5000, 4096 bytes asked at offset 4096 give 904. Within that cut a short
  // read of the image counts as a failure, and 0 bytes are reported.
  X_STATUS ReadSync(void* buffer, size_t buffer_length, size_t byte_offset, size_t* out_bytes_read) override {
    const uint64_t size = entry()->size();
    size_t length = 0;
    if (byte_offset < size) {
      length = static_cast<size_t>(std::min<uint64_t>(buffer_length, size - byte_offset));
    }
    size_t read = 0;
    // The image's descriptor belongs to the device, so an open file depends on the device staying
    // alive. The pointer is null for trees built by ScanDiscImage.
    auto* device = static_cast<DiscImageDevice*>(entry()->device());
    if (length && (!device || !device->ReadImage(entry()->data_offset() + byte_offset, buffer, length, &read))) {
      if (out_bytes_read) *out_bytes_read = 0;
      return system::X_STATUS_UNSUCCESSFUL;
    }
    if (out_bytes_read) *out_bytes_read = read;
    return system::X_STATUS_SUCCESS;
  }
};

X_STATUS DiscEntry::Open(uint32_t, File** out_file) {
  if (is_directory()) return system::X_STATUS_INVALID_PARAMETER;
  *out_file = new DiscFile(this);
  return system::X_STATUS_SUCCESS;
}

class Parser {
 public:
  Parser(Device* device, Reader reader, uint64_t image_size)
      : device_(device), reader_(std::move(reader)), image_size_(image_size) {}

  // Finds the partition and reads the whole tree; null when the image is not
  // readable.
  std::unique_ptr<DiscEntry> Parse(uint64_t* out_partition) {
    for (uint64_t base : kPartitionOffsets) {
      uint8_t descriptor[DiscImageDevice::kSectorSize];
      // The size test comes first, so a partition offset beyond the end of a small image is passed
      // over without a read.
      if (base + kVolumeDescriptorOffset + sizeof(descriptor) > image_size_ ||
          !reader_(base + kVolumeDescriptorOffset, descriptor, sizeof(descriptor))) {
        continue;
      }
      // The magic stands at both ends of the sector: 0x7EC is 2028, and 2028 + 20 = 2048.
      if (std::memcmp(descriptor, kMagic, kMagicLength) != 0 ||
          std::memcmp(descriptor + 0x7EC, kMagic, kMagicLength) != 0) {
        continue;
      }
      // SectorOffset adds base_, so it has to be set before the root entry is built or a table is
      // read.
      base_ = base;
      uint32_t root_sector;
      uint32_t root_size;
      std::memcpy(&root_sector, descriptor + 0x14, 4);
      std::memcpy(&root_size, descriptor + 0x18, 4);
      auto root = std::make_unique<DiscEntry>(device_, nullptr, std::string(), kFileAttributeDirectory,
                                              SectorOffset(root_sector), root_size);
      // Once a descriptor matches, a broken tree ends the parse; the remaining partition offsets
      // are not tried.
      if (!ReadDirectory(root.get(), root_sector, root_size, 0)) {
        return nullptr;
      }
      if (out_partition) *out_partition = base;
      return root;
    }
    return nullptr;
  }

  size_t entry_count() const { return entry_count_; }

 private:
  uint64_t SectorOffset(uint32_t sector) const { return base_ + uint64_t{sector} * DiscImageDevice::kSectorSize; }

  bool ReadDirectory(DiscEntry* directory, uint32_t sector, uint32_t size, int depth) {
    if (size == 0) return true;  // an empty directory
    // The set spans the whole image and is keyed by the table's first sector, so two directories
    // that share one table are refused as well as true loops.
    if (depth > kMaxDepth || !visited_tables_.insert(sector).second) return false;  // loops
    const uint64_t offset = SectorOffset(sector);
    const uint32_t length = std::min(size, kMaxTableBytes);
    if (offset > image_size_ || length > image_size_ - offset) return false;
    std::vector<uint8_t> table(length);
    if (!reader_(offset, table.data(), table.size())) return false;
    // An empty directory may also be one sector of 0xFF (or 0x00).
    if (length >= 14) {
      uint16_t first;
      std::memcpy(&first, table.data(), 2);
      bool blank = true;
      for (int i = 0; i < 14 && blank; ++i) blank = table[i] == 0xFF || table[i] == 0x00;
      if (first == 0xFFFF || blank) return true;
    }
    std::set<uint32_t> visited;
    return ReadNode(directory, table, 0, depth, visited);
  }

  // In order: left subtree, the node, right subtree (sorted names).
  bool ReadNode(DiscEntry* directory, const std::vector<uint8_t>& table, uint32_t node, int depth,
                std::set<uint32_t>& visited) {
    // Trees of real images are balanced; a degenerate one is refused before it
    // can exhaust the stack.
    struct FrameGuard {
      int& frames;
      explicit FrameGuard(int& f) : frames(++f) {}
      ~FrameGuard() { --frames; }
    } guard(frames_);
    if (frames_ > kMaxFrames) return false;
    // A second arrival at the same node means that the links loop or that two branches share a
    // node; either one fails the table.
    if (!visited.insert(node).second || visited.size() > 0x10000) return false;
    // The fixed part of an entry is 14 bytes: two links, sector, size, attributes and name length.
    // It must lie inside the table before a field is copied.
    if (node + 14 > table.size()) return false;
    uint16_t left, right;
    uint32_t sector, size;
    std::memcpy(&left, table.data() + node, 2);
    std::memcpy(&right, table.data() + node + 2, 2);
    std::memcpy(&sector, table.data() + node + 4, 4);
    std::memcpy(&size, table.data() + node + 8, 4);
    const uint8_t attributes = table[node + 12];
    const uint8_t name_length = table[node + 13];
    if (name_length == 0 || node + 14 + name_length > table.size()) return false;
    std::string name(reinterpret_cast<const char*>(table.data() + node + 14), name_length);
    // The explicit length 4 matters, as a plain literal would end at the NUL and leave ':'
    // unchecked too. A refused name fails the whole image, not just its entry.
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos) {
      return false;
    }
    // Offset 0 is the table's root node, so a link of 0 can stand for no child, as 0xFFFF does. A
    // link of 5 leads to byte 20.
    if (left != 0 && left != 0xFFFF && !ReadNode(directory, table, uint32_t{left} * 4, depth, visited)) return false;
    if (++entry_count_ > kMaxEntries) return false;
    const bool is_directory = (attributes & kFileAttributeDirectory) != 0;
    auto entry = std::make_unique<DiscEntry>(device_, directory, name,
                                             is_directory ? kFileAttributeDirectory : kFileAttributeNormal,
                                             SectorOffset(sector), size);
    if (is_directory) {
      // The subtree is read before the entry is handed to its parent, so on a failure below, the
      // half-built directory is freed with this unique_ptr.
      if (!ReadDirectory(entry.get(), sector, size, depth + 1)) return false;
    } else if (size != 0) {
      const uint64_t data = SectorOffset(sector);
      if (data > image_size_ || size > image_size_ - data) return false;  // the file leaves the image
    }
    directory->AddChild(std::move(entry));
    if (right != 0 && right != 0xFFFF && !ReadNode(directory, table, uint32_t{right} * 4, depth, visited)) return false;
    return true;
  }

  Device* device_;
  Reader reader_;
  uint64_t image_size_;
  uint64_t base_ = 0;
  size_t entry_count_ = 0;
  int frames_ = 0;
  std::set<uint32_t> visited_tables_;
};

}  // namespace

DiscImageDevice::DiscImageDevice(std::string mount_path, std::filesystem::path image_path)
    : Device(std::move(mount_path)), image_path_(std::move(image_path)) {}

DiscImageDevice::~DiscImageDevice() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiscImageDevice::ReadImage(uint64_t offset, void* buffer, size_t length, size_t* out_read) const {
  const int64_t read = detail::ReadAt(fd_, offset, buffer, length);
  if (out_read) *out_read = read < 0 ? 0 : static_cast<size_t>(read);
  return read == static_cast<int64_t>(length);
}

// Can be called again: the old tree and descriptor are dropped first. If a step after the open
// fails, the new descriptor stays in fd_ until the next call or the destructor closes it.
bool DiscImageDevice::Initialize() {
  root_.reset();
  if (fd_ >= 0) ::close(fd_);
  // Read in pieces up to the image's own size, so any regular file of any size is taken.
  fd_ = vantor::filesystem::OpenRegularFile(image_path_);
  if (fd_ < 0) return false;
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  image_size_ = static_cast<uint64_t>(info.st_size);
  // The lambda borrows this device and ReadImage uses fd_, so the descriptor must be open before
  // Parse runs; the parser itself ends with this call.
  Parser parser(this, [this](uint64_t offset, void* buffer, size_t length) {
    return ReadImage(offset, buffer, length, nullptr);
  }, image_size_);
  root_ = parser.Parse(&partition_offset_);
  return root_ != nullptr;
}

Entry* DiscImageDevice::ResolvePath(std::string_view path) { return ResolveEntryPath(root_.get(), path); }

// Runs the same parser over bytes in memory and returns the number of entries without the root, or
// -1 when the parse fails. An image with an empty root gives 0. The tree is freed on return.
int64_t ScanDiscImage(const uint8_t* data, size_t size) {
  Parser parser(nullptr, [data, size](uint64_t offset, void* buffer, size_t length) {
    if (offset > size || length > size - offset) return false;
    std::memcpy(buffer, data + offset, length);
    return true;
  }, size);
  auto root = parser.Parse(nullptr);
  return root ? static_cast<int64_t>(parser.entry_count()) : -1;
}

}  // namespace vantor::filesystem
