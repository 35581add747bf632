/*
 * Replaces the title's BeginTiling while native mode is on. The hook copies the fixed tile
 * rectangles into the device record, derives the full extent from them, and has the engine provide
 * full-size host surfaces for bound surfaces that are too small. It then clears the first tile
 * where the flags allow it and fills in the rest of the tiling state. The map from bound header to
 * backing is shared behind a mutex and read through BackingOf. The order matters: the extent feeds
 * the backings, and the flag 2 block decides whether the clear runs.
 */
#include "gpu/resources/render_target_backings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/json_text.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "gpu/resources/clears.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/resource_registry.h"
#include "vantor/byte_order.h"
#include "vantor/function_dispatcher.h"

namespace gpu {
namespace {

constexpr std::uint32_t kBudget = 16;

// Tiling-state fields of the device record.
constexpr std::uint32_t kTileCountWord = 0x31C4;
// The rectangles, origins and offsets take 16, 8 and 4 bytes per tile, and the distance between
// the arrays leaves room for 15 tiles in each.
constexpr std::uint32_t kTileCopies = 0x31C8;
constexpr std::uint32_t kTileOrigins = 0x32B8;
constexpr std::uint32_t kTileOffsets = 0x3330;
constexpr std::uint32_t kExtentWidth = 0x3374;
constexpr std::uint32_t kFlagsWord = 0x337C;
constexpr std::uint32_t kClearValues = 0x3380;
// Five words from here end right at kTileCountWord (0x31B0 + 20 = 0x31C4).
constexpr std::uint32_t kSnapshot = 0x31B0;
constexpr std::uint32_t kFirstBound = 0x31AC;
// QueryIssueHook tests bit 5 of this same byte, there written as 10940, to choose its tile count.
constexpr std::uint32_t kTilingFlags = 0x2ABC;
constexpr std::uint32_t kTilingMode = 0x2ABF;
constexpr std::uint32_t kFlagSource = 0x2F93;
constexpr std::uint32_t kSurfaceInfo = 0x2880;
constexpr std::uint32_t kCurrentViewport = 0x3160;
constexpr std::uint32_t kViewportFlags = 0x3178;
constexpr std::uint32_t kCurrentScissor = 0x317C;

// Grants the first 16 requests on a counter. The atomic add gives concurrent callers different
// numbers, so no unit is granted twice.
bool TakeUnit(std::atomic<std::uint32_t>& counter) { return counter.fetch_add(1) < kBudget; }

std::atomic<std::uint32_t> tiling_records{0};
std::atomic<std::uint32_t> backing_runs{0};
std::atomic<std::uint32_t> backing_records{0};

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

// Maps a bound surface header to the header value of its backing; the mutex guards each access.
struct BackingMap {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::uint32_t> backings;
};

BackingMap& Backings() {
  static BackingMap map;
  return map;
}

std::uint32_t Load(const std::uint8_t* base, std::uint32_t address) {
  return vantor::load_and_swap<std::uint32_t>(base + address);
}

// The multiple must not be zero. RoundUp(1000, 80) is 1040, and a value that is already a multiple
// stays unchanged.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Copies the bits rather than converting the number, so 0x3F800000 becomes 1.0; FloatBits is the
// reverse.
float AsFloat(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::uint32_t FloatBits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The reason a registered surface without a host surface gets no backing.
std::string UncoveredSlot(bool depth_slot, std::uint32_t format, std::uint32_t info) {
  if (depth_slot) return IsDepthFormat(format) ? "surface-kind" : "D3DFORMAT.depth_format";
  return std::string(GuestFormatField(format, info).value_or("surface-kind"));
}

// Flag 2: the title's tile offsets for a surface laid out by its EDRAM mode.
void FlagTwoBlock(DeviceWords& device, std::uint32_t flags, std::uint32_t width) {
  // The mode is bits 16 and 17 of the surface word. The rewrite below keeps the low 18 bits, so
  // the mode survives the new pitch.
  const std::uint32_t m = (device.Load(kSurfaceInfo) >> 16) & 3;
  // Setting 0x20 here also makes BeginTilingHook leave out the first tile's clear.
  device.SetByte(kTilingMode, device.Byte(kTilingMode) | 0x20 | ((flags & 4) != 0 ? 0x10 : 0));
  const std::uint32_t j = m >= 2 ? 40 : 80;
  const std::uint32_t g = RoundUp(width, m >= 2 ? 16 : 32);
  const std::uint32_t s = m >= 2 ? 4 : 5;
  const std::uint32_t t = m == 0 ? 4 : 3;
  // Turns each origin into a cell index, row times cells per row plus column. In mode 0 with width
  // 1280, g is 1280 and a row has 40 cells, so origin (0, 256) gives 16 * 40 = 640. The origins
  // must already be stored.
  for (std::uint32_t i = 0; i < kTileCount; ++i) {
    const std::uint32_t x = device.Load(kTileOrigins + 8 * i), y = device.Load(kTileOrigins + 8 * i + 4);
    device.Store(kTileOffsets + 4 * i, (x >> s) + (y >> t) * (g >> s));
  }
  device.Store(0x336C, g);
  device.Store(kSurfaceInfo, (device.Load(kSurfaceInfo) & 0x3FFFF) | (g << 18));
  device.Store(0x14, device.Load(0x14) | 0x100);
  device.Store(0x2C, device.Load(0x2C) | 0x100);
  // This rounding is separate from the pitch g: a width of 1000 becomes 1040 in modes 0 and 1, and
  // stays 1000 in modes 2 and 3.
  device.Store(0x3370, RoundUp(width, j));
}

// The first tile's clear, with the title's viewport and scissor set to the
// whole surface around it and put back afterwards.
void FirstTileClear(PPCContext& ctx, std::uint8_t* base, DeviceWords& device, const std::array<float, 4>& colour) {
  const std::uint32_t stack = GuestCallStack(ctx);
  std::array<float, 6> viewport{};
  // The six floats and the flags word after them are read before the viewport routine replaces
  // them.
  for (std::uint32_t i = 0; i < 6; ++i) viewport[i] = AsFloat(device.Load(kCurrentViewport + 4 * i));
  const std::uint32_t viewport_flags = device.Load(kViewportFlags);
  // Keeps the scissor in guest memory because the scissor routine takes a guest address.
  // CallTitleRoutine sets r1 to this same stack value, so the called routine's own frame grows
  // down and away from the copy at +0x60. The bytes are copied raw and stay in guest order.
  std::memcpy(base + stack + 0x60, base + device.device() + kCurrentScissor, 16);
  CallTitleRoutine(ctx, base, kViewportRoutine, device.device(),
                   [](PPCContext& call) { call.r4.u64 = kFullViewportRecord; });
  CallTitleRoutine(ctx, base, kScissorRoutine, device.device(),
                   [](PPCContext& call) { call.r4.u64 = kFullRectangle; });
  // f1 and r9 still hold the hook's own arguments here, because CallTitleRoutine restores the
  // whole context after each call.
  OwnClear(ctx, base, device.device(), 0x3F, {}, colour, static_cast<float>(ctx.f1.f64), ctx.r9.u32,
           "BeginTiling");
  CallTitleRoutine(ctx, base, kInnerViewportRoutine, device.device(), [&](PPCContext& call) {
    call.r4.u64 = 0;
    // Replaces the 0 that CallTitleRoutine puts in r10 before it runs this setup.
    call.r10.u64 = viewport_flags;
    call.f1.f64 = viewport[0];
    call.f2.f64 = viewport[1];
    call.f3.f64 = viewport[2];
    call.f4.f64 = viewport[3];
    call.f5.f64 = viewport[4];
    call.f6.f64 = viewport[5];
  });
  CallTitleRoutine(ctx, base, kScissorRoutine, device.device(),
                   [stack](PPCContext& call) { call.r4.u64 = stack + 0x60; });
}

}  // namespace

void RequireDevice(const PPCContext& ctx, std::string_view reason) {
  const DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr || !owner->published() || owner->device() != ctx.r3.u32) StopInOrder(&ctx, reason, 88);
}

// Diagnostics is tested first, so no unit is spent while it is off.
bool TakeTilingRecord() { return Diagnostics() && TakeUnit(tiling_records); }

// Rounds r1 down to 16 bytes and goes 512 bytes lower: 0x70001238 gives 0x70001030.
std::uint32_t GuestCallStack(const PPCContext& ctx) { return (ctx.r1.u32 & ~15u) - 0x200; }

// A missing dispatcher and an unknown address lead to the same stop, with the address in the
// reason, such as 8212AC00-title-routine-unbound.
PPCFunc* TitleRoutine(const PPCContext& ctx, std::uint32_t address) {
  const auto* functions = vantor::runtime::FunctionDispatcher::Active();
  PPCFunc* routine = functions != nullptr ? functions->GetFunction(address) : nullptr;
  if (routine == nullptr) StopInOrder(&ctx, fmt::format("{:08X}-title-routine-unbound", address), 88);
  return routine;
}

std::uint32_t BackingOf(std::uint32_t header) {
  BackingMap& map = Backings();
  std::lock_guard lock(map.mutex);
  const auto found = map.backings.find(header);
  return found == map.backings.end() ? header : found->second;
}

// Forgets the mapping, after which BackingOf returns each header itself; this function does not
// touch the host surfaces.
void ClearBackings() {
  BackingMap& map = Backings();
  std::lock_guard lock(map.mutex);
  map.backings.clear();
}

bool FindSharedEdramBase(const std::array<std::uint32_t, 5>& keys, const std::array<std::uint32_t, 5>& bases) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      // Empty slots are left out, since their base of 0 would match a real surface at base 0. One
      // header bound in two slots is not a clash either.
      if (keys[i] != 0 && keys[j] != 0 && keys[i] != keys[j] && bases[i] == bases[j]) return true;
    }
  }
  return false;
}

bool BoundEdramBaseShared(std::uint8_t* base, std::uint32_t device) {
  std::array<std::uint32_t, 5> keys{}, bases{};
  // Slot 4 is the depth surface, as kBoundColour + 16 equals kBoundDepth.
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    keys[slot] = Load(base, device + kBoundColour + 4 * slot);
    // The EDRAM base is the low 12 bits of the word at header + 28.
    bases[slot] = keys[slot] == 0 ? 0 : Load(base, keys[slot] + 28) & 0xFFF;
  }
  return FindSharedEdramBase(keys, bases);
}

// Goes through the four colour slots and the depth slot, and requests a backing for each
// registered surface that falls short of the extent in either direction. Empty slots and surfaces
// that are large enough keep their own header.
void BeginBackings(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t width,
                   std::uint32_t height) {
  if (BoundEdramBaseShared(base, device)) SkipOrStop(ctx, "BeginTiling-uncovered-EDRAM.base_shared");
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    const bool depth_slot = slot == 4;
    const std::uint32_t header = Load(base, device + kBoundColour + 4 * slot);
    if (header == 0) continue;
    const std::uint32_t size = Load(base, header + 36);
    const std::uint32_t format = Load(base, header + 40);
    // A sample count of 0 means that the registry does not know the header.
    const std::uint32_t samples = Resources().SampleCount(header);
    if (samples == 0) StopInOrder(&ctx, "BeginTiling-surface-unregistered", 88);
    ResourceEntry entry;
    if (Resources().Find(header, entry) && !entry.host_surface) {
      SkipOrStop(ctx, "BeginTiling-uncovered-" + UncoveredSlot(depth_slot, format, Load(base, header + 28)));
      continue;
    }
    // The size word holds width - 1 from bit 18 and height - 1 in bits 3 to 17. A 1280 by 256
    // surface passes the width test for a 1280 by 720 extent but fails on height, so it gets a
    // backing.
    if ((size >> 18) + 1 >= width && ((size >> 3) & 0x7FFF) + 1 >= height) continue;
    std::string report = R"("posted")";
    // With diagnostics on, the first 16 requests run synchronously so that the journal can show
    // the engine's answer. The others are posted and keep the text "posted".
    const bool synchronous = Diagnostics() && TakeUnit(backing_runs);
    Dispatcher* dispatcher = host::ActiveDispatcher();
    const SurfaceDescription description{header | 1, width, height, format, samples, depth_slot ? 1u : 0u};
    // The description is captured by value because a posted request may run after this loop has
    // moved on.
    auto ensure = [description](Engine& engine, std::string& out) { return engine.EnsureSurface(description, out); };
    const bool ensured =
        dispatcher != nullptr && (synchronous ? dispatcher->Run(ensure, report) : dispatcher->Post(ensure));
    // The mapping below is entered after this test, so a request that failed or could not be
    // posted is not recorded as a backing.
    if (!ensured) {
      RecordPostedFailure("BeginTiling-backing");
      StopInOrder(&ctx, "BeginTiling-backing-unproved", 88);
    }
    {
      BackingMap& map = Backings();
      std::lock_guard lock(map.mutex);
      map.backings[header] = header | 1;
    }
    // Without swap measurement every backing is recorded; with it the records are limited to 16.
    if (Diagnostics() && (!MeasureSwapsSet() || TakeUnit(backing_records))) {
      host::RecordJournal("native-d3d-tiling-backing",
                          fmt::format(R"("bound":{},"backing":{},"size":[{},{}],"samples":{},"engine":{})", header,
                                      header | 1, width, height, samples, EngineMember(report)));
    }
  }
}

// Expects the device in r3, flags in r4, the tile count in r5, the rectangles in r6, an optional
// colour pointer in r7, the clear depth in f1 and the stencil in r9.
void BeginTilingHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("BeginTiling");
  RequireDevice(ctx, "BeginTiling-signature");
  // With these two arguments pinned, the loops below can use the constants for the count and the
  // address.
  if (ctx.r5.u32 != kTileCount || ctx.r6.u32 != kTileRectangles) StopInOrder(&ctx, "BeginTiling-signature", 88);
  const std::uint32_t address = ctx.r3.u32;
  // Done while the device still holds the state from before the bracket.
  TakePendingInlineDraw(&ctx, base, "BeginTiling");
  DeviceWords device(base, address);
  const std::uint32_t flags = ctx.r4.u32;
  device.Store(kTileCountWord, kTileCount);
  std::uint32_t width = 0, height = 0;
  for (std::uint32_t i = 0; i < kTileCount; ++i) {
    std::array<std::uint32_t, 4> rect{};
    for (std::uint32_t k = 0; k < 4; ++k) {
      rect[k] = Load(base, kTileRectangles + 16 * i + 4 * k);
      device.Store(kTileCopies + 16 * i + 4 * k, rect[k]);
    }
    // Origins are rounded down to a multiple of 32, so 250 becomes 224, while the copied rectangle
    // keeps the exact value.
    device.Store(kTileOrigins + 8 * i, rect[0] & ~31u);
    device.Store(kTileOrigins + 8 * i + 4, rect[1] & ~31u);
    // The extent is the largest right and bottom edge over all the tiles.
    width = std::max(width, rect[2]);
    height = std::max(height, rect[3]);
  }
  // Needs the origins and the width from the loop, and has to precede the test of bit 0x20 below.
  if ((flags & 2) != 0) FlagTwoBlock(device, flags, width);
  device.Store(kExtentWidth, width);
  device.Store(kExtentWidth + 4, height);
  device.Store(kFlagsWord, flags);
  BeginBackings(ctx, base, address, width, height);
  const std::uint32_t colour_at = ctx.r7.u32;
  if ((flags & 1) == 0 && (device.Byte(kTilingMode) & 0x20) == 0) {
    FirstTileClear(ctx, base, device, GuestColour(base, colour_at));
  }
  // A null colour pointer stores zeros; otherwise the four words are copied as bits, with no float
  // conversion.
  for (std::uint32_t i = 0; i < 4; ++i) device.Store(kClearValues + 4 * i, colour_at == 0 ? 0 : Load(base, colour_at + 4 * i));
  device.Store(0x3390, FloatBits(static_cast<float>(ctx.f1.f64)));
  device.Store(0x3394, ctx.r9.u32);
  // Keeps the five headers as they were bound at the start of the bracket.
  for (std::uint32_t slot = 0; slot < 5; ++slot) device.Store(kSnapshot + 4 * slot, device.Load(kBoundColour + 4 * slot));
  const std::uint32_t colour0 = device.Load(kBoundColour);
  device.Store(kFirstBound, colour0 != 0 ? colour0 : device.Load(kBoundDepth));
  device.Store(0x31A8, 2);
  device.Store(0x31A4, 0);
  const std::uint8_t old = device.Byte(kTilingFlags);
  const bool open_bit = (old & 0x0C) == 0 && device.Byte(kFlagSource) == 0;
  // Bit 5 is set in every case. Bit 0 is set again only if bits 2 and 3 and the flag source byte
  // are all zero: 0x01 becomes 0x21 with a zero source, while 0x05 becomes 0x24.
  device.SetByte(kTilingFlags, static_cast<std::uint8_t>(((old | 0x20) & ~1u) | (open_bit ? 1u : 0u)));
  device.Store(0x31A0, 0);
  device.Store(0x2AB4, 0);
  device.Store(0x2AB8, 0);
  device.Store(0x319C, 0xFFFFFFFFu);
  // FirstTileClear put the title's earlier viewport back, so the full one has to be set again for
  // the bracket.
  CallTitleRoutine(ctx, base, kViewportRoutine, address, [](PPCContext& call) { call.r4.u64 = kFullViewportRecord; });
  // Fills bytes 0 to 0x27. This overwrites word 0x14 from FlagTwoBlock, while word 0x2C lies
  // beyond the range and keeps its added bit.
  for (std::uint32_t i = 0; i < 10; ++i) device.Store(4 * i, 0xFFFFFFFFu);
  // Traced once the extent is known.
  if (FrameTraceIsActive()) {
    FrameTraceOperation("begin-tiling",
                        fmt::format(R"("flags":{},"max":[{},{}],"targets":[{},{},{},{}],"depth":{},"z":{},"lr":{})",
                                    flags, width, height, device.Load(kBoundColour), device.Load(kBoundColour + 4),
                                    device.Load(kBoundColour + 8), device.Load(kBoundColour + 12),
                                    device.Load(kBoundDepth), ctx.f1.f64, static_cast<std::uint32_t>(ctx.lr)));
  }
  if (TakeTilingRecord()) {
    host::RecordJournal("native-d3d-begin-tiling",
                        fmt::format(R"("flags":{},"max":[{},{}],"color_ptr":{},"z":{},"stencil":{},"lr":{},)"
                                    R"("tiling_infrastructure":false)",
                                    flags, width, height, colour_at, ctx.f1.f64, ctx.r9.u32,
                                    static_cast<std::uint32_t>(ctx.lr)));
  }
}

}  // namespace gpu
