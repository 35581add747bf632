/*
 * Reads a TXU table into entries, swaps in dictionary texts and writes the table out again.
 * RebuildTxu is the main path: ParseTxu checks the whole layout and decodes each text to UTF-8,
 * Translate tests one replacement and re-encodes it, and the output loops write the records and
 * then the texts in the same order. A bad table is refused as a whole, while a bad translation
 * costs only its own entry, which keeps the original text.
 */
#include "mods/translation_mod/txu.h"

#include <exception>
#include <stdexcept>
#include <unordered_set>

#include <utf8.h>

namespace quenmark::translation {
namespace {

constexpr uint32_t kMaxTextLength = 0xFFFF;

// Windows-1252 at 0x80-0x9F; its five undefined bytes keep their own values.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Does no bounds check; the caller must know that four bytes are there. ParseOrThrow proves it for
// all records with its header test.
uint32_t ReadU32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void ParseOrThrow(std::span<const uint8_t> bytes, std::vector<TxuEntry>& entries) {
  const size_t size = bytes.size();
  if (size < 4 || size > kMaxTxuBytes) throw std::runtime_error("Invalid TXU byte count");
  const size_t count = static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8;
  // Each record takes 12 bytes after the 4-byte header, so two entries need at least 28 bytes. The
  // earlier size test keeps `size - 4` from wrapping.
  if (bytes[2] != 0 || bytes[3] != 1 || 12 * count > size - 4) {
    throw std::runtime_error("Unsupported or truncated TXU header");
  }
  std::vector<TxuEntry> parsed;
  parsed.reserve(count);
  std::unordered_set<uint32_t> seen;
  // Records hold no offsets: texts lie one after another in record order, and this running
  // position is the only way to find them.
  size_t cursor = 4 + 12 * count;
  for (size_t i = 0; i < count; ++i) {
    TxuEntry entry;
    entry.identifier = ReadU32(bytes, 4 + 12 * i);
    entry.second_word = ReadU32(bytes, 8 + 12 * i);
    const uint32_t length_word = ReadU32(bytes, 12 + 12 * i);
    entry.length = length_word & 0x7FFFFFFFu;
    entry.wide = (length_word >> 31) != 0;
    // The terminator is counted too: length 3 takes 4 bytes narrow and 8 bytes wide.
    const size_t byte_size = (static_cast<size_t>(entry.length) + 1) * (entry.wide ? 2 : 1);
    // `cursor` never passes `size`, so the subtraction cannot wrap.
    if (entry.length > kMaxTextLength || byte_size > size - cursor || !seen.insert(entry.identifier).second) {
      throw std::runtime_error("Invalid TXU text range or duplicate ID");
    }
    entry.raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cursor),
                     bytes.begin() + static_cast<std::ptrdiff_t>(cursor + byte_size));
    if (entry.raw.back() != 0 || (entry.wide && entry.raw[byte_size - 2] != 0)) {
      throw std::runtime_error("TXU text is not terminated");
    }
    std::u16string units;
    units.reserve(entry.length);
    for (uint32_t c = 0; c < entry.length; ++c) {
      if (entry.wide) {
        units.push_back(static_cast<char16_t>(entry.raw[2 * c] | entry.raw[2 * c + 1] << 8));
      } else {
        const uint8_t byte = entry.raw[c];
        // Outside 0x80 to 0x9F a Windows-1252 byte equals its Unicode value, so only that range
        // needs the table: byte 0x80 becomes U+20AC.
        units.push_back(byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : static_cast<char16_t>(byte));
      }
    }
    // Throws on an unpaired surrogate, which refuses the whole table.
    entry.text = utf8::utf16to8(units);
    parsed.push_back(std::move(entry));
    cursor += byte_size;
  }
  if (cursor != size) throw std::runtime_error("Unaccounted bytes after TXU texts");
  entries = std::move(parsed);
}

// Accepts only units whose value is also their Windows-1252 byte. U+0080 to U+009F are out because
// those bytes decode to other characters, and U+20AC is out although it has a byte, so a text with
// it goes wide.
bool FitsNarrow(const std::u16string& units) {
  for (char16_t unit : units) {
    if (unit > 0x7F && (unit < 0xA0 || unit > 0xFF)) return false;
  }
  return true;
}

// Replaces the entry's text, or gives the reason it may not.
const char* Translate(TxuEntry& entry, const std::string& translation) {
  // All checks come before the first write to `entry`, so a rejected entry still holds its
  // original text and bytes.
  std::u16string units;
  try {
    units = utf8::utf8to16(translation);
  } catch (const utf8::exception&) {
    return "Invalid UTF-8";
  }
  if (translation.find('\0') != std::string::npos || units.size() > kMaxTextLength) {
    return "Text contains NUL or exceeds the text limit";
  }
  // Multisets ignore order but not spelling or number: a translation may move a tag, yet may not
  // drop, add or repeat one.
  if (CollectEngineTags(translation) != CollectEngineTags(entry.text)) return "Engine tags changed";
  if (CollectNumberedArguments(translation) != CollectNumberedArguments(entry.text)) {
    return "Numbered arguments changed";
  }
  // A wide entry stays wide even if the new text would fit narrow; a narrow one turns wide when it
  // must. "Sí" in a narrow entry becomes 53 ED 00, in a wide one 53 00 ED 00 00 00, with length 2
  // both times.
  entry.wide = !(!entry.wide && FitsNarrow(units));
  entry.raw.clear();
  for (char16_t unit : units) {
    entry.raw.push_back(static_cast<uint8_t>(unit));
    if (entry.wide) entry.raw.push_back(static_cast<uint8_t>(unit >> 8));
  }
  entry.raw.push_back(0);
  if (entry.wide) entry.raw.push_back(0);
  entry.length = static_cast<uint32_t>(units.size());
  entry.text = translation;
  return nullptr;
}

}  // namespace

bool ParseTxu(std::span<const uint8_t> bytes, std::vector<TxuEntry>& entries, std::string& error) {
  try {
    ParseOrThrow(bytes, entries);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

RebuildResult RebuildTxu(std::span<const uint8_t> bytes, const Dictionary& dictionary) {
  RebuildResult result;
  if (dictionary.empty()) return result;
  std::vector<TxuEntry> entries;
  if (!ParseTxu(bytes, entries, result.error)) {
    result.status = 2;
    return result;
  }
  try {
    for (TxuEntry& entry : entries) {
      const auto found = dictionary.find(entry.identifier);
      // An identical text is skipped, so it counts neither as replaced nor as rejected.
      if (found == dictionary.end() || found->second == entry.text) continue;
      if (const char* reason = Translate(entry, found->second)) {
        result.rejections.push_back({entry.identifier, reason});
      } else {
        ++result.replaced;
      }
    }
    // Leaves status 0 and no bytes, but the rejections still reach the caller.
    if (result.replaced == 0) return result;
    std::vector<uint8_t> out;
    // Written low byte first, two entries give 02 00 00 01, the header form that ParseOrThrow
    // demands.
    AppendU32(out, static_cast<uint32_t>(entries.size()) | 0x01000000u);
    for (const TxuEntry& entry : entries) {
      AppendU32(out, entry.identifier);
      AppendU32(out, entry.second_word);
      AppendU32(out, entry.length | (entry.wide ? 0x80000000u : 0u));
    }
    for (const TxuEntry& entry : entries) {
      // The largest header, 4 + 12 * 65535 = 786424 bytes, is below the limit, and each pass keeps
      // `out` within it, so the subtraction cannot wrap.
      if (entry.raw.size() > kMaxTxuBytes - out.size()) {
        throw std::length_error("Translated TXU exceeds the byte limit");
      }
      out.insert(out.end(), entry.raw.begin(), entry.raw.end());
    }
    result.bytes = std::move(out);
    result.status = 1;
  } catch (const std::exception& e) {
    result.status = 2;
    result.error = e.what();
    result.bytes.clear();
    // Cleared along with the bytes, so a refused result does not report replacements that were
    // never delivered.
    result.replaced = 0;
  }
  return result;
}

// A tag runs from "<" to the next ">", whatever lies between: "a < b <i>" gives the single tag "<
// b <i>". An opening sign without a closing one is ignored.
std::multiset<std::string> CollectEngineTags(std::string_view text) {
  std::multiset<std::string> tags;
  size_t position = 0;
  while (true) {
    const size_t open = text.find('<', position);
    if (open == std::string_view::npos || open + 1 >= text.size()) break;
    const size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    tags.emplace(text.substr(open, close - open + 1));
    position = close + 1;
  }
  return tags;
}

std::multiset<std::string> CollectNumberedArguments(std::string_view text) {
  std::multiset<std::string> arguments;
  for (size_t i = 0; i < text.size(); ++i) {
    // The first digit must be 1 to 9, so "%0" and "%s" are not collected. All following digits
    // belong to the number: "%10" is one argument, not "%1" and a zero.
    if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') continue;
    size_t end = i + 2;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    arguments.emplace(text.substr(i, end - i));
    // The loop's own increment then lands on the first character after the number.
    i = end - 1;
  }
  return arguments;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace quenmark::translation
