// Arbitrary guest paths resolved through the virtual file system, over a
// host folder and a disc image, and the files they name read. The first line
// of the input is the path; the rest, when there is any, replaces the disc
// image. A path never resolves to a host file outside the mounted folder, a
// disc file's data lies inside its image, and every file found reads without
// failing.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "vantor/vfs/devices.h"
#include "vantor/vfs/virtual_file_system.h"

namespace fs = std::filesystem;
using namespace vantor::filesystem;

namespace {

constexpr const char* kCdrom = "\\Device\\Cdrom0";
constexpr const char* kHarddisk = "\\Device\\Harddisk0\\Partition1";

struct Tree {
  fs::path folder;
  fs::path host;
  fs::path image;
  quenmark::fixtures::Bytes disc;
};

void WriteFile(const fs::path& path, const void* data, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

const Tree& Files() {
  static const Tree tree = [] {
    Tree t;
    t.folder = fs::temp_directory_path() / ("quenmark-vfs-fuzz-" + std::to_string(::getpid()));
    t.host = t.folder / "cache";
    t.image = t.folder / "disc.iso";
    WriteFile(t.host / "Sub" / "save.bin", "save", 4);
    WriteFile(t.folder / "outside.bin", "outside", 7);
    t.disc = quenmark::fixtures::BuildDiscImage(
        {{"default.xex", quenmark::fixtures::Bytes(3000, 0x58)}, {"media/intro.bik", quenmark::fixtures::Bytes(5, 1)}});
    return t;
  }();
  return tree;
}

bool Within(const fs::path& path, const fs::path& folder) {
  const fs::path relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
  return relative.empty() || *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& tree = Files();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t line = std::min(text.find('\n'), text.size());
  const std::string_view path = text.substr(0, line);
  if (line < size) {
    WriteFile(tree.image, data + line + 1, size - line - 1);
  } else {
    WriteFile(tree.image, tree.disc.data(), tree.disc.size());
  }

  VirtualFileSystem vfs;
  auto disc = std::make_unique<DiscImageDevice>(kCdrom, tree.image);
  const bool disc_ready = disc->Initialize();
  if (disc_ready) vfs.RegisterDevice(std::move(disc));
  auto host = std::make_unique<HostPathDevice>(kHarddisk, tree.host, true);
  if (!host->Initialize()) std::abort();
  vfs.RegisterDevice(std::move(host));
  vfs.RegisterSymbolicLink("game:", kCdrom);
  vfs.RegisterSymbolicLink("cache:", kHarddisk);

  Entry* entry = vfs.ResolvePath(path);
  if (!entry) return 0;
  if (!entry->host_path().empty() && !Within(entry->host_path(), tree.host)) std::abort();
  if (entry->device() != nullptr && entry->device()->mount_path() == kCdrom && !entry->is_directory()) {
    if (entry->data_offset() + entry->data_size() > fs::file_size(tree.image)) std::abort();
  }
  std::vector<Entry*> pending{entry};
  for (size_t i = 0; i < pending.size() && i < 64; ++i) {
    Entry* at = pending[i];
    if (at->is_directory()) {
      const std::vector<Entry*> children = at->children();
      pending.insert(pending.end(), children.begin(), children.end());
      continue;
    }
    FilePtr file = at->OpenForReading();
    if (!file) continue;
    std::vector<uint8_t> buffer(std::min<uint64_t>(at->size(), 1 << 16) + 16);
    size_t read = 0;
    if (file->ReadSync(buffer.data(), buffer.size(), 0, &read) != 0 || read > at->size()) std::abort();
  }
  return 0;
}
