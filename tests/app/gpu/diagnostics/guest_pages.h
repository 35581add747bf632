/*
 * Keeps guest bytes in a map from page base to page, and offers one shared instance through free
 * functions that take a host base pointer and ignore it. Words are byte-swapped on the way in and
 * back again in LoadWord, while Read copies the bytes as stored. The shared pages outlive a single
 * test, so a test that needs missing pages has to call Clear first.
 */
#pragma once
// A sparse guest memory for the diagnostics tests: 4 KiB pages at any guest
// address, made by writing into them; a read touching a missing page fails.

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>

#include <vantor/byte_order.h>

namespace gpu::testing {

class GuestPages {
 public:
  void Clear() { pages_.clear(); }
  void StoreWord(std::uint32_t address, std::uint32_t word) {
    std::uint8_t bytes[4];
    vantor::store_and_swap<std::uint32_t>(bytes, word);
    // Byte by byte because a word may straddle pages: at 0x1FFE, two bytes go to page 0x1000 and
    // two to 0x2000.
    for (std::uint32_t i = 0; i < 4; ++i) Byte(address + i) = bytes[i];
  }
  void StoreWords(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
    // Passes the current address, then advances it: 0x100, 0x104, 0x108.
    for (std::uint32_t word : words) StoreWord((address += 4) - 4, word);
  }
  std::uint32_t LoadWord(std::uint32_t address) const {
    // Read's result is not passed on, so a wholly missing word loads as 0.
    std::uint32_t word = 0;
    Read(address, &word, 4);
    return vantor::byte_swap(word);
  }
  // Makes the page holding address readable (zeros).
  void Touch(std::uint32_t address) { pages_[address & ~0xFFFu]; }
  bool Read(std::uint32_t address, void* destination, std::uint32_t size) const {
    auto* out = static_cast<std::uint8_t*>(destination);
    // The end is computed in 64 bits: 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and nothing would
    // be copied.
    for (std::uint64_t a = address; a < std::uint64_t{address} + size; ++a) {
      const auto page = pages_.find(static_cast<std::uint32_t>(a) & ~0xFFFu);
      // Bytes before the missing page have already been copied.
      if (page == pages_.end()) return false;
      *out++ = page->second[a & 0xFFF];
    }
    return true;
  }

 private:
  std::uint8_t& Byte(std::uint32_t address) { return pages_[address & ~0xFFFu][address & 0xFFF]; }
  std::map<std::uint32_t, std::array<std::uint8_t, 4096>> pages_;
};

inline GuestPages& Pages() {
  static GuestPages pages;
  return pages;
}

inline bool ReadPages(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  return Pages().Read(address, destination, size);
}

inline bool WritePages(std::uint8_t*, std::uint32_t address, std::uint32_t word) {
  Pages().StoreWord(address, word);
  return true;
}

}  // namespace gpu::testing
