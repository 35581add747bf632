#pragma once
// The host copies of the title's shader constants. The device keeps 256
// vertex and 256 pixel float4 constants and marks changed groups of four in
// two dirty words per stage (bit 63 - g of the pair stands for group g). Each
// stage's shadow is updated at capture from the dirty groups only; a draw then
// takes either the changed groups as a delta or, when it must, the whole 4 KiB.
//
// A delta is a run of records: 16-bit first constant, 16-bit constant count
// (host order, multiples of 4), then count x 16 bytes of constants in host
// order, one record per run of consecutive changed groups, from constant 0 up.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "gpu/host/draw_request.h"

namespace gpu {

inline constexpr std::size_t kConstantGroups = 64;
inline constexpr std::size_t kConstantGroupBytes = 64;
inline constexpr std::size_t kConstantImageBytes = kConstantGroups * kConstantGroupBytes;
inline constexpr std::size_t kDeltaHeaderBytes = 4;

// The counters reported at the stop; always counted.
struct ConstantShadowCounters {
  std::atomic<std::uint64_t> refreshes{0};
  std::atomic<std::uint64_t> full_refreshes{0};
  std::atomic<std::uint64_t> whole_requests{0};
  std::atomic<std::uint64_t> delta_requests{0};
  std::atomic<std::uint64_t> delta_bytes{0};
};
ConstantShadowCounters& GlobalConstantShadowCounters();

class ConstantShadow {
 public:
  explicit ConstantShadow(ConstantShadowCounters* counters = &GlobalConstantShadowCounters()) : counters_(counters) {}

  // Reads the dirty groups (every group when full or not yet filled) from the
  // guest's big-endian constants and marks the groups that changed pending.
  void Update(const std::uint8_t* guest_constants, std::uint32_t first, std::uint32_t second, bool full);
  // The draw's request: the pending groups as a delta, or the whole image when
  // full or every group is pending. Clears pending.
  void TakeRequest(bool full, StorageBytes& whole, StorageBytes& delta);
  // Gives a skipped draw's request back: the next request carries it again.
  void Restore(std::uint64_t pending_before, bool whole, std::uint64_t delta_bytes);
  void Invalidate() { pending_ = ~std::uint64_t{0}; }

  std::uint64_t version() const { return version_; }
  std::uint64_t pending() const { return pending_; }
  bool filled() const { return filled_; }
  const std::uint8_t* image() const { return constants_.data(); }

 private:
  ConstantShadowCounters* counters_;
  alignas(64) std::array<std::uint8_t, kConstantImageBytes> constants_{};
  bool filled_ = false;
  std::uint64_t version_ = 0;
  std::uint64_t pending_ = 0;
};

ConstantShadow& VertexConstantShadow();
ConstantShadow& PixelConstantShadow();

// The shadow update from the constants at a guest address.
void UpdateConstantShadow(std::uint8_t* base, std::uint32_t guest_constants, std::uint32_t first, std::uint32_t second,
                          bool full, ConstantShadow& shadow);
void RestoreConstantShadow(ConstantShadow& shadow, std::uint64_t pending_before, bool whole, std::uint64_t delta_bytes);
// Marks every group of both process shadows pending.
void InvalidateConstantShadow();

// The constant requests of skipped deferred draws, waiting for the next draw
// that is translated (translation thread only).
class ConstantCarry {
 public:
  // Folds the carry into a draw's requests and empties the carry.
  void Merge(StorageBytes& whole, StorageBytes& delta);
  // A skipped draw's requests replace the carry's content.
  void Keep(StorageBytes& whole, StorageBytes& delta);
  void Clear();
  bool empty() const { return whole_.empty() && delta_.empty(); }
  const StorageBytes& whole() const { return whole_; }
  const StorageBytes& delta() const { return delta_; }

 private:
  StorageBytes whole_;
  StorageBytes delta_;
};

ConstantCarry& VertexConstantCarry();
ConstantCarry& PixelConstantCarry();

// Applies delta records to a whole image in order, stopping at a record of
// count 0, one that passes constant 256 or one whose data passes the end.
void ApplyConstantDelta(const StorageBytes& delta, std::uint8_t* image);

// The body of "native-d3d-state-shadow" (with the render-state cache's counts).
std::string StateShadowCounts();

}  // namespace gpu
