#pragma once
// Text built in a fixed buffer without allocating, for files written while a
// fatal signal is being handled: the crash dump's records and the heap-watch
// journal share it.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crash_filter.h"

namespace gpu {

// Appends text and numbers into a fixed buffer and writes it out whenever it
// fills, so a record of any length streams through.
class CrashText {
 public:
  explicit CrashText(int file) : file_(file) {}
  CrashText(const CrashText&) = delete;
  CrashText& operator=(const CrashText&) = delete;
  ~CrashText() { Flush(); }

  CrashText& operator<<(std::string_view text) {
    for (char c : text) Put(c);
    return *this;
  }
  template <typename Integer>
  CrashText& Number(Integer value, int base = 10) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, base);
    (void)error;
    return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  // The value as 0x and at least `width` hexadecimal digits.
  CrashText& Hex(std::uint64_t value, int width, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[17];
    int count = 0;
    do {
      digits[16 - count++] = alphabet[value & 0xF];
      value >>= 4;
    } while (value != 0 || count < width);
    return *this << "0x" << std::string_view(digits + 17 - count, static_cast<std::size_t>(count));
  }
  // The text not written yet (all of it for a text without a file that has
  // not outgrown the buffer).
  std::string_view Held() const { return std::string_view(buffer_, size_); }
  bool Flush() {
    if (size_ > 0 && file_ >= 0) ok_ = quenmark::platform::WriteCrashFile(file_, buffer_, size_) && ok_;
    size_ = 0;
    return ok_;
  }

 private:
  void Put(char c) {
    if (size_ == sizeof buffer_) Flush();
    buffer_[size_++] = c;
  }
  int file_;
  char buffer_[4096];
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Writes one journal of a ring: `head(out)` (the text up to the entries'
// opening bracket), then for n from max(count - slots, 0) to count - 1 the
// entry `entry(out, n)` (comma-separated), then "]}\n", through a temporary renamed over
// `path`. Nothing when the file cannot be opened.
template <typename Head, typename Entry>
void WriteRingJournal(const char* path, std::uint32_t count, std::uint32_t slots, Head head, Entry entry) {
  quenmark::platform::CrashFile file;
  if (!quenmark::platform::OpenCrashFile(file, path)) return;
  {
    CrashText out(file.descriptor);
    head(out);
    const std::uint32_t first = count > slots ? count - slots : 0;
    for (std::uint32_t n = first; n != count; ++n) {
      if (n != first) out << ",";
      entry(out, n);
    }
    out << "]}\n";
  }
  quenmark::platform::CloseCrashFile(file);
}

// "folder/name" into out (at most size bytes with the terminator); false when
// it does not fit.
inline bool CrashPath(char* out, std::size_t size, std::string_view folder, std::string_view name) {
  if (folder.size() + 1 + name.size() + 1 > size) return false;
  std::size_t at = 0;
  for (char c : folder) out[at++] = c;
  out[at++] = '/';
  for (char c : name) out[at++] = c;
  out[at] = '\0';
  return true;
}

}  // namespace gpu
