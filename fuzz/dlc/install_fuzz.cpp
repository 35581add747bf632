// Arbitrary bytes as a downloadable package installed into a content tree in
// a temporary folder: the install never writes outside its tree, leaves no
// staging folder behind, and every header it wrote reads back. When byte 4
// (signature area) is odd, the package's hashes are written again first, so
// that changes to the file table get past the mount. The same bytes are then
// read as a saved header file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fixtures.h"
#include "vantor/system/xam/content_manager.h"

namespace fs = std::filesystem;
using vantor::system::xam::ContentManager;
using vantor::system::xam::XCONTENT_AGGREGATE_DATA;

namespace {

const fs::path& Folder() {
  static const fs::path folder = fs::temp_directory_path() / ("quenmark-install-fuzz-" + std::to_string(::getpid()));
  return folder;
}

// True when the path, taken lexically, lies under the folder.
bool Within(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code error;
  const fs::path root = Folder() / "content";
  fs::remove_all(Folder(), error);
  fs::create_directories(root);
  quenmark::fixtures::Bytes package(data, data + size);
  if (size >= 0xB000 && (data[4] & 1)) quenmark::fixtures::ResealStfsPackage(package);
  const fs::path package_path = Folder() / "package";
  std::ofstream(package_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));

  ContentManager manager(nullptr, root, 0x4A3C91B2u);
  const auto status = manager.InstallContent(package_path);

  for (auto it = fs::recursive_directory_iterator(Folder(), error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (path == package_path) continue;
    if (!Within(path, root)) std::abort();  // written beside the tree
    if (it->is_symlink(error)) std::abort();
  }
  if (status == 0) {
    // The installed item's header reads back for every content type folder.
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (error) break;
      if (it->path().extension() != ".header" || it->path().parent_path().parent_path().filename() != "Headers") continue;
      const fs::path type_folder = it->path().parent_path();
      const fs::path title_folder = type_folder.parent_path().parent_path();
      const uint32_t title_id = static_cast<uint32_t>(std::stoul(title_folder.filename().string(), nullptr, 16));
      const uint32_t type = static_cast<uint32_t>(std::stoul(type_folder.filename().string(), nullptr, 16));
      XCONTENT_AGGREGATE_DATA read{};
      if (manager.ReadContentHeaderFile(it->path().stem().string(), 0, title_id, type, read) != 0) std::abort();
    }
  }

  // The bytes as a saved header: read when 328 bytes are there and the file is within
  // the size a header file may have, refused otherwise.
  const fs::path header = manager.HeaderPath(0, 0x4A3C91B2u, 2, "item");
  fs::create_directories(header.parent_path());
  std::ofstream(header, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  XCONTENT_AGGREGATE_DATA read{};
  const auto header_status = manager.ReadContentHeaderFile("item", 0, 0x4A3C91B2u, 2, read);
  const bool readable = size >= sizeof(XCONTENT_AGGREGATE_DATA) && size <= ContentManager::kMaxHeaderFileBytes;
  if ((header_status == 0) != readable) std::abort();
  (void)read.display_name_text();
  (void)read.file_name_text();
  (void)manager.ListContent(1, 0, 2, 0x4A3C91B2u);
  return 0;
}
