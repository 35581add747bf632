// The stand-in title's tiled frame on a recording backend: BeginTiling backs
// the 1280x256 tile surfaces at the frame's extent, writes the tiling state
// and clears; EndTiling resolves the backing into the frame texture, clears
// the surfaces themselves and closes the bracket. The title's viewport and
// scissor setters are its own translated routines.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "gpu/resources/clears.h"
#include "gpu/resources/render_target_backings.h"
#include "gpu/resources/resolves.h"
#include "gpu/resources/resource_registry.h"
#include "scene_data.h"
#include "vantor/function_dispatcher.h"

PPC_EXTERN_FUNC(sub_8212AC00);
PPC_EXTERN_FUNC(sub_82128550);
PPC_EXTERN_FUNC(sub_8212AB00);

namespace gpu {
namespace {

namespace scene = scene_data;

const bool diagnostics_on = (::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1), true);

void NoRoutine(PPCContext&, std::uint8_t*) {}

std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

class StandInTilingFrame : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The title's data section, which holds its headers and constant records.
    ASSERT_TRUE(Commit(PPC_DATA_BASE, 0x10000));
    // The render thread's stack below r1 (the clear colour and the hooks' guest calls).
    ASSERT_TRUE(Commit(kStackTop - 0x10000, 0x10000));
    for (const auto& [address, bytes] : scene::ImageRecords()) {
      std::memcpy(base() + address, bytes.data(), bytes.size());
    }
    functions_.RegisterFunction(scene::kViewportRoutine, sub_8212AC00);
    functions_.RegisterFunction(scene::kInnerViewportRoutine, sub_82128550);
    functions_.RegisterFunction(scene::kScissorRoutine, sub_8212AB00);
    vantor::runtime::FunctionDispatcher::SetActive(&functions_);
    Surface(scene::kColourHeader, scene::kColourFormat);
    Surface(scene::kDepthHeader, scene::kDepthFormat);
    Store(scene::kFrontHeader, scene::TextureHeaderWords(scene::kFrontFetch));
    Set(kBoundColour, scene::kColourHeader);
    Set(kBoundDepth, scene::kDepthHeader);
    Set(0x2A9C, kFence);
    // The title's current scissor before the frame.
    for (std::uint32_t i = 0; i < 4; ++i) Set(0x317C + 4 * i, kScissor[i]);
    ctx_.r1.u64 = kStackTop;
    colour_ = kStackTop - 0x80 + 0x50;
    for (std::uint32_t i = 0; i < 4; ++i) Word(colour_ + 4 * i, Bits(scene::kClearComponent));
  }
  void TearDown() override {
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
    ClearBackings();
    for (const std::uint32_t header : {scene::kColourHeader, scene::kDepthHeader}) {
      ResourceEntry entry;
      if (Resources().Find(header, entry)) Resources().Release(header, entry.generation, entry);
    }
    TextureLocks().Forget(scene::kFrontHeader);
    EngineFixture::TearDown();
  }

  bool Commit(std::uint32_t address, std::uint32_t size) {
    return memory_.LookupHeap(address)->AllocFixed(
        address, size, 0x1000, vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
        vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite);
  }
  void Word(std::uint32_t address, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(base() + address, value); }
  std::uint32_t Word(std::uint32_t address) { return vantor::load_and_swap<std::uint32_t>(base() + address); }
  template <std::size_t N>
  void Store(std::uint32_t address, const std::array<std::uint32_t, N>& words) {
    for (std::size_t i = 0; i < N; ++i) Word(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  void Surface(std::uint32_t header, std::uint32_t format) {
    Store(header, scene::SurfaceHeaderWords(scene::kTileWidth, scene::kTileHeight, format));
    ASSERT_NE(Resources().Add(header, 0, true, {scene::kTileWidth, scene::kTileHeight, format, 0, 0, 0, 0, 0}), 0u);
  }
  // The scene's two calls, as the title makes them.
  void BeginTiling() {
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = 0;
    ctx_.r5.u64 = scene::kRects.size();
    ctx_.r6.u64 = scene::kTileRects;
    ctx_.r7.u64 = colour_;
    ctx_.f1.f64 = scene::kClearDepth;
    ctx_.r9.u64 = 0;
    ctx_.lr = scene::kSceneBeginLr;
    BeginTilingHook(ctx_, base(), &NoRoutine);
  }
  void EndTiling() {
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = scene::kEndTilingFlags;
    ctx_.r5.u64 = 0;
    ctx_.r6.u64 = scene::kFrontHeader;
    ctx_.r7.u64 = colour_;
    ctx_.f1.f64 = scene::kClearDepth;
    ctx_.lr = scene::kSceneEndLr;
    EndTilingHook(ctx_, base(), &NoRoutine);
  }

  static constexpr std::uint32_t kStackTop = 0x70000000;
  static constexpr std::uint32_t kFence = 0x0000B00C;
  static constexpr std::array<std::uint32_t, 4> kScissor = {16, 8, 640, 360};
  vantor::runtime::FunctionDispatcher functions_{&memory_};
  std::uint32_t colour_ = 0;
};

void ExpectClear(const ClearRequest& clear, std::array<std::uint32_t, 4> colour_keys, std::uint32_t depth_key,
                 bool colour) {
  EXPECT_EQ(clear.color_keys, colour_keys);
  EXPECT_EQ(clear.depth_key, depth_key);
  EXPECT_EQ(clear.clear_color, colour);
  EXPECT_TRUE(clear.clear_depth);
  EXPECT_TRUE(clear.clear_stencil);
  EXPECT_EQ(clear.color, (std::array<float, 4>{0.2f, 0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(clear.depth, 1.0f);
  EXPECT_EQ(clear.stencil, 0);
  EXPECT_EQ(clear.rect, (std::array<std::int32_t, 4>{}));
}

TEST_F(StandInTilingFrame, BeginTilingBacksTheTileSurfacesAndClearsThem) {
  BeginTiling();
  Drain();
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->ensured_surfaces.size(), 2u);
    const SurfaceDescription& colour = script_->ensured_surfaces[0];
    const SurfaceDescription& depth = script_->ensured_surfaces[1];
    EXPECT_EQ(std::tie(colour.key, colour.width, colour.height, colour.guest_format, colour.samples, colour.kind),
              std::make_tuple(scene::kColourHeader | 1, 1280u, 720u, 6u, 1u, 0u));
    EXPECT_EQ(std::tie(depth.key, depth.width, depth.height, depth.guest_format, depth.samples, depth.kind),
              std::make_tuple(scene::kDepthHeader | 1, 1280u, 720u, 22u, 1u, 1u));
    ASSERT_EQ(script_->clears.size(), 1u);
    ExpectClear(script_->clears[0], {scene::kColourHeader | 1, 0, 0, 0}, scene::kDepthHeader | 1, true);
  }
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader | 1);
  EXPECT_EQ(Get(0x31C4), 3u);
  EXPECT_EQ(Get(0x3374), 1280u);
  EXPECT_EQ(Get(0x3378), 720u);
  EXPECT_EQ(Get(0x31AC), scene::kColourHeader);
  EXPECT_EQ(Get(0x31B0), scene::kColourHeader);
  EXPECT_EQ(Get(0x31C0), scene::kDepthHeader);
  EXPECT_EQ(Get(0x32B8 + 12), 256u) << "the second rectangle's y1";
  EXPECT_NE(GetByte(0x2ABC) & 0x20, 0);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(Get(4 * i), 0xFFFFFFFFu) << "dirty word " << i;
  const std::array<float, 6> full_viewport = {640, 640, -360, 360, 1, 0};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Get(0x2908 + 4 * i), Bits(full_viewport[i])) << "viewport word " << i;
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Get(0x317C + 4 * i), kScissor[i]) << "the saved scissor is back";
  EXPECT_EQ(Get(0x28C8), 640u | 360u << 16) << "the scissor words follow the saved rectangle";
  EXPECT_EQ(Get(0x3390), Bits(1.0f));
}

TEST_F(StandInTilingFrame, EndTilingResolvesTheFrameAndClosesTheBracket) {
  BeginTiling();
  EndTiling();
  Drain();
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->resolves.size(), 1u);
    const ResolveRequest& resolve = script_->resolves[0];
    EXPECT_EQ(resolve.source_key, scene::kColourHeader | 1);
    EXPECT_EQ(resolve.destination_key, scene::kFrontHeader);
    EXPECT_EQ(resolve.destination_width, 1280u);
    EXPECT_EQ(resolve.destination_height, 720u);
    EXPECT_EQ(resolve.destination_format, 6u);
    EXPECT_EQ(resolve.region_present, 0);
    EXPECT_EQ(resolve.sample, -1);
    ASSERT_EQ(script_->clears.size(), 2u);
    ExpectClear(script_->clears[1], {scene::kColourHeader, 0, 0, 0}, scene::kDepthHeader, true);
  }
  EXPECT_EQ(TextureLocks().ResolvedHeaderAt(0x00200000), scene::kFrontHeader);
  EXPECT_EQ(Word(scene::kFrontHeader + 8), kFence);
  EXPECT_EQ(Word(scene::kFrontHeader + 12), kFence);
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader) << "the backing map is empty";
  EXPECT_EQ(BackingOf(scene::kDepthHeader), scene::kDepthHeader);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(GetByte(0x2ABC) & 0x20, 0);
  EXPECT_EQ(GetByte(0x2ABF) & 0x30, 0);
  EXPECT_EQ(Get(0x31AC), 0u);
}

}  // namespace
}  // namespace gpu
