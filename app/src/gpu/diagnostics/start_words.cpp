/*
 * Builds record texts from bytes and guest words, keeping one entry per word even where guest
 * memory cannot be read.
 */
#include "gpu/diagnostics/start_words.h"

#include "gpu/diagnostics/guest_reads.h"

namespace gpu {

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string FormatGuestWords(std::uint8_t* base, std::uint32_t address, std::uint32_t count) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Starts at 0 for each word, so an unreadable one does not repeat its predecessor's value.
    std::uint32_t word = 0;
    ReadGuestWord(ReadCheckedGuest, base, address + 4 * i, word);
    if (i != 0) text.push_back(',');
    text += std::to_string(word);
  }
  return text;
}

}  // namespace gpu
