// The constant text tables of the menus, generated at build time from
// texts/texts.json: the numbered texts per language, and the texts by key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenmark::menu {

inline constexpr uint32_t kLanguageCount = 7;
inline constexpr uint32_t kTextIdCount = 248;

// One row of a keyed table: the key with its byte length and the seven texts
// in language order.
struct KeyedText {
  const char* key;
  size_t key_length;
  const char* texts[kLanguageCount];
};

namespace tables {
extern const char* const kIdTexts[kLanguageCount][kTextIdCount];
extern const KeyedText kKeyTexts[];
extern const size_t kKeyTextsCount;
extern const KeyedText kControlsTexts[];
extern const size_t kControlsTextsCount;
}  // namespace tables

}  // namespace quenmark::menu
