#include "gpu/diagnostics/frame_trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "published_engine.h"

namespace gpu {
namespace {

using nlohmann::json;
using testing::PublishedEngine;
using testing::ScratchFolder;

// The switch's readings: the swap each one traces (0 none) at the swaps it
// sees, with a heavy frame at swap 5.
TEST(FrameTrace, TheSwitchChoosesTheTracedSwap) {
  struct Case {
    const char* text;
    bool diagnostics;
    std::uint64_t target;
  };
  const Case cases[] = {
      {"120", true, 120},      {"120", false, 0},    {"", true, 0},        {"KEY", true, 0},
      {"scene+3", true, 8},    {"scene+0", true, 5}, {"scene+-1", true, 0}, {"scene", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FrameTraceState trace;
    trace.Configure(c.text, c.diagnostics);
    for (std::uint64_t swap = 1; swap <= 10; ++swap) trace.AtSwap(swap, swap == 5 || swap == 9 ? 400 : 399, false);
    EXPECT_EQ(trace.Target(), c.target);
    EXPECT_EQ(trace.IsActive(c.target), c.target != 0);
    EXPECT_FALSE(trace.IsActive(c.target + 1));
  }
}

// F10 held for several swaps arms once; each reset lets the next press arm,
// up to eight traces; a ninth press arms nothing.
TEST(FrameTrace, KeyPressesArmUpToEightTraces) {
  FrameTraceState trace;
  trace.Configure("key", true);
  std::vector<std::uint64_t> targets;
  std::uint64_t swap = 1;
  for (int press = 0; press < 9; ++press) {
    for (int held = 0; held < 3; ++held) {
      trace.AtSwap(swap, 10, true);
      targets.push_back(trace.Target());
      trace.Reset();  // the traced frame is over: only the key's edge may arm again
      ++swap;
    }
    trace.AtSwap(swap++, 10, false);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t press = 0; press < 8; ++press) expected.insert(expected.end(), {press * 4 + 2, 0, 0});
  expected.insert(expected.end(), {0, 0, 0});
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(trace.traces(), 8u);
}

TEST(FrameTrace, ListsKeepTheirLimitsAndTheResetOnlyEndsKeyTraces) {
  FrameTraceState trace;
  trace.Configure("7", true);
  for (std::uint32_t key = 0; key < 100; ++key) trace.NoteSampled(key, 1);
  EXPECT_TRUE(trace.NoteDescription("a"));
  EXPECT_FALSE(trace.NoteDescription("a"));
  for (int i = 0; i < 500; ++i) trace.NoteDescription(std::to_string(i));
  EXPECT_FALSE(trace.NoteDescription("new"));  // the set is full
  trace.Operation(7, "draw", "", 0);
  trace.Reset();
  EXPECT_EQ(trace.Target(), 7u);
  EXPECT_EQ(trace.operations(), 1u);
  PublishedEngine engine;
  const json body = json::parse("{" + trace.Readback(0x9000, 7, "") + "}");
  EXPECT_EQ(body["sampled"].size(), 96u);
}

// A noted front buffer is read once, in its noted position; a sampled
// texture's levels are read until one fails; files go into the folder; the
// trace's own snapshots are read, then released.
TEST(FrameTrace, ReadbackReadsNotedTexturesTheFrontAndSampledLevels) {
  ScratchFolder scratch;
  PublishedEngine engine;
  engine.Image({1, 0, 0, 255, 0, 0, 0, 0}, 2, 1);
  engine.script->Answer("ReadSampled", true, R"({"read":true})");
  engine.script->Answer("ReadSampled", false, R"({"reason":"native-read-sampled-level"})");
  FrameTraceState trace;
  trace.Configure("7", true);
  trace.NoteTexture(0x5000);
  trace.NoteTexture(0x9000);
  trace.NoteTexture(0x5000);
  trace.NoteSnapshot(0xFFFE0001);
  trace.NoteSampled(0x6000, 3);
  trace.NoteSampled(0x7000, 0);
  trace.Operation(7, "clear", R"("source":"ClearF")", 2);
  const json body = json::parse("{" + trace.Readback(0x9000, 7, scratch.path.string()) + "}");
  EXPECT_EQ(body["ops"], 1);
  ASSERT_EQ(body["textures"].size(), 3u);
  EXPECT_EQ(engine.script->Count("ReadTexture"), 3u);
  EXPECT_EQ(body["textures"][2]["key"], 0xFFFE0001u);
  EXPECT_EQ(engine.script->Count("ReleaseTexture:" + std::to_string(0xFFFE0001u)), 1u);
  EXPECT_EQ(engine.script->Count("ReleaseTexture:" + std::to_string(0x5000)), 0u);
  EXPECT_EQ(body["textures"][0]["key"], 0x5000);
  EXPECT_EQ(body["textures"][0]["front"], false);
  EXPECT_EQ(body["textures"][1]["front"], true);
  EXPECT_EQ(body["textures"][1]["nonblack_pixels"], 1);
  EXPECT_EQ(body["textures"][1]["opaque_pixels"], 1);
  EXPECT_EQ(body["textures"][1]["file"], (scratch.path / "trace-0007-36864-2x1.rgba").string());
  EXPECT_TRUE(std::filesystem::exists(scratch.path / "trace-0007-36864-2x1.rgba"));
  ASSERT_EQ(body["sampled"].size(), 2u);  // level 1 failed: no level 2, nothing of 0x7000
  EXPECT_EQ(body["sampled"][0]["file"], (scratch.path / "trace-0007-tex-24576-l0-f0-0x0-r0.bin").string());
  EXPECT_EQ(body["sampled"][1]["file"], "");
  EXPECT_EQ(body["sampled"][1]["engine"]["reason"], "native-read-sampled-level");
}

}  // namespace
}  // namespace gpu
