#pragma once
// The title's 32 texture fetch constants: the capture shadow the draw capture
// compares against (so a draw carries only the constants that changed), the
// fetch shadow those snapshots are committed into in draw order (what the
// texture binding reads), the verification switch, the conversion of a
// constant's addresses to physical ones and its JSON description.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace gpu {

using FetchConstant = std::array<std::uint32_t, 6>;
inline constexpr std::uint32_t kFetchConstantCount = 32;
// Device offsets: the fetch dirty word (bit 31 - k for constant k) and constant 0.
inline constexpr std::uint32_t kFetchDirtyWord = 0x1C;
inline constexpr std::uint32_t kFetchConstantsOffset = 0x480;

struct FetchConstantSnapshot {
  std::uint8_t captured = 0;
  std::uint8_t full = 0;
  std::uint32_t changed = 0;  // bit 31 - k: constant k is carried
  std::array<FetchConstant, kFetchConstantCount> constants{};

  // Writes the carried constants into the fetch shadow, each under a new version.
  void Commit() const;
};

void CaptureFetchConstants(const std::uint8_t* base, std::uint32_t device, std::uint32_t dirty, bool full,
                           FetchConstantSnapshot& snapshot);
// The fetch shadow's constant (six zero words for an index of 32 or more) and
// the version it was committed under.
const FetchConstant& FetchConstantShadow(std::uint32_t index);
std::uint64_t FetchConstantVersion(std::uint32_t index);
// Bit k set: the guest's constant k differs from the capture shadow.
std::uint32_t ChangedFetchConstants(const std::uint8_t* base, std::uint32_t device);
// The fetch capture, then, with verification, the changed fetch mask taken
// after it: the constants the guest changed that the capture did not take
// (none after a full capture). Without verification the mask is 0.
std::uint32_t CaptureFetchConstantsChecked(const std::uint8_t* base, std::uint32_t device, std::uint32_t dirty,
                                           bool full, bool verify, FetchConstantSnapshot& snapshot);
bool TextureVerifyEnabled();
bool TextureVerifyFor(bool diagnostics, std::int32_t measure_swaps, const char* setting);
// Words 1 and 5 (when 0x1000 or more) of a title-virtual constant made physical.
FetchConstant PhysicalFetchConstant(const FetchConstant& in);
std::uint32_t PhysicalAddress(std::uint32_t address);
// The fetch fields as JSON members without braces.
std::string DescribeTextureFetch(const FetchConstant& fetch);

struct FetchCounters {
  std::uint64_t refreshes = 0;
  std::uint64_t full = 0;
  std::uint64_t slot_changes = 0;
};
FetchCounters FetchShadowCounters();

}  // namespace gpu
