// The stand-in title's tiled frame on a recording backend: BeginTiling backs
// the 1280x256 tile surfaces at the frame's extent, writes the tiling state
// and clears; EndTiling resolves the backing into the frame texture, clears
// the surfaces themselves and closes the bracket. The title's viewport and
// scissor setters are its own translated routines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/journal.h"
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

// The comma expression runs setenv during static initialisation, ahead of the test bodies, and its
// last argument replaces a value already in the environment.
const bool diagnostics_on = (::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1), true);

// Passed to the hooks where they take the guest's routine. It does nothing, so the state the tests
// read back cannot come from it.
void NoRoutine(PPCContext&, std::uint8_t*) {}

// Gives the float's bit pattern in host order, 1.0f as 0x3F800000; the byte swap for guest memory
// is left to Word.
std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Lays out guest memory as it stands before the frame: surface and texture headers, bound targets,
// fence, scissor, and the clear colour on the stack. BeginTiling and EndTiling then load the
// argument registers and enter the hooks. EndTiling relies on the backings that BeginTiling made,
// so tests of the whole frame call them in that order.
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
    // EndTiling is expected to copy this value into words 2 and 3 of the frame texture's header.
    Set(0x2A9C, kFence);
    // The title's current scissor before the frame.
    for (std::uint32_t i = 0; i < 4; ++i) Set(0x317C + 4 * i, kScissor[i]);
    ctx_.r1.u64 = kStackTop;
    // The address is 0x70000000 - 0x80 + 0x50 = 0x6FFFFFD0. The four floats end at 0x6FFFFFDF,
    // below r1 and inside the stack range committed above.
    colour_ = kStackTop - 0x80 + 0x50;
    for (std::uint32_t i = 0; i < 4; ++i) Word(colour_ + 4 * i, Bits(scene::kClearComponent));
  }
  void TearDown() override {
    // The active dispatcher is a static pointer to a member of this fixture, so it is reset before
    // that member is destroyed.
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
    // Backings, resource entries and texture locks are reached through free functions and not
    // through the fixture. Each test takes its own out here, or the next one would start with
    // surfaces already backed or registered.
    ClearBackings();
    for (const std::uint32_t header : {scene::kColourHeader, scene::kDepthHeader}) {
      ResourceEntry entry;
      // Release is given the generation that Find has just read, and a header with no entry is
      // passed over.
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
  // Guest words are big-endian, so storing and loading both swap; the address is a guest address,
  // added to the base of guest memory.
  void Word(std::uint32_t address, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(base() + address, value); }
  std::uint32_t Word(std::uint32_t address) { return vantor::load_and_swap<std::uint32_t>(base() + address); }
  template <std::size_t N>
  void Store(std::uint32_t address, const std::array<std::uint32_t, N>& words) {
    for (std::size_t i = 0; i < N; ++i) Word(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  // Writes the header into guest memory and registers the same size and format under its address,
  // so both records of the surface agree when a test starts. A test that rewrites the header alone
  // makes them differ.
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
    // The depth travels in f1 and uses up the place of r8, which is why the next integer argument
    // is in r9.
    ctx_.f1.f64 = scene::kClearDepth;
    ctx_.r9.u64 = 0;
    // The trace lines report this return address as their lr field, so the traced test can tell
    // the scene's own call by it.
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
  // Differs from the full 1280 x 720 frame on purpose of the check: a scissor left at the frame's
  // extent after BeginTiling would show.
  static constexpr std::array<std::uint32_t, 4> kScissor = {16, 8, 640, 360};
  vantor::runtime::FunctionDispatcher functions_{&memory_};
  std::uint32_t colour_ = 0;
};

// Both clears of a frame share these values, because BeginTiling and EndTiling pass the same
// colour address and depth. What differs is the keys: the first clear names the backings, with bit
// 0 set, and the second names the surfaces by their plain header addresses.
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
    // A backing's key is the header address with bit 0 set. Its size is the frame's 1280 x 720 and
    // not the tile's 1280 x 256, while the format stays that of the surface. The last field is 0
    // for colour and 1 for depth.
    EXPECT_EQ(std::tie(colour.key, colour.width, colour.height, colour.guest_format, colour.samples, colour.kind),
              std::make_tuple(scene::kColourHeader | 1, 1280u, 720u, 6u, 1u, 0u));
    EXPECT_EQ(std::tie(depth.key, depth.width, depth.height, depth.guest_format, depth.samples, depth.kind),
              std::make_tuple(scene::kDepthHeader | 1, 1280u, 720u, 22u, 1u, 1u));
    ASSERT_EQ(script_->clears.size(), 1u);
    ExpectClear(script_->clears[0], {scene::kColourHeader | 1, 0, 0, 0}, scene::kDepthHeader | 1, true);
  }
  // While the bracket is open a header maps to its backing key; a header without a backing maps to
  // itself, as the later tests check.
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader | 1);
  // Three is what the frame needs: 720 rows in tiles of 256 are 256 + 256 + 208.
  EXPECT_EQ(Get(0x31C4), 3u);
  EXPECT_EQ(Get(0x3374), 1280u);
  EXPECT_EQ(Get(0x3378), 720u);
  EXPECT_EQ(Get(0x31AC), scene::kColourHeader);
  EXPECT_EQ(Get(0x31B0), scene::kColourHeader);
  EXPECT_EQ(Get(0x31C0), scene::kDepthHeader);
  EXPECT_EQ(Get(0x32B8 + 12), 256u) << "the second rectangle's y1";
  // This bit is set while the bracket is open; the EndTiling test expects it clear again.
  EXPECT_NE(GetByte(0x2ABC) & 0x20, 0);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(Get(4 * i), 0xFFFFFFFFu) << "dirty word " << i;
  // Scale and offset pairs for x, y and z: 1280 / 2 = 640 for both x words, and 720 / 2 = 360 for
  // y, with the scale negative because y runs downwards on the target. Depth keeps its range with
  // scale 1 and offset 0.
  const std::array<float, 6> full_viewport = {640, 640, -360, 360, 1, 0};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Get(0x2908 + 4 * i), Bits(full_viewport[i])) << "viewport word " << i;
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Get(0x317C + 4 * i), kScissor[i]) << "the saved scissor is back";
  // The shift binds tighter than the or, so the word is 640 | (360 << 16) = 0x01680280: the third
  // scissor word in the low half and the fourth in the high half.
  EXPECT_EQ(Get(0x28C8), 640u | 360u << 16) << "the scissor words follow the saved rectangle";
  EXPECT_EQ(Get(0x3390), Bits(1.0f));
}

TEST_F(StandInTilingFrame, EndTilingResolvesTheFrameAndClosesTheBracket) {
  BeginTiling();
  EndTiling();
  Drain();
  {
    std::lock_guard lock(script_->mutex);
    // One copy is enough for all three tiles, because the backing holds the whole frame.
    ASSERT_EQ(script_->resolves.size(), 1u);
    const ResolveRequest& resolve = script_->resolves[0];
    EXPECT_EQ(resolve.source_key, scene::kColourHeader | 1);
    EXPECT_EQ(resolve.destination_key, scene::kFrontHeader);
    EXPECT_EQ(resolve.destination_width, 1280u);
    EXPECT_EQ(resolve.destination_height, 720u);
    EXPECT_EQ(resolve.destination_format, 6u);
    // EndTiling passed 0 in r5, so no rectangle limits the copy; the sample of -1 below means that
    // no single sample was picked.
    EXPECT_EQ(resolve.region_present, 0);
    EXPECT_EQ(resolve.sample, -1);
    // The first entry is BeginTiling's clear of the backings, so EndTiling's own is the second.
    // Its keys lack bit 0, as it clears the surfaces themselves.
    ASSERT_EQ(script_->clears.size(), 2u);
    ExpectClear(script_->clears[1], {scene::kColourHeader, 0, 0, 0}, scene::kDepthHeader, true);
  }
  // The lookup goes by physical address: the texture's guest address 0xA0200000 without its top
  // three bits.
  EXPECT_EQ(TextureLocks().ResolvedHeaderAt(0x00200000), scene::kFrontHeader);
  EXPECT_EQ(Word(scene::kFrontHeader + 8), kFence);
  EXPECT_EQ(Word(scene::kFrontHeader + 12), kFence);
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader) << "the backing map is empty";
  EXPECT_EQ(BackingOf(scene::kDepthHeader), scene::kDepthHeader);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(GetByte(0x2ABC) & 0x20, 0);
  EXPECT_EQ(GetByte(0x2ABF) & 0x30, 0);
  // The BeginTiling test finds the colour header in this word, so a zero shows that closing the
  // bracket has emptied it.
  EXPECT_EQ(Get(0x31AC), 0u);
}

// While the frame is traced, the tiling bracket, its clears and its resolve
// are traced with their whole bodies; BeginTiling is traced once its extent
// is known, after its first-tile clear.
// The trace switch is read once per process: run alone in a child.
TEST_F(StandInTilingFrame, TheTracedFrameCarriesTheBracketItsClearsAndItsResolve) {
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit
  // the trace switch as an earlier test had already read it, and setting the variable would then
  // change nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto traced_frame_matches = [&] {
    ::setenv("VANTOR_NATIVE_FRAME_TRACE", "1", 1);
    // The process id keeps test runs going on at the same time from writing to one journal.
    const std::filesystem::path journal =
        std::filesystem::temp_directory_path() / ("quenmark-tiling-trace-" + std::to_string(getpid()) + ".jsonl");
    bool ok = host::OpenJournal(journal) && FrameTraceIsActive();
    BeginTiling();
    EndTiling();
    Drain();
    // The journal is closed after Drain and before it is read, so the lines of the queued work are
    // in the file by then.
    host::CloseJournal();
    std::ifstream lines(journal);
    std::vector<std::string> traced;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("kind":"native-d3d-frame-trace")") != std::string::npos) traced.push_back(line);
    }
    std::filesystem::remove(journal);
    const auto colour = std::to_string(scene::kColourHeader), depth = std::to_string(scene::kDepthHeader);
    const auto front = std::to_string(scene::kFrontHeader);
    // The frame texture lies at guest 0xA0200000 (2686451712), physical 0x00200000.
    const std::vector<std::string> expected = {
        R"("op":"clear","thread":1,"source":"BeginTiling","flags":)",
        R"("op":"begin-tiling","thread":1,"flags":0,"max":[1280,720],"targets":[)" + colour + R"(,0,0,0],"depth":)" +
            depth + R"(,"z":1,"lr":)" + std::to_string(scene::kSceneBeginLr) + "}",
        R"("op":"resolve","thread":1,"call":"EndTiling","flags":0,"source_index":0,"source":)" +
            std::to_string(scene::kColourHeader | 1) + R"(,"dest":)" + front +
            R"(,"dest_base":2686451712,"dest_physical":2097152,"dest_format":6,"dest_size":[1280,720],"rect":false,)"
            R"("point":false,"sample":-1,"lr":)" + std::to_string(scene::kSceneEndLr) + "}",
        R"("op":"clear","thread":1,"source":"EndTiling","flags":)",
        R"("op":"end-tiling","thread":1,"flags":768,"dest":)" + front + R"(,"lr":)" +
            std::to_string(scene::kSceneEndLr) + "}",
    };
    // The order counts as well as the number: line i must contain text i. The match is on a part
    // of the line, and a text that ends in a brace also pins lr as the last field.
    ok = ok && traced.size() == expected.size();
    for (std::size_t i = 0; ok && i < expected.size(); ++i) {
      ok = traced[i].find(expected[i]) != std::string::npos;
      if (!ok) std::fprintf(stderr, "traced %zu: %s\nwanted: %s\n", i, traced[i].c_str(), expected[i].c_str());
    }
    // The rest of BeginTiling's clear line. The flags value lies between this piece and the one
    // matched above, so it is not checked. The targets must be the backing keys, with bit 0 set.
    const bool clear_body = !traced.empty() &&
                            traced[0].find(R"(,"targets":[)" + std::to_string(scene::kColourHeader | 1) +
                                           R"(,0,0,0],"depth":)" + std::to_string(scene::kDepthHeader | 1) +
                                           R"(,"color":[0.2,0.2,0.2,0.2],"z":1,"stencil":0,"rect":[0,0,0,0],)"
                                           R"("lr":)" + std::to_string(scene::kSceneBeginLr) + "}") !=
                                std::string::npos;
    if (!clear_body && !traced.empty()) std::fprintf(stderr, "clear: %s\n", traced[0].c_str());
    return ok && clear_body;
  };
  // The child's exit code is all that decides the result here. That is why the lambda returns a
  // bool and prints mismatches to stderr instead of using EXPECT macros, whose failures would not
  // change that code.
  EXPECT_EXIT(std::exit(traced_frame_matches() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gpu

namespace gpu {
namespace {

TEST(TilingTables, SampleSelection) {
  struct Case {
    std::uint32_t index, samples, select;
    std::int32_t sample;
    bool refused, recorded;
  };
  // Selects 1 to 4 name one sample, counted from 0: select 4 of four samples gives sample 3, while
  // select 3 of two samples would need sample 2 and is refused. A sample of -1 names none. The
  // sample count matters too: for source 4, select 5 passes with two samples and is refused with
  // four.
  const Case cases[] = {
      {0, 1, 3, -1, false, false}, {0, 2, 0, -1, false, false}, {0, 2, 5, -1, false, false},
      {0, 2, 1, 0, false, true},   {0, 2, 3, -1, true, true},   {0, 4, 7, -1, false, false},
      {0, 4, 4, 3, false, true},   {0, 4, 6, -1, false, true},  {4, 0, 1, 0, false, false},
      {4, 1, 2, -1, true, false},  {4, 4, 5, -1, true, false},  {4, 2, 5, -1, false, false},
      {4, 1, 6, -1, true, false},  {4, 1, 7, -1, false, false},
  };
  for (const Case& c : cases) {
    const SampleSelection s = SelectSample(c.index, c.samples, c.select);
    EXPECT_EQ(std::tie(s.sample, s.refused, s.recorded), std::tie(c.sample, c.refused, c.recorded))
        << "source " << c.index << " samples " << c.samples << " select " << c.select;
  }
}

TEST(TilingTables, SharedEdramBases) {
  EXPECT_FALSE(FindSharedEdramBase({0x100, 0x100, 0, 0, 0}, {5, 5, 0, 0, 0})) << "one header in two slots";
  // Two different headers at base 5 do clash, unlike the one header bound twice above.
  EXPECT_TRUE(FindSharedEdramBase({0x100, 0x140, 0, 0, 0}, {5, 5, 0, 0, 0}));
  EXPECT_FALSE(FindSharedEdramBase({0x100, 0, 0, 0, 0}, {0, 0, 0, 0, 0})) << "unbound slots do not count";
  // The key drops the low 12 bits and the top three. An address from 0xE0000000 up also gains
  // 0x1000, since that range maps physical memory one 4 KiB page further on: 0xE0001006 gives
  // 0x1000 + 0x1000, while 0xA0200086 just loses its outer bits.
  EXPECT_EQ(TextureBaseKey(0xE0001006), 0x00002000u);
  EXPECT_EQ(TextureBaseKey(0xA0200086), 0x00200000u);
}

// Clears and resolves outside the bracket, with flags and fields the stand-in
// does not use.
class TilingEdges : public StandInTilingFrame {
 protected:
  // Drains before reading, and copies the list while the lock is held. It takes the mutex itself,
  // so call it before locking the mutex in a test.
  std::vector<ClearRequest> Clears() {
    Drain();
    std::lock_guard lock(script_->mutex);
    return script_->clears;
  }
};

TEST_F(TilingEdges, ClearTargetsFollowTheFlags) {
  struct Case {
    std::uint32_t flags;
    bool depth_bound;
    std::uint32_t colour_key;
    std::uint8_t clear_color, clear_depth, clear_stencil;
  };
  // Bit 0x01 asks for colour, 0x10 for depth and 0x20 for stencil. Without a bound depth surface
  // 0x10 clears nothing, yet a request is still recorded. The colour key follows the flags,
  // whereas the depth key follows the binding, so the first row carries it without clearing depth.
  const Case cases[] = {
      {0x01, true, scene::kColourHeader, 1, 0, 0},
      {0x10, false, 0, 0, 0, 0},
      {0x20, true, 0, 0, 0, 1},
  };
  std::size_t done = 0;
  for (const Case& c : cases) {
    Set(kBoundDepth, c.depth_bound ? scene::kDepthHeader : 0);
    OwnClear(ctx_, base(), device_, c.flags, {10, 10, 10, 40}, {}, 0.5f, 0x1FF, "ClearF");
    const std::vector<ClearRequest> clears = Clears();
    // The recorded list grows over the whole test, so each case must add exactly one entry, and
    // the newest is at the back.
    ASSERT_EQ(clears.size(), ++done);
    const ClearRequest& clear = clears.back();
    EXPECT_EQ(clear.color_keys[0], c.colour_key) << c.flags;
    EXPECT_EQ(clear.depth_key, c.depth_bound ? scene::kDepthHeader : 0u) << c.flags;
    EXPECT_EQ(std::tie(clear.clear_color, clear.clear_depth, clear.clear_stencil),
              std::tie(c.clear_color, c.clear_depth, c.clear_stencil))
        << c.flags;
    // The stencil passed in was 0x1FF; only its low byte is kept.
    EXPECT_EQ(clear.stencil, 0xFF);
  }
}

TEST_F(TilingEdges, ResolveFlagsAndDestinations) {
  // Source index 5 is refused before anything runs; bit 3 is dropped.
  EXPECT_STOP(OwnResolve(ctx_, base(), device_, 5, 0, scene::kFrontHeader, 0, 0, 0, 0, "Resolve"),
              "Resolve-source-uncovered", 86);
  EXPECT_STOP(OwnResolve(ctx_, base(), device_, 0x08, 0, scene::kFrontHeader, 0, 0, 0, 0, "Resolve"),
              "Resolve-uncovered-D3DRESOLVE.flags", 86);
  // A destination that is not two-dimensional.
  Word(scene::kFrontHeader + 48, 0);
  EXPECT_STOP(OwnResolve(ctx_, base(), device_, 0, 0, scene::kFrontHeader, 0, 0, 0, 0, "Resolve"),
              "Resolve-uncovered-dest_fetch.dimension", 86);
  // No destination and flags 0x300: the clears alone, colour 0 and depth.
  OwnResolve(ctx_, base(), device_, 0x300, 0, 0, 0, colour_, 1.0f, 7, "Resolve");
  const std::vector<ClearRequest> clears = Clears();
  ASSERT_EQ(clears.size(), 1u);
  // No bracket is open here, so the key is the plain header address without bit 0.
  EXPECT_EQ(clears[0].color_keys[0], scene::kColourHeader);
  EXPECT_TRUE(clears[0].clear_depth);
  EXPECT_EQ(clears[0].stencil, 7);
  std::lock_guard lock(script_->mutex);
  EXPECT_TRUE(script_->resolves.empty());
}

TEST_F(TilingEdges, OnlySurfacesSmallerThanTheExtentAreBackedAndFlagOneSkipsTheClear) {
  // A colour surface as large as the frame needs no backing; a depth surface
  // one pixel narrower does.
  Store(scene::kColourHeader, scene::SurfaceHeaderWords(1280, 720, scene::kColourFormat));
  // Only the guest headers are rewritten; the registered entries keep the tile size from SetUp.
  // The colour surface going unbacked shows that the extent is compared with the words in guest
  // memory.
  Store(scene::kDepthHeader, scene::SurfaceHeaderWords(1279, 720, scene::kDepthFormat));
  // The registers are loaded by hand because the BeginTiling helper sets the flags in r4 to 0.
  ctx_.r4.u64 = 1;
  ctx_.r3.u64 = device_;
  ctx_.r5.u64 = scene::kRects.size();
  ctx_.r6.u64 = scene::kTileRects;
  ctx_.r7.u64 = colour_;
  BeginTilingHook(ctx_, base(), &NoRoutine);
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader);
  EXPECT_EQ(BackingOf(scene::kDepthHeader), scene::kDepthHeader | 1);
  EXPECT_TRUE(Clears().empty()) << "flag 1 leaves the first-tile clear out";
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->ensured_surfaces.size(), 1u);
  EXPECT_EQ(script_->ensured_surfaces[0].width, 1280u);
  EXPECT_EQ(script_->ensured_surfaces[0].height, 720u);
  EXPECT_EQ(script_->ensured_surfaces[0].guest_format, scene::kDepthFormat);
}

TEST_F(TilingEdges, EndTilingWithoutDestinationNeitherCopiesNorClears) {
  BeginTiling();
  ctx_.r3.u64 = device_;
  // The flags still ask for the clears, but without a destination EndTiling leaves them out.
  // OwnResolve differs: with flags 0x300 and no destination it does clear.
  ctx_.r4.u64 = scene::kEndTilingFlags;
  ctx_.r5.u64 = 0;
  ctx_.r6.u64 = 0;
  EndTilingHook(ctx_, base(), &NoRoutine);
  EXPECT_EQ(Clears().size(), 1u) << "only BeginTiling's clear";
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_TRUE(script_->resolves.empty()) << "no destination, no copy";
  }
  // The bracket closes all the same: the header maps to itself again.
  EXPECT_EQ(BackingOf(scene::kColourHeader), scene::kColourHeader);
}

// A tile list other than the title's own is refused before anything runs.
TEST_F(TilingEdges, BeginTilingWithAnotherTileListStops) {
  ctx_.r3.u64 = device_;
  ctx_.r5.u64 = scene::kRects.size();
  // The count is the title's own, so it is not a wrong number of rectangles that stops the call.
  ctx_.r6.u64 = 0x82081790;
  EXPECT_STOP(BeginTilingHook(ctx_, base(), &NoRoutine), "BeginTiling-signature", 88);
}

}  // namespace
}  // namespace gpu
