// The title's text tables (TXU): a little-endian header of entries (id, a
// second word, length and wide flag) followed by the texts, narrow in
// Windows-1252 or wide in UTF-16-LE, each with its terminator.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mods/translation_mod/mod_loader.h"

namespace quenmark::translation {

// The largest table, before and after a rebuild.
inline constexpr size_t kMaxTxuBytes = 0x1000000;

struct TxuEntry {
  uint32_t identifier = 0;
  uint32_t second_word = 0;  // carried through unchanged
  uint32_t length = 0;       // characters, without the terminator
  bool wide = false;
  std::vector<uint8_t> raw;  // the text's bytes as in the table, terminator included
  std::string text;          // the text in UTF-8
};

struct Rejection {
  uint32_t identifier = 0;
  std::string reason;
};

struct RebuildResult {
  int status = 0;  // 0 unchanged, 1 rebuilt, 2 refused
  std::vector<uint8_t> bytes;
  uint32_t replaced = 0;
  std::vector<Rejection> rejections;
  std::string error;  // why the table was refused
};

// Parses a table; `entries` is filled only on success. Never throws.
bool ParseTxu(std::span<const uint8_t> bytes, std::vector<TxuEntry>& entries, std::string& error);
// Replaces the texts the dictionary names where it may; never throws for a bad table.
RebuildResult RebuildTxu(std::span<const uint8_t> bytes, const Dictionary& dictionary);

// The "<...>" engine tags of a text.
std::multiset<std::string> CollectEngineTags(std::string_view text);
// The numbered arguments ("%1", "%10", ...) of a text.
std::multiset<std::string> CollectNumberedArguments(std::string_view text);
// Appends the value least significant byte first.
void AppendU32(std::vector<uint8_t>& out, uint32_t value);

}  // namespace quenmark::translation
