#include "gpu/d3d/draw_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "device_fixture.h"
#include "gpu/d3d/draw_translation.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/journal.h"
#include "gpu/host/stop.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/vertex_layout.h"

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

// A textured vertex shader is translated only with its fetches listed and each
// of them 1D or 2D: otherwise the draw is refused by name, with the fetch,
// before any texture is bound and before the pixel stage is looked at.
TEST(DrawGuardTest, VertexTextureFetchesOutsideTheCoveredSetAreRefusedByName) {
  ASSERT_TRUE(SkipsAllowed());
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fetches;  // constant, dimension
    const char* reason;
    int constant;  // -1: the record names none
    int dimension;
  };
  const Case cases[] = {
      {{}, "vertex-textures-uncovered", -1, 0},
      {{{17, 2}}, "vertex-texture-dimension-uncovered", 17, 2},
      {{{18, 3}, {19, 0}}, "vertex-texture-dimension-uncovered", 18, 3},
  };
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / ("quenmark-vertex-textures-" + std::to_string(getpid()) + ".jsonl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove(journal);
    ASSERT_TRUE(host::OpenJournal(journal));
    ShaderPackageEntry vertex, pixel;
    vertex.name = "vs-textured";
    vertex.textured = true;
    vertex.texture_fetches = c.fetches;
    pixel.name = "ps-plain";
    pixel.filter_override = "min_filter";  // the pixel stage's refusal comes after the vertex stage's
    DrawCapture capture;
    capture.entry = "DrawIndexedVertices";
    capture.primitive = 4;
    capture.count = 6;
    capture.layout = std::make_shared<VertexLayout>();
    capture.vertex_package = &vertex;
    capture.pixel_package = &pixel;
    InlineGuardSink sink(nullptr);
    EXPECT_THROW(TranslateDraw(capture, sink), CensusSkip);
    host::CloseJournal();
    std::ifstream lines(journal);
    nlohmann::json guard;
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record["kind"] == "native-d3d-draw-guard") guard = record;
    }
    ASSERT_FALSE(guard.is_null());
    EXPECT_EQ(guard["reason"], c.reason);
    EXPECT_EQ(guard["vs"]["cache"], "vs-textured") << guard;
    if (c.constant < 0) {
      EXPECT_FALSE(guard.contains("constant")) << guard;
    } else {
      EXPECT_EQ(guard["constant"], c.constant) << guard;
      EXPECT_EQ(guard["fetch_dimension"], c.dimension) << guard;
    }
  }
  std::filesystem::remove(journal);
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
