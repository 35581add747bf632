/*
 * Drives the start variation over fake guest memory: in a run of five consecutive start draws,
 * each step swaps the c0.w word for its replacement before translation and puts it back
 * afterwards. A test stores a row's word in the shared pages, then calls the check and the restore
 * with one StartVariationState, which carries the run from draw to draw. Before a run has begun an
 * unsuitable draw is passed over; once it has begun a mismatch ends the process, so those cases
 * run in death-test children and are judged by exit code and journal.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/diagnostics/start_variation.h"
#include "gpu/diagnostics/start_scene.h"
#include "gpu/host/journal.h"
#include "guest_pages.h"
#include <unistd.h>

namespace {

using gpu::StartCheckpoint;
using gpu::StartScene;
using gpu::StartVariationApply;
using gpu::StartVariationState;
using gpu::testing::Pages;

constexpr std::uint32_t kDevice = 0x40001000;
constexpr std::uint32_t kC0W = kDevice + 0x78C;
constexpr std::uint32_t kThread = 7;
const gpu::StartVariationAccess kAccess{gpu::testing::ReadPages, gpu::testing::WritePages};

// A scene whose route is "cached-base-fast-reuse" and whose c40 is red.
StartScene RedScene() {
  StartScene scene;
  scene.loaded = true;
  scene.dirty_words[5] = 0x001A0000;
  scene.render_cache[207] = 0x2400;
  // Four words per constant, so c40 starts at index 8: 0.75, 0, -0.0 and 1.0, which is red because
  // a zero of either sign will do.
  scene.colors_c38_c40 = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0, 0, 0, 0,
                          0x3F400000, 0, 0x80000000, 0x3F800000};
  return scene;
}

// The device as the start screen leaves it before draw k: c0.w is row k's word.
void StoreDevice(std::size_t k) {
  // Clearing drops what an earlier step or test left in the shared pages, including the bit a step
  // sets in the first device word.
  Pages().Clear();
  Pages().StoreWord(kDevice, 0x00600000);
  Pages().StoreWord(kC0W, gpu::kStartVariationB1[k].a);
}

// One draw of a run: the step before translation, then the restore with the
// word the request carried (the replacement unless told otherwise).
std::string Draw(StartVariationState& state, std::size_t k, bool matched, std::uint64_t thread_call,
                 const StartScene& scene, std::optional<std::uint32_t> request_c0w = std::nullopt) {
  PPCContext ctx{};
  StartVariationApply step;
  gpu::CheckStartRunWith(state, step, ctx, nullptr, kDevice, matched, scene, kThread,
                         StartCheckpoint{thread_call, thread_call, false}, kAccess);
  // A step that was not applied leaves the word alone, so the replacement is looked for just here,
  // between the two calls.
  if (step.applied) {
    EXPECT_EQ(Pages().LoadWord(kC0W), gpu::kStartVariationB1[k].b);
  }
  return gpu::CheckStartRestoreWith(state, ctx, nullptr, kDevice, step, 10 + k, request_c0w.value_or(step.b), kAccess);
}

TEST(StartVariation, FiveContiguousStepsReplaceAndRestoreC0w) {
  StartVariationState state;
  const StartScene red = RedScene();
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    StoreDevice(k);
    // Call numbers run from 3 to 7 without a gap, which the run requires; own_draw is a separate
    // number, 10 to 14.
    const auto record = nlohmann::json::parse(Draw(state, k, true, 3 + k, red));
    EXPECT_EQ(record["k"], k);
    EXPECT_EQ(record["own_draw"], 10 + k);
    EXPECT_EQ(record["observed_a"], gpu::kStartVariationB1[k].a);
    EXPECT_EQ(record["dirty_before"], 0x00600000);
    EXPECT_EQ(record["dirty_applied"], 0x80600000);
    EXPECT_EQ(record["request_has_b"], true);
    EXPECT_EQ(record["restored_exact"], true);
    EXPECT_EQ(Pages().LoadWord(kC0W), gpu::kStartVariationB1[k].a);
    // The restore puts back c0.w but not the first device word: 0x00600000 keeps the added bit 31
    // and stays 0x80600000.
    EXPECT_EQ(Pages().LoadWord(kDevice), 0x80600000u);
  }
  const auto json = nlohmann::json::parse(gpu::StartVariationJsonOf(state));
  EXPECT_EQ(json["applied"], 5);
  EXPECT_EQ(json["finished"], true);
  EXPECT_EQ(json["own_draws"], nlohmann::json::parse("[10,11,12,13,14]"));
  EXPECT_EQ(json["records"].size(), 5u);
  // Finished: a later start draw keeps its c0.w.
  StoreDevice(0);
  // Call 20 does not follow 7, yet nothing is rejected, because a finished run no longer demands
  // contiguous calls.
  EXPECT_EQ(Draw(state, 0, true, 20, red), "null");
  EXPECT_EQ(Pages().LoadWord(kC0W), gpu::kStartVariationB1[0].a);
}

TEST(StartVariation, ARunStartsOnlyAtARedDrawWithTheCachedBase) {
  struct Case {
    const char* what;
    StartScene scene;
    bool matched;
    std::uint64_t arrival;
  };
  StartScene in_place = RedScene();
  in_place.vs_cache_words[0] = 1;  // not masked-equal, no cached base: "in-place-fetch-patch"
  StartScene white = RedScene();
  white.colors_c38_c40[8] = white.colors_c38_c40[9] = white.colors_c38_c40[10] = 0x3F800000;
  const std::vector<Case> cases = {
      {"in-place-fetch-patch", in_place, true, 4},
      {"white", white, true, 4},
      {"no checkpoint", RedScene(), true, 0},
      {"not a start draw", RedScene(), false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartVariationState state;
    StoreDevice(0);
    PPCContext ctx{};
    StartVariationApply step;
    gpu::CheckStartRunWith(state, step, ctx, nullptr, kDevice, c.matched, c.scene, kThread,
                           StartCheckpoint{c.arrival, 4, false}, kAccess);
    // With state.k still 0 there is no run to break, so the draw is passed over; an unmatched draw
    // after two steps ends the process instead.
    EXPECT_FALSE(step.applied);
    EXPECT_EQ(state.k, 0u);
    EXPECT_EQ(Pages().LoadWord(kC0W), gpu::kStartVariationB1[0].a);
  }
}

// Each divergence journals its reason with the restores so far and ends the
// process with 88.
TEST(StartVariationDeathTest, DivergencesEndTheRunWith88) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*run)(StartVariationState&);
    const char* reason;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"another draw breaks the run",
       [](StartVariationState& state) {
         // The two steps use calls 3 and 4, so call 5 below is contiguous and the unmatched draw
         // alone is the reason.
         for (std::size_t k = 0; k < 2; ++k) StoreDevice(k), Draw(state, k, true, 3 + k, RedScene());
         Draw(state, 2, false, 5, RedScene());
       },
       "run-broken-by-other-draw", 2},
      {"a producer call between the draws",
       [](StartVariationState& state) {
         StoreDevice(0), Draw(state, 0, true, 3, RedScene());
         // Call 5 after call 3 leaves a gap of one, as if another call had come between.
         StoreDevice(1), Draw(state, 1, true, 5, RedScene());
       },
       "run-not-contiguous", 1},
      {"c0.w differs from the step's word",
       [](StartVariationState& state) {
         StoreDevice(0), Draw(state, 0, true, 3, RedScene());
         StoreDevice(1);
         // Call 4 follows call 3, so the changed word alone causes the stop.
         Pages().StoreWord(kC0W, 0);
         // A write now would end the child with another code.
         const gpu::StartVariationAccess no_writes{gpu::testing::ReadPages,
                                                   [](std::uint8_t*, std::uint32_t, std::uint32_t) -> bool {
                                                     std::_Exit(5);
                                                   }};
         PPCContext ctx{};
         StartVariationApply step;
         gpu::CheckStartRunWith(state, step, ctx, nullptr, kDevice, true, RedScene(), kThread,
                                StartCheckpoint{4, 4, false}, no_writes);
       },
       "a-word-differs", 1},
      {"the request without the replacement",
       [](StartVariationState& state) { StoreDevice(0), Draw(state, 0, true, 3, RedScene(), 0x3F800000); },
       "request-without-b", 1},
  };
  // The child re-runs this body up to its own case: only the parent names,
  // removes and reads the journal.
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  if (!child) {
    // The threadsafe style starts a new process for the child, with another pid, so the path
    // travels in the inherited environment.
    const auto path = std::filesystem::temp_directory_path() / ("start-variation-journal-" + std::to_string(::getpid()));
    ::setenv("START_VARIATION_TEST_JOURNAL", path.c_str(), 1);
  }
  const std::filesystem::path journal = std::getenv("START_VARIATION_TEST_JOURNAL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!child) std::filesystem::remove(journal);
    // Exit code 3 means the journal did not open, 0 that no divergence was noticed and 5 that a
    // forbidden write took place; the case passes on 88 alone.
    EXPECT_EXIT(
        {
          if (!gpu::host::OpenJournal(journal)) std::_Exit(3);
          StartVariationState state;
          c.run(state);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(88), "");
    if (child) continue;
    std::ifstream in(journal);
    std::vector<nlohmann::json> rejected;
    for (std::string line; std::getline(in, line);) {
      // Exceptions are off here: a line that does not parse gives a discarded value, which
      // is_object filters out.
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record["kind"] == "native-d3d-start-variation-rejected") rejected.push_back(record);
    }
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["reason"], c.reason);
    EXPECT_EQ(rejected[0]["records"].size(), c.records);
  }
  if (!child) std::filesystem::remove(journal);
}

}  // namespace
