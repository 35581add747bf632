/*
 * Follows edited settings from SubmitSettings to the engine and back, with a recording backend in
 * the engine's place. SubmitSettings only stores a pending record and returns its revision;
 * ApplyPendingSettings then sends the latest one through the dispatcher as a Reconfigure call.
 * Acceptance makes it the applied record, refusal returns the pending record to the applied one,
 * and the outcome goes to SettingsStatus and the journal. These records are process-wide, so the
 * fixture stores a known snapshot and clears what was pending before a test begins.
 */
#include "gpu/settings/live_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gpu/host/dispatcher.h"
#include "gpu/host/journal.h"
#include "journal_lines.h"
#include "recording_backend.h"

namespace gpu {
namespace {

namespace fs = std::filesystem;

// Owns an initialized dispatcher over the recording backends and a journal of its own. The script
// is shared with the backends: tests use it to count calls and to set answers.
class LiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = testing::InstallRecordingBackends();
    LiveSettings start;
    start.graphics_device = "first adapter";
    start.backend = "vulkan";
    // The snapshot must agree with the engine started below: backend "vulkan" goes with api 1.
    StoreSettingsSnapshot(start);
    dispatcher_ = std::make_unique<Dispatcher>(true, false);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    ASSERT_TRUE(dispatcher_->Initialize(report, mode)) << report;
    // Whatever an earlier test left pending is handled before this one starts.
    ApplyPendingSettings(*dispatcher_);
    // Drops the calls made by initialization and the clean-up pass, so that Reconfigures() starts
    // from zero. The journal is opened later still, for the same reason.
    script_->calls.clear();
    journal_ = fs::temp_directory_path() / ("quenmark-live-settings-" + std::to_string(::getpid()) + ".jsonl");
    fs::remove(journal_);
    ASSERT_TRUE(host::OpenJournal(journal_));
  }
  // The journal is closed before its path is removed.
  void TearDown() override {
    host::CloseJournal();
    fs::remove(journal_);
  }

  std::size_t Reconfigures() { return script_->Count("Reconfigure"); }
  std::vector<nlohmann::json> Records() { return testing::JournalRecords(journal_, "native-live-settings"); }

  std::shared_ptr<testing::BackendScript> script_;
  std::unique_ptr<Dispatcher> dispatcher_;
  fs::path journal_;
};

// With nothing pending, a pass must cost neither an engine call nor a journal record.
TEST_F(LiveSettingsTest, WithoutASubmissionASwapPostsAndWritesNothing) {
  ApplyPendingSettings(*dispatcher_);
  EXPECT_EQ(Reconfigures(), 0u);
  EXPECT_TRUE(Records().empty());
}

TEST_F(LiveSettingsTest, TheLastOfTwoSubmissionsIsAppliedKeepingTheAdapterAndBackend) {
  LiveSettings edited = PendingSettings();
  edited.frame_rate = 60;
  SubmitSettings(edited);
  edited.frame_rate = 120;
  // Adapter and backend are fixed for the running engine. The edit is accepted as a whole, but
  // these two fields keep their starting values while the frame rate changes.
  edited.graphics_device = "other adapter";
  edited.backend = "d3d12";
  const std::uint64_t second = SubmitSettings(edited);
  ApplyPendingSettings(*dispatcher_);

  EXPECT_EQ(Reconfigures(), 1u);
  const LiveSettings applied = AppliedSettings();
  EXPECT_EQ(applied.frame_rate, 120);
  EXPECT_EQ(applied.graphics_device, "first adapter");
  EXPECT_EQ(applied.backend, "vulkan");
  const LiveSettingsStatus status = SettingsStatus();
  // The status carries the second revision; the first was replaced before any pass and leaves no
  // call or record behind.
  EXPECT_EQ(status.revision, second);
  EXPECT_TRUE(status.applied);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["revision"], second);
  EXPECT_EQ(records[0]["applied"], true);
  EXPECT_EQ(records[0]["frame_rate"], 120);
  EXPECT_EQ(records[0]["anisotropic_override"], -1);
  EXPECT_EQ(records[0]["transparency_antialiasing"], false);
  EXPECT_EQ(records[0]["engine"]["Reconfigure"], true);  // the engine's report as it is
}

TEST_F(LiveSettingsTest, ARefusedRevisionRollsBackAndIsNotRetried) {
  LiveSettings edited = PendingSettings();
  edited.msaa_samples = 8;
  const std::uint64_t revision = SubmitSettings(edited);
  const std::string refusal = R"({"reconfigured":false,"reason":"native-reconfigure-validation"})";
  // The scripted answer is both the return value and the report, which must reach the status
  // unchanged.
  script_->Answer("Reconfigure", false, refusal);
  ApplyPendingSettings(*dispatcher_);

  EXPECT_EQ(AppliedSettings().msaa_samples, 0);
  EXPECT_EQ(PendingSettings().msaa_samples, 0);
  const LiveSettingsStatus status = SettingsStatus();
  EXPECT_EQ(status.revision, revision);
  EXPECT_FALSE(status.applied);
  EXPECT_EQ(status.report, refusal);
  // The rollback leaves nothing pending, so another pass adds neither a call nor a record.
  ApplyPendingSettings(*dispatcher_);
  EXPECT_EQ(Reconfigures(), 1u);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["applied"], false);
  EXPECT_EQ(records[0]["engine"]["reason"], "native-reconfigure-validation");
  // The refusal was the engine's answer, not a renderer failure.
  std::string failure;
  EXPECT_FALSE(dispatcher_->PostedFailure(failure)) << failure;
}

TEST_F(LiveSettingsTest, ASubmissionMadeWhileARevisionIsRefusedSurvivesAndIsAppliedNext) {
  LiveSettings edited = PendingSettings();
  edited.brightness = 0.25f;
  SubmitSettings(edited);
  std::uint64_t meanwhile = 0;
  // Submits a newer edit during the Reconfigure call of the older one. The check on meanwhile
  // limits this to one submission, so the hook cannot keep producing revisions.
  script_->on_call = [&meanwhile](const std::string& name) {
    if (name != "Reconfigure" || meanwhile != 0) return;
    LiveSettings newer = PendingSettings();
    newer.brightness = 0.75f;
    meanwhile = SubmitSettings(newer);
  };
  script_->Answer("Reconfigure", false, R"({"reason":"refused"})");
  ApplyPendingSettings(*dispatcher_);
  // The hook refers to a local variable and must not stay in the script after this test's body
  // ends.
  script_->on_call = nullptr;
  // The rollback may undo only the revision that was refused. Brightness 0.75 stays pending, while
  // the applied value is still the starting 0.5.
  EXPECT_EQ(PendingSettings().brightness, 0.75f);
  EXPECT_EQ(AppliedSettings().brightness, 0.5f);

  ApplyPendingSettings(*dispatcher_);
  EXPECT_EQ(AppliedSettings().brightness, 0.75f);
  EXPECT_EQ(SettingsStatus().revision, meanwhile);
  EXPECT_TRUE(SettingsStatus().applied);
}

TEST_F(LiveSettingsTest, AClosedDispatcherCountsAsARefusal) {
  LiveSettings edited = PendingSettings();
  edited.vsync = false;
  const std::uint64_t revision = SubmitSettings(edited);
  std::string report;
  // The dispatcher object still exists after this, so the pass below gets a refusal with a reason
  // of its own, and the edit is rolled back as usual.
  ASSERT_TRUE(dispatcher_->Shutdown(report)) << report;
  ApplyPendingSettings(*dispatcher_);
  const LiveSettingsStatus status = SettingsStatus();
  EXPECT_EQ(status.revision, revision);
  EXPECT_FALSE(status.applied);
  EXPECT_EQ(status.report, R"({"reason":"dispatcher-closed"})");
  EXPECT_TRUE(PendingSettings().vsync);
}

TEST(LiveSettingsMapping, ARecordBecomesTheRenderModeAndPresentOptions) {
  LiveSettings settings;
  settings.resolution_scale_x = 2.5f;
  settings.resolution_scale_y = 3.0f;
  settings.msaa_samples = 4;
  settings.graphics_device = "adapter";
  settings.backend = "d3d12";
  const RenderMode mode = RenderModeOf(settings, 1);
  EXPECT_EQ(mode.scale_x, 2.5f);
  EXPECT_EQ(mode.scale_y, 3.0f);
  EXPECT_EQ(mode.msaa_samples, 4);
  EXPECT_EQ(mode.device, "adapter");
  EXPECT_EQ(mode.api, 1);  // the running engine's, not the backend text
  // Triple buffering decides the buffer count alone: 2 without it, 3 with it.
  for (const auto& [triple, buffers] : {std::pair{false, 2u}, std::pair{true, 3u}}) {
    settings.triple_buffering = triple;
    EXPECT_EQ(PresentOptionsOf(settings).buffers, buffers);
  }
}

}  // namespace
}  // namespace gpu
