/*
 * Scans guest memory for descriptor pairs, describes resource headers as JSON and writes byte
 * dumps. FindGuestReferences supplies the checked reader and the fixed windows, while
 * FindGuestReferencesIn does the scan one page at a time through a local buffer. An unreadable
 * page is passed over without ending the scan, and pages_read counts only the pages that were
 * read.
 */
#include "gpu/diagnostics/start_inspection.h"

#include <fmt/format.h>

#include <array>

#include <vantor/byte_order.h>

#include "gpu/diagnostics/frame_files.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/shaders/microcode.h"

namespace gpu {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kExcludedBytes = 0x5800;
constexpr std::uint32_t kCandidateLimit = 16;
constexpr std::array<GuestWindow, 2> kTitleWindows{{{0x40000000, 0x80000000}, {0x82000000, 0x84000000}}};

}  // namespace

std::string FindGuestReferencesIn(GuestReader read, std::uint8_t* base, std::span<const GuestWindow> windows,
                                  std::uint32_t excluded, std::uint32_t largest_start, std::uint32_t end) {
  std::uint64_t pages_read = 0;
  std::uint32_t found = 0;
  std::string candidates;
  std::array<std::uint8_t, kPage> page{};
  for (const GuestWindow& window : windows) {
    // The address is 64 bits wide so that adding a page cannot wrap near the top of the range. A
    // tail shorter than one page is not scanned.
    for (std::uint64_t address = window.begin; address + kPage <= window.end && found < kCandidateLimit;
         address += kPage) {
      if (!read(base, static_cast<std::uint32_t>(address), page.data(), kPage)) continue;
      ++pages_read;
      // The last offset tried is 4088, so the length word at i + 4 still lies inside the page
      // buffer.
      for (std::uint32_t i = 0; i + 8 <= kPage && found < kCandidateLimit; i += 4) {
        const std::uint32_t word = vantor::load_and_swap<std::uint32_t>(page.data() + i);
        // Both low bits must be set: 0x40001003 stands for a block starting at 0x40001000, while
        // 0x40001002 is skipped.
        if ((word & 3) != 3) continue;
        const std::uint32_t start = word & ~3u;
        if (start > largest_start) continue;
        // The mask keeps bits 2 to 25, so a length is a multiple of four and at most 0x03FFFFFC.
        const std::uint32_t bytes = vantor::load_and_swap<std::uint32_t>(page.data() + i + 4) & 0x03FFFFFC;
        const std::uint32_t at = static_cast<std::uint32_t>(address) + i;
        // Start 0x40001000 with length 0x600 matches only an end of 0x40001600. The sum is 64 bits
        // wide, so a wrapped value cannot match.
        if (std::uint64_t{start} + bytes != end) continue;
        // Hits inside the 0x5800 bytes from `excluded` are left out and do not use up the limit.
        if (at >= excluded && std::uint64_t{at} < std::uint64_t{excluded} + kExcludedBytes) continue;
        ++found;
        // The dump starts 24 bytes before the start word, so its 32 bytes end with the pair
        // itself.
        candidates += fmt::format(R"({}{{"word":{},"start":{},"bytes":{},"context_hex":"{}"}})",
                                  candidates.empty() ? "" : ",", at, start, bytes, GuestRangeHex(at - 24, 32));
      }
    }
  }
  // A true "capped" means the scan stopped at 16 hits and more may exist; exactly 16 hits also set
  // it.
  return fmt::format(R"({{"end":{},"pages_read":{},"found":{},"capped":{},"candidates":[{}]}})", end, pages_read,
                     found, found == kCandidateLimit, candidates);
}

std::string FindGuestReferences(std::uint8_t* base, std::uint32_t excluded, std::uint32_t largest_start,
                                std::uint32_t end) {
  return FindGuestReferencesIn(ReadCheckedGuest, base, kTitleWindows, excluded, largest_start, end);
}

std::string DescribeGuestResource(std::uint8_t* base, std::uint32_t header, std::uint32_t length) {
  if (header == 0) return "null";
  ResourceEntry entry;
  const bool registered = Resources().Find(header, entry);
  std::uint32_t refcount = 0, fence = 0;
  ReadGuestWord(ReadCheckedGuest, base, header + 4, refcount);
  ReadGuestWord(ReadCheckedGuest, base, header + 8, fence);
  return fmt::format(
      R"({{"address":{},"hex":"{}","refcount":{},"fence":{},"registered":{},"generation":{},"destroyed":{}}})", header,
      GuestRangeHex(header, length), refcount, fence, registered, registered ? entry.generation : 0,
      TextureLocks().ForgetCount(header));
}

std::string WriteStartOccurrence(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  const std::string file = "start-occurrence-" + name;
  switch (WriteFrameFile(file, bytes.data(), bytes.size())) {
    case FrameWrite::kNoFolder: return {};
    case FrameWrite::kFailed: return "write-failed";
    case FrameWrite::kWritten: return file;
  }
  return {};
}

}  // namespace gpu
