// The DLC page on the menu layer: its rows for what is installed and staged,
// the folders it refuses, and the install task's result dialogs.
#include "menu/dlc/dlc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vantor/ui/raster_drawer.h>

#include "core_log_capture.h"
#include "dlc/content_tree.h"
#include "dlc_files.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;
using dlc::testing::WriteBytes;
using dlc::testing::WriteText;

// Reduces rows to their keys so that a whole page can be compared in one expectation that also
// checks order.
std::vector<std::string> Keys(const std::vector<PanelRow>& rows) {
  std::vector<std::string> keys;
  for (const PanelRow& row : rows) keys.push_back(row.key);
  return keys;
}

// Runs the page against a scratch folder, with user as the installed side and staging as the place
// packages wait. Steps the page wants to postpone are collected in deferred and never run here, so
// no picker opens.
class DlcPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui.Initialize(drawer, nullptr)); }
  void TearDown() override { ui.Shutdown(); }
  void Open() {
    page.Open(ui, staging, user, [this](std::function<void()> step) { deferred.push_back(std::move(step)); }, {});
  }
  fs::path DlcDir() const { return dlc::DlcFolderOf(user); }
  // Polls until the install task's result was taken.
  void Finish() {
    // Gives up after 500 rounds of 10 ms, about five seconds. Polling is what takes the task's
    // result and shows its dialog, so waiting without Poll() would never finish.
    for (int i = 0; i < 500 && page.install_pending(); ++i) {
      page.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(page.install_pending());
  }
  std::string DialogMessage() {
    Rml::Element* message = ui.dialog_document()->GetElementById("dialog-message");
    // An empty string means the dialog is closed; the element may still hold its old text then, so
    // dialog_open is checked too.
    return ui.dialog_open && message ? message->GetInnerRML() : std::string();
  }

  // Declared first because user and staging are built from its path. In the same way drawer stands
  // before ui, which is initialized with it, and so outlives it.
  dlc::testing::ScratchFolder root;
  fs::path user = root.path / "user";
  fs::path staging = root.path / "data" / "dlc";
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  Dlc page;
  std::vector<std::function<void()>> deferred;
};

TEST_F(DlcPage, RowsNumberInstalledItemsAndStagedPackagesInOneSequence) {
  const struct {
    int installed;
    int staged;
    std::vector<std::string> keys;
  } cases[] = {
      {0, 0, {"dlc-empty", "dlc-install", "dlc-folder"}},
      {0, 2, {"dlc-empty", "staged-1", "staged-2", "dlc-install", "dlc-folder"}},
      {3, 1, {"dlc-0", "dlc-1", "dlc-2", "staged-3", "dlc-install", "dlc-folder"}},
  };
  for (const auto& c : cases) {
    // Both sides are emptied because the cases share one fixture, and leftovers from the previous
    // case would add rows.
    fs::remove_all(root.path / "user");
    fs::remove_all(staging);
    fs::create_directories(staging);
    for (int i = 0; i < c.installed; ++i) WriteText(DlcDir() / ("item" + std::to_string(i)) / "f.bin", "f");
    for (int i = 0; i < c.staged; ++i) WriteBytes(staging / ("p" + std::to_string(i) + ".con"), dlc::testing::Package());
    Open();
    const std::vector<PanelRow> rows = page.Rows();
    EXPECT_EQ(Keys(rows), c.keys);
    EXPECT_EQ(rows.front().section, "Installed");
    EXPECT_EQ(ui.panel().FocusedKey(), "dlc-install");
    if (c.staged > 0) {
      // Install and folder are the last two rows, so the third from the end is the last staged
      // package: index 3 of 6 in the third case.
      const PanelRow& staged = rows[rows.size() - 3];
      EXPECT_EQ(staged.value, "Installs on restart");
      EXPECT_TRUE(staged.changed);
      EXPECT_EQ(staged.help, TextFor(70));
    }
    EXPECT_EQ(rows.front().good, c.installed > 0);
  }
}

// The packages this run's start could not install say why, in the menu's
// language, and which file; one staged after the pass, or put in the place of
// a judged one, still installs on restart.
TEST_F(DlcPage, PackagesTheStartCouldNotInstallSayWhy) {
  const struct {
    const char16_t* name;
    dlc::NotInstalledReason reason;
    const char* value;
    const char* help;
  } cases[] = {
      {u"A", dlc::NotInstalledReason::kOtherTitle, "Made for another game",
       "This package could not be installed: it was made for another game."},
      {u"B", dlc::NotInstalledReason::kDamaged, "Damaged or incomplete",
       "This package could not be installed: it is damaged or incomplete."},
      {u"C", dlc::NotInstalledReason::kNotDlc, "Not a DLC package",
       "This package could not be installed: it holds no downloadable content"},
      {u"D", dlc::NotInstalledReason::kDevkitModule, "Development build",
       "This package is not installed: it contains a development build of a game module"},
  };
  std::vector<dlc::NotInstalled> judged;
  for (const auto& c : cases) {
    const fs::path file = staging / (std::string(1, static_cast<char>(c.name[0])) + ".con");
    WriteBytes(file, dlc::testing::Package(c.name));
    // The judgement is taken from the file as it is now and has to be made after the write, since
    // it holds only for that content.
    judged.push_back(dlc::JudgePackage(file, c.reason));
  }
  WriteBytes(staging / "E.con", dlc::testing::Package(u"E"));
  WriteBytes(staging / "F.con", dlc::testing::Package(u"F", "before"));
  judged.push_back(dlc::JudgePackage(staging / "F.con", dlc::NotInstalledReason::kDamaged));
  // Overwriting F after it was judged makes the record out of date. The name still matches but the
  // content does not, so its row goes back to "Installs on restart".
  WriteBytes(staging / "F.con", dlc::testing::Package(u"F", "replaced since the start"));
  page.SetNotInstalled(judged);
  Open();
  const std::vector<PanelRow> rows = page.Rows();
  // One row says nothing is installed, six are the packages A to F in name order, and two are the
  // actions at the end. E and F are therefore rows 5 and 6.
  ASSERT_EQ(rows.size(), 1u + 6u + 2u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PanelRow& row = rows[1 + i];
    EXPECT_EQ(row.value, cases[i].value) << row.label;
    // rfind with position 0 tests for a prefix; the help text goes on to name the file, which the
    // next check looks for.
    EXPECT_EQ(row.help.rfind(cases[i].help, 0), 0u) << row.help;
    EXPECT_NE(row.help.find(judged[i].package.string()), std::string::npos) << row.help;
    EXPECT_FALSE(row.changed) << row.label;
  }
  for (const PanelRow& row : {rows[5], rows[6]}) {
    EXPECT_EQ(row.value, "Installs on restart") << row.label;
    EXPECT_TRUE(row.changed) << row.label;
  }
  // Rows() makes its texts on each call, so the new language shows without reopening. The language
  // outlives this test, and the EXPECT between the two calls lets the reset run even if the check
  // fails.
  SetLanguageCode("de");
  EXPECT_EQ(page.Rows()[1].value, "F\u00fcr ein anderes Spiel");
  SetLanguageCode("en");
}

TEST(DlcPageFolders, TheDlcFolderAndItsAncestorsAreNotInstalledFrom) {
  const fs::path dlc = "/r/user/0000000000000000/4A3C91B2/00000002";
  // The folder itself and anything above it are refused, as is a relative path, while a folder
  // below it or beside it is allowed. The test creates none of these folders.
  const struct {
    fs::path chosen;
    bool allowed;
  } cases[] = {{dlc, false}, {"/r/user", false}, {"/", false}, {"/r/downloads", true},
               {dlc / "pack", true}, {"relative/folder", false}};
  for (const auto& c : cases) EXPECT_EQ(MayInstallFrom(c.chosen, dlc), c.allowed) << c.chosen;
}

TEST_F(DlcPage, InstallShowsItsResultOnlyWhileThePageIsOnScreen) {
  Open();
  // The DLC folder lies below user, so this is refused at once and the error dialog is already up
  // without any polling.
  page.InstallFolder(user);
  EXPECT_FALSE(page.install_pending()) << "an ancestor of the DLC folder starts no task";
  EXPECT_EQ(DialogMessage(), "Failed to install DLC:");

  WriteText(root.path / "Extracted" / "file.bin", "x");
  Open();
  page.InstallFolder(root.path / "Extracted");
  EXPECT_TRUE(page.install_pending());
  EXPECT_EQ(DialogMessage(), "Working. Please wait.");
  // The second call must leave the running task and its dialog alone; one Finish() then settles
  // everything.
  page.InstallFolder(root.path / "Extracted");  // refused while one runs
  Finish();
  EXPECT_EQ(DialogMessage(), "DLC installed successfully.");
  EXPECT_EQ(page.Rows().front().label, "Extracted");

  WriteBytes(root.path / "Packs" / "a.con", dlc::testing::Package(u"Alpha"));
  Open();
  page.InstallFolder(root.path / "Packs");
  Finish();
  // A folder holding a package is not installed directly: the package is staged and the message is
  // the restart text. Its row follows "Extracted" and is labelled with the name inside the
  // package, not a.con.
  EXPECT_EQ(DialogMessage(), TextFor(70));
  EXPECT_EQ(page.Rows()[1].label, "Alpha");

  // A failing install whose page was closed meanwhile reaches only the log.
  quenmark::testing::CoreLogCapture log;
  // The same folder name with different content now clashes with the copy installed earlier in
  // this test, which makes the install fail.
  WriteText(root.path / "Extracted" / "file.bin", "changed");
  Open();
  page.InstallFolder(root.path / "Extracted");
  // Page and dialog are closed before Finish() polls, so the result is taken while nothing is on
  // screen. It must not open a dialog, but it still has to be logged once.
  ui.ClosePanels();
  ui.CloseDialog();
  Finish();
  EXPECT_FALSE(ui.dialog_open);
  EXPECT_EQ(log.Matching("[quenmark] DLC installation: DLC conflict: ").size(), 1u);
}

TEST_F(DlcPage, AddRowOpensThePickerAfterTheMenuEvent) {
  Open();
  const std::vector<PanelRow> rows = page.Rows();
  ASSERT_EQ(rows[1].key, "dlc-install");
  // Activating the row only queues a step. Running it inside the row's own handler would open the
  // picker in the middle of the menu event.
  rows[1].on_activate();
  EXPECT_EQ(deferred.size(), 1u);
}

}  // namespace
}  // namespace quenmark::menu
