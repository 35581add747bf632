// The resource destroy, Lock and Unlock on a recording backend: releases of
// registered and unregistered headers, the resolve write-back of a 5:6:5
// texture against a conversion written here, its refusals, its place inside
// the heap watch's lock window, the box resample, and the lines an unlock
// reports.
#include "gpu/resources/resource_hooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "gpu/diagnostics/heap_watch.h"
#include "gpu/resources/resolve_writeback.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/resources/texture_upload.h"
#include "gpu/resources/write_tracking.h"

namespace gpu {
namespace {

int title_calls = 0;
void CountingRoutine(PPCContext&, std::uint8_t*) { ++title_calls; }

class ResourceHooks : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    header_ = memory_.SystemHeapAlloc(64, 64);
    ASSERT_NE(header_, 0u);
    title_calls = 0;
  }
  void TearDown() override {
    ResourceEntry entry;
    if (Resources().Find(header_, entry)) Resources().Release(header_, entry.generation, entry);
    TextureLocks().Forget(header_);
    EngineFixture::TearDown();
  }
  void Word(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(base() + address, value);
  }
  // A 5:6:5 texture of 320 x 320 texels at `physical`, pitch 320.
  void Texture(std::uint32_t format, std::uint32_t endian, std::uint32_t physical) {
    Word(header_, 3);
    const std::uint32_t fetch[6] = {2u | (10u << 22), physical | (endian << 6) | format, 319u | (319u << 13), 0, 0,
                                    0x200};
    for (std::uint32_t i = 0; i < 6; ++i) Word(header_ + 28 + 4 * i, fetch[i]);
  }
  void ReadBack(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(script_->mutex);
    script_->read_width = width;
    script_->read_height = height;
    script_->read_back.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < script_->read_back.size(); ++i) script_->read_back[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::uint32_t header_ = 0;
};

// The title's 5:6:5 value of an RGBA8 texel, from the rounding rule.
std::uint16_t Expected565(const std::uint8_t* texel) {
  const int r = (texel[0] * 31 + 127) / 255, g = (texel[1] * 63 + 127) / 255, b = (texel[2] * 31 + 127) / 255;
  return static_cast<std::uint16_t>(r << 11 | g << 5 | b);
}

TEST_F(ResourceHooks, WriteBackConvertsEveryTexelInItsByteOrder) {
  constexpr std::uint32_t kPhysical = 0x00400000;
  for (const std::uint32_t endian : {0u, 1u}) {
    Texture(4, endian, kPhysical);
    ReadBack(320, 320);
    std::string detail;
    ASSERT_TRUE(WriteBackResolve(base(), header_, detail)) << detail;
    EXPECT_NE(detail.find(R"("written":true)"), std::string::npos);
    std::vector<std::uint8_t> image;
    {
      std::lock_guard lock(script_->mutex);
      image = script_->read_back;
    }
    const std::uint8_t* written = memory_.physical_membase() + kPhysical;
    int matched = 0;
    for (std::uint32_t i = 0; i < 320 * 320; ++i) {
      const std::uint16_t value = Expected565(&image[4 * i]);
      const std::uint8_t first = endian == 1 ? value >> 8 : value & 0xFF;
      const std::uint8_t second = endian == 1 ? value & 0xFF : value >> 8;
      matched += written[2 * i] == first && written[2 * i + 1] == second;
    }
    EXPECT_EQ(matched, 320 * 320) << "endian " << endian;
  }
}

// The Lock of a resolved texture opens the heap watch's window before the
// write-back, so the write-back's writes into pages a free protected land
// inside the lock. The heap watch installs once per process: run in a child.
TEST_F(ResourceHooks, AResolvedLockWritesBackInsideTheHeapWatchWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto written_inside = [&] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quenmark-lock-watch-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("VANTOR_NATIVE_HEAP_WATCH", "1", 1);
    setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
    StartHeapWatch();
    constexpr std::uint32_t kPhysical = 0x00400000;
    Texture(4, 0, kPhysical);
    ReadBack(320, 320);
    TextureLocks().NoteResolved(header_, kPhysical);
    PPCContext ctx{};
    ctx.r3.u64 = header_;
    TextureLockHook(ctx, base(), &CountingRoutine);  // the first lock opens the window
    // The title frees a block over the texture's pages while the window is open.
    std::uint8_t* physical = memory_.physical_membase();
    vantor::store_and_swap<std::uint32_t>(physical + kPhysical - 0x1000 - 4, 0x40000u | 1);
    PPCContext free{};
    free.r4.u64 = kPhysical - 0x1000;
    HeapWatchFree(free, physical, [](PPCContext&, std::uint8_t*) {});
    ReadBack(320, 320);
    TextureLockHook(ctx, base(), &CountingRoutine);
    const std::filesystem::path journal = folder / "watch.json";
    WriteHeapWatchFile(journal.c_str());
    std::ifstream in(journal);
    const nlohmann::json events = nlohmann::json::parse(in, nullptr, false);
    std::filesystem::remove_all(folder);
    std::vector<std::uint32_t> kinds;
    if (events.is_object()) {
      for (const auto& entry : events["entries"]) kinds.push_back(entry["kind"]);
    }
    std::string text;
    for (const std::uint32_t kind : kinds) text += std::to_string(kind) + " ";
    std::fprintf(stderr, "kinds: %s\n", text.c_str());
    // The second lock: 5, then its writes (4), then 6.
    const auto begin = std::find(kinds.rbegin(), kinds.rend(), 5u);
    const auto write = std::find(kinds.rbegin(), kinds.rend(), 4u);
    return title_calls == 2 && begin != kinds.rend() && write != kinds.rend() && write < begin &&
           kinds.back() == 6u;
  };
  EXPECT_EXIT(std::exit(written_inside() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ResourceHooks, WriteBackRefusals) {
  struct Case {
    std::uint32_t format, physical, read_width;
    const char* reason;
  };
  const Case cases[] = {
      {6, 0x00400000, 320, "format-uncovered"},
      {4, 0, 320, "layout-uncovered"},
      // The texture would end past the guest's 512 MiB.
      {4, 0x1FFF0000, 320, "layout-uncovered"},
      {4, 0x00400000, 319, "size-mismatch"},
  };
  for (const Case& c : cases) {
    Texture(c.format, 0, c.physical);
    ReadBack(c.read_width, 320);
    std::string detail;
    EXPECT_FALSE(WriteBackResolve(base(), header_, detail));
    EXPECT_NE(detail.find(std::string(R"("reason":")") + c.reason + "\""), std::string::npos) << detail;
  }
}

TEST(ResolveResample, BoxWeightsSumToOneAndAverage) {
  for (const auto& [count, cells] : {std::pair{640u, 320u}, {7u, 3u}, {3u, 7u}}) {
    for (const auto& cell : ResampleWeights(count, cells)) {
      double sum = 0;
      for (const auto& [index, weight] : cell) sum += weight;
      EXPECT_NEAR(sum, 1.0, 1e-9) << count << " over " << cells;
    }
  }
  const std::vector<std::uint8_t> two_by_two = {0, 0, 0, 0, 100, 100, 100, 100, 200, 200, 200, 200, 50, 50, 50, 50};
  EXPECT_EQ(ResampleRgba8(two_by_two, 2, 2, 1, 1), (std::vector<std::uint8_t>{88, 88, 88, 88}));
}

TEST_F(ResourceHooks, DestroyReleasesWhatTheRendererHolds) {
  ctx_.r3.u64 = header_;
  DestroyHook(ctx_, base(), &CountingRoutine);
  EXPECT_EQ(title_calls, 1) << "an unregistered object is only passed on";
  Word(header_, 4);
  ASSERT_NE(Resources().Add(header_, 0, true, {}), 0u);
  DestroyHook(ctx_, base(), &CountingRoutine);
  EXPECT_EQ(title_calls, 2);
  EXPECT_EQ(script_->Count("DestroySurface:" + std::to_string(header_)), 1u);
  ResourceEntry entry;
  EXPECT_FALSE(Resources().Find(header_, entry));
  ASSERT_NE(Resources().Add(header_, 0, true, {}), 0u);
  script_->Answer("DestroySurface:" + std::to_string(header_), false, R"({"released":false})");
  EXPECT_STOP(DestroyHook(ctx_, base(), &CountingRoutine), "D750-own-surface-release-unproved", 88);
}

TEST_F(ResourceHooks, UnlockReportsTheFlushedLines) {
  const std::uint32_t before = FinePageCount(1);
  const std::uint64_t unlocks = TextureTotals().unlocks.load();
  // Lines 2 to 3 of the 128-byte lines at 0x40001000: 0x1100 to 0x11FF.
  NoteUnlock(ctx_, base(), header_, 0x00000102, 0x40001000, 0x00020003, 0, 0xFFFF0000u);
  EXPECT_EQ(FinePageCount(1), before + 1);
  EXPECT_EQ(TextureTotals().unlocks.load(), unlocks) << "a type-2 object counts no texture unlock";

  // Through the hook: a texture (type 3) whose common word has 1 in bits 8-11
  // reaches the texture code; the same texture with 2 there does not.
  struct Case {
    std::uint32_t common;
    std::uint32_t lines_noted, texture_unlocks;
  };
  const Case cases[] = {{0x00000103, 1, 1}, {0x00000203, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.common);
    const std::uint32_t pages = FinePageCount(1);
    const std::uint64_t texture_unlocks = TextureTotals().unlocks.load();
    const int calls = title_calls;
    Word(header_, c.common);
    Word(header_ + 20, 0x00020003);
    Word(header_ + 24, 0xFFFF0000u);
    ctx_.r3.u64 = header_;
    ctx_.r4.u64 = 0x40001000;
    ctx_.r5.u64 = 0;
    UnlockHook(ctx_, base(), &CountingRoutine);
    EXPECT_EQ(title_calls, calls + 1) << "the title's routine runs either way";
    EXPECT_EQ(FinePageCount(1), pages + c.lines_noted);
    EXPECT_EQ(TextureTotals().unlocks.load(), texture_unlocks + c.texture_unlocks);
  }
}

}  // namespace
}  // namespace gpu
