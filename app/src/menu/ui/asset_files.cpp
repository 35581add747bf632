/*
 * Serves RmlUi's file reads from the byte arrays compiled into the program. Open finds the asset
 * and hands out a slot; Read, Seek, Tell, Length and Close all turn the handle back into that slot
 * through Get, which gives null for an unknown or closed handle. A slot only points at the asset's
 * bytes and keeps the read position, so nothing is copied until Read.
 */
#include "menu/ui/asset_files.h"

#include <algorithm>
#include <cstring>

#include "menu/ui/embedded_assets.h"

namespace quenmark::menu {

std::span<const unsigned char> FindAsset(std::string_view name) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  if (name.empty()) return {};
  for (const EmbeddedAsset& asset : kEmbeddedAssets) {
    if (asset.name_length == name.size() && name == std::string_view(asset.name, asset.name_length)) {
      return {asset.data, asset.size};
    }
  }
  return {};
}

AssetFiles::Slot* AssetFiles::Get(Rml::FileHandle file) {
  if (file == 0 || file > slots_.size()) return nullptr;
  Slot& slot = slots_[file - 1];
  return slot.open ? &slot : nullptr;
}

Rml::FileHandle AssetFiles::Open(const Rml::String& path) {
  const std::span<const unsigned char> contents = FindAsset(path);
  // FindAsset gives an empty span both for an unknown name and for an asset without bytes, so
  // either one fails to open with handle 0.
  if (contents.empty()) return 0;
  auto free_slot = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.open; });
  if (free_slot == slots_.end()) free_slot = slots_.insert(slots_.end(), Slot{});
  *free_slot = Slot{contents.data(), contents.size(), 0, true};
  return static_cast<Rml::FileHandle>(free_slot - slots_.begin()) + 1;
}

void AssetFiles::Close(Rml::FileHandle file) {
  if (Slot* slot = Get(file)) *slot = Slot{};
}

size_t AssetFiles::Read(void* buffer, size_t size, Rml::FileHandle file) {
  Slot* slot = Get(file);
  if (!slot) return 0;
  // The position cannot pass the size, so the subtraction does not wrap: with 100 bytes, position
  // 90 and a request for 64, 10 are copied.
  const uint64_t n = std::min<uint64_t>(slot->size - slot->position, size);
  std::memcpy(buffer, slot->data + slot->position, n);
  slot->position += n;
  return n;
}

bool AssetFiles::Seek(Rml::FileHandle file, long offset, int origin) {
  Slot* slot = Get(file);
  if (!slot) return false;
  const int32_t base = origin == 0   ? 0
                       : origin == 1 ? static_cast<int32_t>(slot->position)
                                     : static_cast<int32_t>(slot->size);
  // 32-bit arithmetic, wrapping like the sums it stands for.
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(static_cast<int32_t>(offset)));
  // A position equal to the size is allowed and makes the next Read return 0.
  if (next < 0 || static_cast<uint64_t>(next) > slot->size) return false;
  slot->position = static_cast<uint64_t>(next);
  return true;
}

size_t AssetFiles::Tell(Rml::FileHandle file) {
  const Slot* slot = Get(file);
  return slot ? slot->position : 0;
}

size_t AssetFiles::Length(Rml::FileHandle file) {
  const Slot* slot = Get(file);
  return slot ? slot->size : 0;
}

}  // namespace quenmark::menu
