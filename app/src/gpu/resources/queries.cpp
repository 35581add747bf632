/*
 * While native mode is on, these hooks answer the title's query issue and query data calls from
 * guest memory; otherwise they pass the call to the translated routine. Issuing records the tile
 * count, prepares the counter blocks of occlusion queries and stamps the query with the device's
 * current fence. Asking for data compares that stamp with the completed fence, sums the counters
 * and returns 0 for ready or 1 for not ready in r3. Both hooks go through CheckQueryEntry before
 * they use the query, and the query object in guest memory carries the state from one call to the
 * next.
 */
#include "gpu/resources/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gpu/d3d/skip_policy.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

constexpr std::uint32_t kTypeEvent = 8;
constexpr std::uint32_t kTypeOcclusion = 9;
constexpr std::uint32_t kTypeScreenExtent = 10;
// The address array runs from byte 28 up to the tile count at byte 148, which is (148 - 28) / 4 =
// 30 words. A larger count would read the count and what follows it as addresses.
constexpr std::uint32_t kMostTiles = 30;
// An end counter the GPU has not written holds the bytes FF FF FE ED.
constexpr std::uint32_t kUnwritten = 0xEDFEFFFF;

// Query object fields.
constexpr std::uint32_t kDevice = 0, kType = 4, kIssueState = 16, kDelivered = 20, kFence = 24,
                        kTileAddresses = 28, kTiles = 148;
// Device fields.
constexpr std::uint32_t kCompletedFencePointer = 10896, kCurrentFence = 10908, kTilingByte = 10940,
                        kForcedByte = 10941, kDeviceTiles = 12740;

// These count calls so that the journal gets the first 8 of each kind.
std::atomic<std::uint64_t> issue_calls{0};
std::atomic<std::uint64_t> data_calls{0};

// The request is looked up once, on the first call, and the answer holds for the rest of the
// process.
bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

// A view of guest memory: Load and Store convert between the guest's big-endian words and host
// values, while At gives the raw bytes with no conversion.
struct Guest {
  std::uint8_t* base;
  std::uint32_t Load(std::uint32_t address) const {
    return vantor::load_and_swap<std::uint32_t>(base + address);
  }
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(base + address, value);
  }
  std::uint8_t* At(std::uint32_t address) const { return base + address; }
};

// The per-tile result block k of a query; blocks outside the physical space stop.
std::uint8_t* TileBlock(const PPCContext& ctx, Guest guest, std::uint32_t query, std::uint32_t k,
                        std::string_view name) {
  const std::uint32_t address = guest.Load(query + kTileAddresses + 4 * k);
  // Reduces the address to a physical offset; addresses from 0xE0000000 up lie one 4 KiB page
  // further on. So 0xE0001000 gives 0x2000, and the block is reached at 0xC0002000.
  const std::uint32_t key = (address & 0x1FFFFFFF) + (address >= 0xE0000000 ? 0x1000 : 0);
  // The whole 64-byte block has to fit below 0x20000000, so the last accepted key is 0x1FFFFFC0.
  if (std::uint64_t{key} + 64 > 0x20000000) StopInOrder(&ctx, fmt::format("{}-buffers", name), 88);
  return guest.At(0xC0000000u + key);
}

// Counters of the tile blocks are stored least significant byte first (the host's order).
std::uint32_t LoadLittle(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

// The owner is compared first because the hooks go on to read fences and tiling state through the
// query's device word. The tile count is bounded here because the loops over the blocks rely on
// it.
void CheckQueryEntry(PPCContext& ctx, std::uint8_t* base, std::uint32_t query, std::string_view name) {
  const Guest guest{base};
  DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr || !owner->published() || guest.Load(query + kDevice) != owner->device()) {
    StopInOrder(&ctx, fmt::format("{}-device", name), 88);
  }
  if (guest.Load(query + kType) == kTypeScreenExtent) SkipOrStop(ctx, fmt::format("{}-screen-extent", name));
  if (guest.Load(query + kTiles) > kMostTiles) StopInOrder(&ctx, fmt::format("{}-buffers", name), 88);
}

// Takes the query in r3 and the flags in r4. Bit 2 begins the query and wins over bit 1, which
// ends it, so flags of 3 count as a begin. With neither bit the query is left as it is, and r3
// still returns 0.
void QueryIssueHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("B570-QueryIssue");
  Guest guest{base};
  const std::uint32_t query = ctx.r3.u32;
  const std::uint32_t flags = ctx.r4.u32;
  CheckQueryEntry(ctx, base, query, "B570");
  const std::uint32_t device = guest.Load(query + kDevice);
  const std::uint32_t type = guest.Load(query + kType);
  if (flags & 2) {
    // Bytes 10940 and 12740 are the 0x2ABC flags and the 0x31C4 tile count that BeginTilingHook
    // writes. Inside its bracket a query therefore covers 3 tiles, outside it 1.
    const bool tiling = (*guest.At(device + kTilingByte) >> 5) & 1;
    const std::uint32_t tiles = tiling ? guest.Load(device + kDeviceTiles) : 1;
    if (tiles > kMostTiles) StopInOrder(&ctx, "B570-tiles", 88);
    guest.Store(query + kTiles, tiles);
    if (type == kTypeOcclusion) {
      // Zeroes the start half of each block, bytes 32 to 63, so that the later subtraction leaves
      // the end counters alone.
      for (std::uint32_t k = 0; k < tiles; ++k)
        std::memset(TileBlock(ctx, guest, query, k, "B570") + 32, 0, 32);
    }
    *guest.At(query + kIssueState) = 2;
  } else if (flags & 1) {
    if (type == kTypeOcclusion) {
      *guest.At(query + kDelivered) &= 0x7F;
      // The end uses the count stored at the begin, even if the tiling state has changed since.
      const std::uint32_t tiles = guest.Load(query + kTiles);
      for (std::uint32_t k = 0; k < tiles; ++k) {
        std::uint8_t* block = TileBlock(ctx, guest, query, k, "B570");
        // The bytes E8 03 are 1000 with the low byte first, and the other 14 are zero.
        // QueryGetDataHook then adds 1000 + 0 - 0 - 0 for a tile, or 3000 for three tiles.
        static constexpr std::uint8_t kEnd[16] = {0xE8, 0x03};
        std::memcpy(block, kEnd, 16);
        std::memcpy(block + 16, kEnd, 16);
      }
    }
    if (type != kTypeEvent) *guest.At(query + kIssueState) = 1;
    // This stamp decides when QueryGetDataHook reports the query as ready.
    guest.Store(query + kFence, guest.Load(device + kCurrentFence));
  }
  if (issue_calls.fetch_add(1) < 8 && Diagnostics()) {
    host::RecordJournal(
        "native-d3d-query-issue",
        fmt::format(R"("query":{},"type":{},"flags":{},"buffers":{},"fence":{},"lr":{},"guest_thread":{})",
                    query, type, flags, guest.Load(query + kTiles), guest.Load(query + kFence),
                    static_cast<std::uint32_t>(ctx.lr), host::CallingGuestThread()));
  }
  ctx.r3.u64 = 0;
}

// Takes the query in r3, the buffer in r4 and its size in r5. A null buffer is allowed and just
// asks for readiness.
void QueryGetDataHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("B7F8-QueryGetData");
  Guest guest{base};
  const std::uint32_t query = ctx.r3.u32;
  const std::uint32_t data = ctx.r4.u32;
  const std::uint32_t data_size = ctx.r5.u32;
  CheckQueryEntry(ctx, base, query, "B7F8");
  const std::uint32_t device = guest.Load(query + kDevice);
  const std::uint32_t type = guest.Load(query + kType);
  const std::uint32_t fence = guest.Load(query + kFence);
  const std::uint32_t current = guest.Load(device + kCurrentFence);
  // The device field holds a pointer to the completed fence, hence the two loads.
  const std::uint32_t completed = guest.Load(guest.Load(device + kCompletedFencePointer));
  // Compares distances back from the current fence, so the test survives counter wrap. With
  // current 10 and completed 7, fence 9 is pending (1 < 3) and fence 7 is done (3 < 3 fails).
  // Fence 0 counts as done.
  const bool pending = fence != 0 && current - fence < current - completed;
  std::uint32_t value = 0;
  std::uint32_t result = 0;
  if (type == kTypeOcclusion) {
    // An occlusion query starts as not ready with the value 1, and that 1 is also what reaches the
    // buffer while the fence is pending.
    value = 1;
    result = 1;
    if (!pending) {
      const std::uint32_t tiles = guest.Load(query + kTiles);
      std::uint32_t sum = 0;
      bool unwritten = false;
      for (std::uint32_t k = 0; k < tiles; ++k) {
        const std::uint8_t* block = TileBlock(ctx, guest, query, k, "B7F8");
        const std::uint32_t end0 = LoadLittle(block + 16), end1 = LoadLittle(block + 20);
        sum += end0 + end1 - LoadLittle(block + 48) - LoadLittle(block + 52);
        unwritten = end0 == kUnwritten && end1 == kUnwritten;
      }
      // With this bit set the query is ready as soon as its fence is done, and the value stays 1
      // in place of the sum.
      if ((*guest.At(device + kForcedByte) >> 1) & 1) {
        result = 0;
      } else if (!unwritten) {
        value = sum;
        result = 0;
      }
      // Marks the result as delivered; the next end of an occlusion query clears the bit again.
      if (result == 0) *guest.At(query + kDelivered) |= 0x80;
    }
  } else if (type == kTypeEvent) {
    value = 1;
    result = pending ? 1 : 0;
  } else if (type == kTypeScreenExtent && data != 0) {
    // Clears at most 64 bytes, and fewer when the caller's buffer is smaller.
    std::memset(guest.At(data), 0, std::min<std::uint32_t>(data_size, 64));
    result = pending ? 1 : 0;
  }
  // A value is written only into a buffer that can hold it.
  if ((type == kTypeEvent || type == kTypeOcclusion) && data != 0 && data_size >= 4) guest.Store(data, value);
  if (data_calls.fetch_add(1) < 8 && Diagnostics()) {
    host::RecordJournal(
        "native-d3d-query-data",
        fmt::format(R"("query":{},"type":{},"ready":{},"value":{},"fence":{},"lr":{},"guest_thread":{})",
                    query, type, result == 0, value, fence, static_cast<std::uint32_t>(ctx.lr),
                    host::CallingGuestThread()));
  }
  ctx.r3.u64 = result;
}

}  // namespace gpu
