// The Advanced tab's diagnostics rows under a supervised session: exporting the
// earlier sessions beside the incidents folder, never over an earlier export,
// and opening the export folder.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <vantor/ui/raster_drawer.h>
#include <nlohmann/json.hpp>

#include "diagnostics/channel.h"
#include "diagnostics/session.h"
#include "fake_opener.h"
#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

class DiagnosticsRows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quenmark-diagnostics-" + std::to_string(std::random_device{}()));
    incidents_ = root_ / "data" / "incidents";
    const fs::path earlier = incidents_ / "session-1-1";
    fs::create_directories(earlier);
    std::ofstream(earlier / "events.jsonl") << "{\"operation\":\"bootstrap\"}\n";
    nlohmann::json manifest = {
        {"schema_version", 1}, {"state", "complete"}, {"collector", "ready"}, {"classification", "native-exception"}};
    // The events file is on disk before the folder is inventoried, and the manifest is written out
    // only afterwards.
    incidents::InventoryArtifacts(earlier, manifest);
    std::ofstream(earlier / "manifest.json") << incidents::SerializeManifest(manifest);
    own_ = incidents_ / "session-9-1";
    fs::create_directories(own_);
    // The attached channel is shared by the whole process, so one left by an earlier test is
    // dropped before this session's is opened and attached.
    incidents::DetachChannelForTesting();
    ASSERT_TRUE(channel_.Open(own_ / "channel.bin", true));
    ASSERT_TRUE(incidents::AttachChannel(own_));
  }
  void TearDown() override {
    // Detached before the folder that holds the channel file is removed.
    incidents::DetachChannelForTesting();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void Activate(Settings& settings, const std::string& key) {
    for (const PanelRow& row : settings.Rows(4)) {
      // Runs the first row with this key that has a handler and stops there. Rows are built anew
      // on each call, so a second activation sees the state the first one left. A missing row is
      // recorded as a failure instead of passing silently.
      if (row.key == key && row.on_activate) return row.on_activate();
    }
    ADD_FAILURE() << key;
  }

  fs::path root_, incidents_, own_;
  incidents::Channel channel_;
};

TEST_F(DiagnosticsRows, ASecondExportWritesNothingAndOpensTheFolder) {
  Settings settings;
  settings.config_path = root_ / "quenmark.toml";
  testing::FakeOpener opener(root_);
  const fs::path exports = root_ / "data" / "incident-exports";
  const fs::path zip = exports / "session-1-1.zip";

  Activate(settings, "diagnostics-export");
  ASSERT_TRUE(fs::exists(zip));
  const auto written = fs::last_write_time(zip);
  // The opener's log has one line per call and keeps the earlier ones, which is why the second
  // check expects the same line twice.
  EXPECT_EQ(opener.WaitForCalls(1), exports.string() + "|1\n");

  Activate(settings, "diagnostics-export");
  // An unchanged write time shows that the second export left the archive alone.
  EXPECT_EQ(fs::last_write_time(zip), written);
  EXPECT_EQ(opener.WaitForCalls(2), exports.string() + "|1\n" + exports.string() + "|1\n");
  // The single entry also shows that the running session, session-9-1, was not exported and that
  // no second copy appeared under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(exports), fs::directory_iterator()), 1);
}

// An export target whose existence cannot be told (a folder that loops onto
// itself) is never written over: the player is told as for a failed export.
TEST_F(DiagnosticsRows, AnExportTargetThatCannotBeInspectedIsAFailedExport) {
  SetLanguageCode("en");
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  ASSERT_TRUE(ui.Initialize(drawer, nullptr));
  Settings settings;
  settings.ui = &ui;
  testing::FakeOpener opener(root_);
  // The link's relative target is its own name, so resolving it fails with a loop error, which is
  // neither "exists" nor "not found". Treating that error as "not found" would let the export go
  // ahead.
  fs::create_directory_symlink("incident-exports", root_ / "data" / "incident-exports");
  Activate(settings, "diagnostics-export");
  Rml::Element* title = ui.status_document()->GetElementById("notice-title");
  ASSERT_NE(title, nullptr);
  // A match at position 0 tests the start of the title only; whatever follows the sentence is left
  // open.
  EXPECT_EQ(title->GetInnerRML().rfind("Could not export diagnostics. ", 0), 0u) << title->GetInnerRML();
  // Waits up to a second for a call that should not come: a failed export must not open the
  // folder.
  EXPECT_EQ(opener.WaitForCalls(1, std::chrono::seconds(1)), "");
  ui.Shutdown();
}

}  // namespace
}  // namespace quenmark::menu
