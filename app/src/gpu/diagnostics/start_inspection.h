#pragma once
// Tools the start probe's reports use on guest memory: the block descriptors
// that end at an address, a guest resource header described, and raw byte
// dumps in the frame folder.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/diagnostics/guest_reads.h"

namespace gpu {

// A half-open guest address range scanned page by page.
struct GuestWindow {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Descriptor pairs (a start word tagged in its low two bits, then a length
// word) whose block ends at `end`, searched in the title's two heaps' windows;
// a JSON object with "end", "pages_read", "found", "capped", "candidates".
std::string FindGuestReferences(std::uint8_t* base, std::uint32_t excluded, std::uint32_t largest_start,
                                std::uint32_t end);
// The same search over `windows`, reading pages through `read`.
std::string FindGuestReferencesIn(GuestReader read, std::uint8_t* base, std::span<const GuestWindow> windows,
                                  std::uint32_t excluded, std::uint32_t largest_start, std::uint32_t end);
// A resource header as JSON ("address", "hex", "refcount", "fence",
// "registered", "generation", "destroyed"); "null" for address 0.
std::string DescribeGuestResource(std::uint8_t* base, std::uint32_t header, std::uint32_t length);
// Writes the bytes as "start-occurrence-" + name in the frame folder: the file
// name, "write-failed", or empty without a frame folder or bytes.
std::string WriteStartOccurrence(const std::string& name, const std::vector<std::uint8_t>& bytes);

}  // namespace gpu
