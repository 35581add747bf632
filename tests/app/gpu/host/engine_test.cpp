/*
 * Drives Engine against a recording backend and checks which calls reach that backend, which are
 * answered before it, and what report text comes back. The fixture installs the incident recorder
 * and the scripted backends, then builds an engine around a failure channel that the test also
 * holds. A test calls Start first when it expects calls to reach a backend, then steers results
 * through script_ or by failing channel_. Afterwards it compares the report, the calls counted in
 * script_ and the events and fatals kept in incidents_.
 */
#include "gpu/host/engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "gpu/host/failure_channel.h"
#include "incident_recorder.h"
#include "recording_backend.h"

namespace gpu {
namespace {

using testing::InstallIncidentRecorder;
using testing::InstallRecordingBackends;

class EngineTest : public ::testing::Test {
 protected:
  // The engine shares channel_ with the fixture, so a test can record a failure from outside and
  // watch how the engine's next operations answer. No backend exists yet at this point; that takes
  // Start.
  void SetUp() override {
    incidents_ = &InstallIncidentRecorder();
    script_ = InstallRecordingBackends();
    channel_ = std::make_shared<FailureChannel>();
    engine_ = std::make_unique<Engine>(channel_);
  }

  // Drops the initialization report and returns only success. The default api of 1 selects the
  // backend whose device name is "recording-vulkan".
  bool Start(std::uint8_t api = 1) {
    RenderMode mode;
    mode.api = api;
    std::string report;
    return engine_->Initialize(report, mode);
  }

  // Points at the recorder that InstallIncidentRecorder returns by reference, so the fixture does
  // not own it.
  testing::IncidentRecorder* incidents_ = nullptr;
  std::shared_ptr<testing::BackendScript> script_;
  std::shared_ptr<FailureChannel> channel_;
  std::unique_ptr<Engine> engine_;
};

// An api of 2 is refused while the device is being created. The "begin" event therefore stays
// without a closing event, and the failure shows up as one fatal instead. The rfind call with
// position 0 is a starts-with test, so only the operation name at the front of the fatal is fixed
// here.
TEST_F(EngineTest, AnUnknownApiCreatesNoBackend) {
  RenderMode mode;
  mode.api = 2;
  std::string report;
  EXPECT_FALSE(engine_->Initialize(report, mode));
  EXPECT_EQ(report, R"({"operation":"native-backend-unavailable","api":"unknown","readiness_criteria_met":false})");
  EXPECT_FALSE(engine_->HasBackend());
  EXPECT_EQ(incidents_->Events(), std::vector<std::string>{"device-create begin unknown"});
  ASSERT_EQ(incidents_->Fatals().size(), 1u);
  EXPECT_EQ(incidents_->Fatals()[0].rfind("device-create ", 0), 0u);
}

// Start is deliberately not called. Release succeeds because there is nothing to give back, while
// Detach fails. The present flag starts as true, so reading false afterwards proves that the
// refused precompile wrote to it.
TEST_F(EngineTest, WithoutABackendOperationsAnswerTheirFixedTexts) {
  std::string report;
  EXPECT_FALSE(engine_->Detach(report));
  EXPECT_EQ(report, R"({"reason":"native-backend-not-initialized"})");
  EXPECT_TRUE(engine_->Release(report));
  EXPECT_EQ(report, R"({"released":true,"backend":null})");
  EXPECT_EQ(engine_->TextureStats(), "{}");
  EXPECT_EQ(engine_->PipelineReport(), "[]");
  EXPECT_EQ(engine_->DeviceName(), "");
  bool present = true;
  EXPECT_FALSE(engine_->PrecompilePipeline(PipelineDesc{}, present, report));
  EXPECT_FALSE(present);
  EXPECT_FALSE(engine_->PrefetchPipeline(PipelineDesc{}));

  // The recorded failure comes first, the missing backend second; the idle
  // wait has no failure check of its own without a backend.
  channel_->Fail({4, "posted-operation", R"({"x":1})"});
  EXPECT_FALSE(engine_->CreateSurface(SurfaceDescription{}, report));
  EXPECT_EQ(report, R"({"refused":true,"reason":"posted-operation-failed","failed_sequence":4,"failure":{"x":1}})");
  EXPECT_FALSE(engine_->WaitIdle(report));
  EXPECT_EQ(report, R"({"reason":"native-backend-not-initialized"})");
}

// A recorded failure blocks new work but not teardown: creating, clearing and drawing are refused,
// while detach, release, the vsync change and the texture statistics still get through. The
// refusal reason is the failure's source plus "-failed", here "vulkan-completion-failed".
TEST_F(EngineTest, AfterAFailureGuardedOperationsAreRefusedAndTeardownStillReachesTheBackend) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(engine_->DeviceName(), "recording-vulkan");
  channel_->Fail({9, "vulkan-completion", R"({"reason":"native-vulkan-completion-deadline"})"});
  std::string report;
  std::uint64_t sequence = 7;
  EXPECT_FALSE(engine_->CreateSurface(SurfaceDescription{}, report));
  EXPECT_FALSE(engine_->Clear(ClearRequest{}, sequence, report));
  EXPECT_FALSE(engine_->Draw(DrawRequest{}, sequence, report));
  EXPECT_EQ(nlohmann::json::parse(report)["reason"], "vulkan-completion-failed");
  // No result is checked here; the proof is that "PrepareBatch:0" is missing from the recorded
  // names below.
  engine_->PrepareBatch({}, report);

  // The idle wait still returns false after a failure, yet it asks the backend to wait without
  // submitting and adds that outcome to the refusal.
  EXPECT_FALSE(engine_->WaitIdle(report));
  const auto idle = nlohmann::json::parse(report);
  EXPECT_EQ(idle["failed_sequence"], 9);
  EXPECT_EQ(idle["submitted_work_idle"]["WaitIdleWithoutSubmit"], true);
  // An ends-with test: the last match must start exactly one suffix length before the end. It pins
  // the idle result as the last member of the refusal, an order the parsed checks above cannot
  // see. A missing suffix gives npos and fails the comparison.
  EXPECT_EQ(report.rfind(R"(,"submitted_work_idle":{"WaitIdleWithoutSubmit":true}})"),
            report.size() - std::string(R"(,"submitted_work_idle":{"WaitIdleWithoutSubmit":true}})").size());

  EXPECT_TRUE(engine_->Detach(report));
  EXPECT_TRUE(engine_->SetVsync(false, report));
  EXPECT_EQ(engine_->TextureStats(), R"({"textures":0})");
  EXPECT_TRUE(engine_->ReleaseAll(report));
  EXPECT_TRUE(engine_->Release(report));
  const auto names = script_->Names();
  for (const char* refused : {"CreateSurface", "Clear", "PrepareBatch:0"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), refused), 0) << refused;
  }
  // WaitIdle reaches the backend once: from ReleaseAll, not from the refused idle wait.
  for (const char* reached :
       {"WaitIdleWithoutSubmit", "WaitIdle", "Detach", "SetVsync", "ReleaseRemaining", "Release"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), reached), 1) << reached;
  }
}

TEST_F(EngineTest, UiTexturesAreCheckedBeforeTheBackend) {
  ASSERT_TRUE(Start());
  struct Case {
    std::uint32_t key, width, height;
    std::int64_t byte_delta;
    bool reaches;
  };
  // Each refused row breaks one rule and keeps the rest valid: a side above 8192, key 0, one byte
  // too many (65 for 4 by 4), one too few (63), and a zero width whose empty pixel array still
  // matches its size. The first row shows that 8192 itself is allowed.
  const Case cases[] = {
      {1, 8192, 8192, 0, true}, {1, 8193, 1, 0, false}, {0, 4, 4, 0, false},
      {1, 4, 4, 1, false},      {1, 4, 4, -1, false},   {1, 0, 4, 0, false},
  };
  for (const auto& c : cases) {
    // The size is worked out in signed 64-bit arithmetic so that a delta of -1 can be applied
    // before the cast to an unsigned size.
    const std::vector<std::uint8_t> pixels(
        static_cast<std::size_t>(std::int64_t{c.width} * c.height * 4 + c.byte_delta));
    std::string report;
    EXPECT_EQ(engine_->UploadUiTexture(c.key, c.width, c.height, pixels, report), c.reaches) << c.width;
    if (!c.reaches) {
      const auto refusal = nlohmann::json::parse(report);
      EXPECT_EQ(refusal["reason"], "native-ui-texture-description");
      EXPECT_EQ(refusal["bytes"], pixels.size());
    }
  }
  EXPECT_EQ(script_->Count("UploadUiTexture"), 1u);
}

TEST_F(EngineTest, UiFramesAreCheckedBeforeTheBackend) {
  ASSERT_TRUE(Start());
  // Builds a valid frame and lets the case spoil one thing. Its four vertices and six indices, the
  // highest being 3, set the limits that the cases below step over.
  const auto frame_with = [](auto edit) {
    UiFrame frame;
    frame.canvas = {1280.0f, 720.0f};
    frame.vertices.resize(4);
    frame.indices = {0, 1, 2, 2, 3, 0};
    frame.draws = {UiDraw{0, 0, 3, 0, false, {}}, UiDraw{0, 3, 3, 0, true, {0, 0, 10, 10}},
                   UiDraw{0, 0, 6, 0, false, {}}};
    edit(frame);
    return frame;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(UiFrame&)> edit;
    const char* reason;
    int draw;
  };
  // A null reason means the frame must reach the backend. Index range: first index 3 plus count 4
  // is 7, beyond the 6 indices. Vertex past the end: highest index 3 plus offset 1 is 4, but
  // vertices run from 0 to 3. A NaN scissor matters only on a draw that has scissoring switched
  // on. Refusals of the canvas itself report draw 0.
  const std::vector<Case> cases = {
      {"valid", [](UiFrame&) {}, nullptr, 0},
      {"no draws", [](UiFrame& f) { f.draws.clear(); }, nullptr, 0},
      {"negative width", [](UiFrame& f) { f.canvas[0] = -1.0f; }, "native-ui-frame-space", 0},
      {"nan height", [nan](UiFrame& f) { f.canvas[1] = nan; }, "native-ui-frame-space", 0},
      {"nan scissor", [nan](UiFrame& f) { f.draws[1].scissor_rect[2] = nan; }, "native-ui-frame-scissor", 1},
      {"unscissored nan", [nan](UiFrame& f) { f.draws[0].scissor_rect[2] = nan; }, nullptr, 0},
      {"index range", [](UiFrame& f) { f.draws[1].index_count = 4; }, "native-ui-frame-indices", 1},
      {"first index", [](UiFrame& f) { f.draws[0].first_index = 7; }, "native-ui-frame-indices", 0},
      {"vertex past the end", [](UiFrame& f) { f.draws[2].vertex_offset = 1; }, "native-ui-frame-vertices", 2},
      {"negative vertex", [](UiFrame& f) { f.draws[0].vertex_offset = -1; }, "native-ui-frame-vertices", 0},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    std::string report;
    const bool ok = engine_->DrawUiFrame(frame_with(c.edit), report);
    EXPECT_EQ(ok, c.reason == nullptr) << c.name;
    if (c.reason != nullptr) {
      EXPECT_EQ(report, std::string(R"({"set":false,"reason":")") + c.reason + R"(","draw":)" +
                            std::to_string(c.draw) + "}")
          << c.name;
    } else {
      ++reached;
    }
  }
  // Three cases have no reason, so three calls are expected; a refused frame that still reached
  // the backend would raise the count.
  EXPECT_EQ(script_->Count("DrawUiFrame"), reached);
}

// A Present that succeeds without showing a frame does not complete the first present. The next
// call therefore logs "begin" again, and only the shown one logs "end". The third call logs
// nothing more, and it also shows that the presented pointer may be null.
TEST_F(EngineTest, FirstPresentStaysPendingUntilAFrameIsShown) {
  ASSERT_TRUE(Start());
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::string report;
  bool presented = true;
  script_->shown = false;
  EXPECT_TRUE(engine_->Present(0, false, pixels, width, height, report, &presented));
  EXPECT_FALSE(presented);
  script_->shown = true;
  EXPECT_TRUE(engine_->Present(0, false, pixels, width, height, report, &presented));
  EXPECT_TRUE(presented);
  EXPECT_TRUE(engine_->Present(0, false, pixels, width, height, report, nullptr));
  std::vector<std::string> present_events;
  for (const auto& event : incidents_->Events()) {
    if (event.rfind("first-native-present", 0) == 0) present_events.push_back(event);
  }
  EXPECT_EQ(present_events, (std::vector<std::string>{"first-native-present begin ", "first-native-present begin ",
                                                      "first-native-present end {\"Present\":true}"}));
}

TEST_F(EngineTest, OnlyTheFirstFrameSubmissionIsRecordedAndEveryFailureIsFatal) {
  ASSERT_TRUE(Start());
  script_->Answer("CloseFrame", false, R"({"closed":false,"reason":"native-frame-owner-or-state"})");
  script_->Answer("CloseFrame", false, R"({"closed":false,"reason":"second"})");
  std::uint64_t target = 5;
  std::string report;
  EXPECT_FALSE(engine_->CloseFrame(nullptr, target, report));
  EXPECT_FALSE(engine_->CloseFrame(nullptr, target, report));
  std::vector<std::string> frame_events;
  for (const auto& event : incidents_->Events()) {
    // Position 19 is just past "first-frame-submit ", so the cut keeps the state word and drops
    // the evidence after it.
    if (event.rfind("first-frame-submit", 0) == 0) frame_events.push_back(event.substr(0, event.find(' ', 19)));
  }
  EXPECT_EQ(frame_events, (std::vector<std::string>{"first-frame-submit begin", "first-frame-submit failed"}));
  std::size_t frame_fatals = 0;
  // The match must start at position 0, so text beginning with "first-frame-submit" would not
  // count. Both failures are fatal although only the first left events.
  for (const auto& fatal : incidents_->Fatals()) frame_fatals += fatal.rfind("frame-submit ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(frame_fatals, 2u);
}

TEST_F(EngineTest, ReleaseAllReleasesEverythingThatRemains) {
  ASSERT_TRUE(Start());
  script_->remaining.surfaces = {3, 7};
  std::string report;
  EXPECT_TRUE(engine_->ReleaseAll(report));
  EXPECT_EQ(report,
            R"({"released":true,"surfaces":[3,7],"textures":[],"sampled":0,"buffers":0,"idle":{"WaitIdle":true},"counts":{"textures":0}})");

  // The sampled handle 0x1000 appears as 4096 in the scripted call and in the report. Its failed
  // release ends the sweep, so buffer 99 is never tried. On failure "sampled" names the handle
  // that failed, whereas in the success report above it is a count.
  script_->remaining = {{}, {11}, {0x1000}, {99}};
  script_->Answer("ReleaseSampled:4096", false, R"({"released":false,"reason":"native-sampled-release-owner"})");
  EXPECT_FALSE(engine_->ReleaseAll(report));
  EXPECT_EQ(report,
            R"({"released":false,"sampled":4096,"engine":{"released":false,"reason":"native-sampled-release-owner"}})");
  EXPECT_EQ(script_->Count("ReleaseBuffer:99"), 0u);
}

}  // namespace
}  // namespace gpu
