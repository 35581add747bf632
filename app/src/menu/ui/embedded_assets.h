// The files the menus need, compiled into the executable: four fonts, the
// theme stylesheet and the documents with their stylesheets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenmark::menu {

struct EmbeddedAsset {
  const char* name;
  size_t name_length;
  const unsigned char* data;
  size_t size;
};

inline constexpr size_t kEmbeddedAssetCount = 18;
extern const EmbeddedAsset kEmbeddedAssets[kEmbeddedAssetCount];

// The contents of the named file; leading "/" and "\" are cut, the rest must
// match a name exactly. Empty for any other name.
std::span<const unsigned char> FindAsset(std::string_view name);

}  // namespace quenmark::menu
