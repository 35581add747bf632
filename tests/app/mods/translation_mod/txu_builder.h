// Builds text tables for the tests: entries with narrow (Windows-1252 bytes)
// or wide (UTF-16 units) texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mods/translation_mod/txu.h"

namespace quenmark::testing {

struct TableText {
  uint32_t id;
  bool wide;
  std::u16string units;  // narrow texts: one byte per unit
};

inline std::vector<uint8_t> BuildTable(const std::vector<TableText>& texts) {
  std::vector<uint8_t> out;
  translation::AppendU32(out, static_cast<uint32_t>(texts.size()) | 0x01000000u);
  for (const TableText& text : texts) {
    translation::AppendU32(out, text.id);
    translation::AppendU32(out, 0xC0DE0000u + text.id);
    translation::AppendU32(out, static_cast<uint32_t>(text.units.size()) | (text.wide ? 0x80000000u : 0u));
  }
  for (const TableText& text : texts) {
    for (char16_t unit : text.units) {
      out.push_back(static_cast<uint8_t>(unit));
      if (text.wide) out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    out.push_back(0);
    if (text.wide) out.push_back(0);
  }
  return out;
}

}  // namespace quenmark::testing
