#include "gpu/d3d/draw_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"

namespace gpu {
namespace {

int routine_calls = 0;
void CountingRoutine(PPCContext&, std::uint8_t*) { ++routine_calls; }

class DrawEntryTest : public testing::DeviceFixture {
 protected:
  void Draw(bool indexed, std::uint32_t count) {
    ctx_.r4.u64 = 4;
    if (indexed) {
      ctx_.r7.u64 = count;
    } else {
      ctx_.r6.u64 = count;
    }
    DrawHook(ctx_, base(), indexed, CountingRoutine);
  }
};

TEST_F(DrawEntryTest, WithTheNativeRendererOffOnlyTheTitleRoutineRuns) {
  host::ResetNativeRendererSwitch();
  Set(0, 0xFFFFFFFFu);
  routine_calls = 0;
  Draw(true, 6);
  EXPECT_EQ(routine_calls, 1);
  EXPECT_EQ(Get(0), 0xFFFFFFFFu) << "the dirty words stay for the title's own routine";
}

TEST_F(DrawEntryTest, AForeignDeviceStops) {
  ctx_.r3.u64 = device_ + 0x100;
  EXPECT_STOP(Draw(false, 3), "DrawVertices-device", 88);
}

TEST_F(DrawEntryTest, CountsOutsideTheCoveredRangeStop) {
  for (const std::uint32_t count : {0u, 16777216u}) {
    SCOPED_TRACE(count);
    EXPECT_STOP(Draw(true, count), "DrawIndexedVertices-count-uncovered", 86);
  }
}

TEST_F(DrawEntryTest, TheLargestCountPassesTheCountCheck) {
  // Without shaders the draw is refused later, and skipped in normal play.
  routine_calls = 0;
  Set(0, 0x80000000u);
  Draw(true, 16777215u);
  EXPECT_EQ(routine_calls, 1) << "the title's routine ran under the cursor guard";
  EXPECT_EQ(Get(0), 0u) << "the dirty words were taken";
  EXPECT_NE(GuardCensusReport().find("shader-"), std::string::npos) << GuardCensusReport();
}

struct CaughtStop {
  std::string reason;
  int code = 0;
};
int returning_handler_calls = 0;

TEST_F(DrawEntryTest, AThrowingStopHandlerTakesTheStopOverAndOtherwiseTheStopEndsTheProcess) {
  SetStopHandler([](std::string_view reason, int code) { throw CaughtStop{std::string(reason), code}; });
  try {
    Draw(true, 0);
    ADD_FAILURE() << "the draw did not stop";
  } catch (const CaughtStop& stop) {
    EXPECT_EQ(stop.reason, "DrawIndexedVertices-count-uncovered");
    EXPECT_EQ(stop.code, 86);
  }
  SetStopHandler(nullptr);

  // A handler that returns, and none (the default once removed), leave the
  // stop to end the process.
  const struct {
    const char* name;
    StopHandler handler;
  } cases[] = {
      {"returning", [](std::string_view, int) { ++returning_handler_calls; }},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STOP(
        {
          SetStopHandler(c.handler);
          Draw(false, 0);
        },
        "DrawVertices-count-uncovered", 86);
  }
  EXPECT_EQ(returning_handler_calls, 0) << "the stops ran in child processes";
}

}  // namespace
}  // namespace gpu
