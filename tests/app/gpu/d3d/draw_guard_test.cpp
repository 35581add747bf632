#include "gpu/d3d/draw_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_fixture.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/stop.h"

namespace gpu {
namespace {

GuardDraw Draw(std::uint64_t number) {
  GuardDraw draw;
  draw.entry = "DrawIndexedVertices";
  draw.lr = 0x82108330;
  draw.guest_thread = 7;
  draw.primitive = 4;
  draw.count = 6;
  draw.swap = 3;
  draw.draw_number = number;
  return draw;
}

TEST(DrawGuardTest, TheRecordNamesTheDrawAndItsDetail) {
  const auto body = nlohmann::json::parse(
      "{" + DrawGuardBody(Draw(0), "uncovered-PA_SC_WINDOW_OFFSET", "\"field\":\"PA_SC_WINDOW_OFFSET\"", "") + "}");
  EXPECT_EQ(body["entry"], "DrawIndexedVertices");
  EXPECT_EQ(body["reason"], "uncovered-PA_SC_WINDOW_OFFSET");
  EXPECT_EQ(body["lr"], 0x82108330u);
  EXPECT_EQ(body["index_count"], 6);
  // A draw not numbered yet is reported as the next own draw; the count stays.
  EXPECT_EQ(body["draw"], OwnDrawCount() + 1);
  EXPECT_EQ(body["field"], "PA_SC_WINDOW_OFFSET");
  EXPECT_EQ(nlohmann::json::parse("{" + DrawGuardBody(Draw(9), "r", "", "") + "}")["draw"], 9);
}

TEST(DrawGuardTest, SkippedRefusalsThrowCensusSkipAndAreCounted) {
  ASSERT_TRUE(SkipsAllowed());  // diagnostics off: normal play skips
  const GuardDraw draw = Draw(1);
  InlineGuardSink sink(nullptr);
  const GuardContext guard{&draw, &sink};
  for (int i = 0; i < 5; ++i) EXPECT_THROW(RecordDrawGuard(guard, "guard-test-reason", ""), CensusSkip);
  EXPECT_NE(GuardCensusReport().find("\"guard-test-reason\""), std::string::npos);
}

class DrawGuardStops : public testing::DeviceFixture {};

TEST_F(DrawGuardStops, WithDiagnosticsARefusalStopsWithTheEntryAndReason) {
  EXPECT_STOP(
      [] {
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        const GuardDraw draw = Draw(1);
        PPCContext ctx{};
        InlineGuardSink sink(&ctx);
        RecordDrawGuard(GuardContext{&draw, &sink}, DrawRefusal{"index-buffer-unbound", ""});
      }(),
      "DrawIndexedVertices-index-buffer-unbound", 86);
}

TEST_F(DrawGuardStops, TheDeferredSinkFilesAStopAndEndsTheTranslation) {
  EXPECT_STOP(
      [&] {
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        const GuardDraw draw = Draw(1);
        DeferredGuardSink sink;
        try {
          RecordDrawGuard(GuardContext{&draw, &sink}, "vertex-stream-uncovered", "");
        } catch (const TranslationStopped&) {
          TakeStopRequest(&ctx_);
        }
      }(),
      "DrawIndexedVertices-vertex-stream-uncovered", 86);
}

}  // namespace
}  // namespace gpu
