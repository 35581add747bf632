// Finding the clip archive in a game folder or inside a disc image.
#include <fstream>

#include "menu/game_logo/game_logo.h"
#include "vantor/vfs/devices.h"
#include "platform/bounded_read.h"

namespace quenmark::menu::game_logo {
namespace {

constexpr uint32_t kFailure = 0x40000000u;

std::optional<Image> LoadFromImage(const std::filesystem::path& location) {
  vantor::filesystem::DiscImageDevice device("\\Device\\PrelaunchArt", location);
  if (!device.Initialize()) return std::nullopt;
  vantor::filesystem::Entry* entry = device.ResolvePath(kClipArchiveName);
  if (!entry || (entry->attributes() & vantor::filesystem::kFileAttributeDirectory) != 0) return std::nullopt;
  const uint64_t mapped = device.image_size();
  if (entry->data_offset() > mapped || mapped - entry->data_offset() < entry->data_size()) return std::nullopt;
  vantor::filesystem::File* file = nullptr;
  if (entry->Open(1, &file) >= kFailure || !file) {
    if (file) file->Destroy();
    return std::nullopt;
  }
  const vantor::filesystem::FilePtr owned(file);
  return ReadClipArchive(entry->size(), [&file](uint64_t offset, std::span<uint8_t> buffer) {
    size_t read = 0;
    return file->ReadSync(buffer.data(), buffer.size(), static_cast<size_t>(offset), &read) < kFailure &&
           read == buffer.size();
  });
}

std::optional<Image> LoadFromFolder(const std::filesystem::path& location) {
  platform::InputFile in(location / kClipArchiveName);
  if (!in.is_open()) return std::nullopt;
  const uint64_t size = in.size();
  return ReadClipArchive(size, [&in](uint64_t offset, std::span<uint8_t> buffer) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    return !in.fail();
  });
}

}  // namespace

std::optional<Image> Load(const std::filesystem::path& location, bool is_image) {
  if (location.empty()) return std::nullopt;
  try {
    return is_image ? LoadFromImage(location) : LoadFromFolder(location);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quenmark::menu::game_logo
