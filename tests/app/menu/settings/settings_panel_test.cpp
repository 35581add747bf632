// The settings panel on a real menu layer (no window): edits before and over
// the game, live changes answered by a fake renderer, the rows of every tab,
// the hand-over before the game and to the controls screen.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vantor/cvar.h>
#include <vantor/ui/raster_drawer.h>

#include "gpu/settings/graphics_settings.h"
#include "menu/settings/settings.h"
#include "outside_toml.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;
using vantor::ui::KeyEvent;
using vantor::ui::VirtualKey;


using testing::Tomllib;

// The result points into the caller's vector, so that vector has to outlive it; a pointer into a
// temporary result of Rows() would dangle. A missing key gives null.
const PanelRow* Find(const std::vector<PanelRow>& rows, const std::string& key) {
  for (const PanelRow& row : rows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// A missing document or element reads as empty text, so a failed lookup shows up as a failed
// comparison rather than a crash.
std::string Inner(Rml::ElementDocument* document, const char* id) {
  Rml::Element* element = document ? document->GetElementById(id) : nullptr;
  return element ? element->GetInnerRML() : std::string();
}

// A settings file, the tab and the row read, and the text the row shows.
struct RowCase {
  const char* file;
  int tab;
  const char* key;
  const char* value;
};

class SettingsPanel : public ::testing::Test {
 protected:
  // Each file in turn, read by a fresh panel: the row shows the value.
  void ExpectShown(std::span<const RowCase> cases) {
    for (const RowCase& c : cases) {
      // Opening the stream truncates the file, so each case is read with its own text alone. The
      // temporary stream closes at the end of the statement, before Initialize reads the file.
      std::ofstream(File(), std::ios::binary) << c.file;
      Settings settings;
      settings.Initialize(folder_, false, {});
      const std::vector<PanelRow> rows = settings.Rows(c.tab);
      const PanelRow* row = Find(rows, c.key);
      // A fatal failure returns from this helper and skips the remaining cases; the file text in
      // the message tells which case it was.
      ASSERT_NE(row, nullptr) << c.file;
      EXPECT_EQ(row->value, c.value) << c.file;
    }
  }

  void SetUp() override {
    gpu::RegisterPluginOptions();
    // Flags and the menu language live outside the fixture. They are reset before and after each
    // test, so neither an earlier test's values nor this one's reach another.
    vantor::cvar::ResetFlagsToDefaults();
    SetLanguageCode("en");
    folder_ = fs::temp_directory_path() / ("quenmark-panel-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    ASSERT_TRUE(ui_.Initialize(drawer_, nullptr));
  }
  void TearDown() override {
    // The Ui is shut down here, while the drawer it was initialized with still exists.
    ui_.Shutdown();
    vantor::cvar::ResetFlagsToDefaults();
    SetLanguageCode("en");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path File() const { return folder_ / "quenmark.toml"; }
  void Frame() {
    // The context describes a drawing area of 1280 by 720; no window is needed for it.
    vantor::ui::AppUIDrawContext context(1280, 720);
    ui_.Draw(context);
  }
  void Start(const std::string& file, bool native = true) {
    // An empty text writes no file, which makes this a first start. With native true, Initialize
    // then creates the file itself with the upgraded controls; with false there is still none
    // afterwards.
    if (!file.empty()) std::ofstream(File(), std::ios::binary) << file;
    settings_.Initialize(folder_, native, {});
  }
  void OpenOn(int tab, bool in_game = false) {
    // The callbacks only record: applied_ collects the keys of applied changes in order, and
    // closed_ counts how often the panel was left.
    settings_.Open(ui_, tab, in_game, {}, [this](const std::string& key) { applied_.push_back(key); },
                   [this] { ++closed_; });
  }
  // Chooses position i of a row of the current tab, as the panel would.
  void Choose(const std::string& key, int32_t i) {
    // The rows are built anew from the present state and held in a local, because the pointer
    // found below refers into it. The choice then runs directly, without a key press or a drawn
    // frame.
    const std::vector<PanelRow> rows = settings_.Rows(settings_.tab);
    const PanelRow* row = Find(rows, key);
    ASSERT_NE(row, nullptr) << key;
    ASSERT_TRUE(row->on_choice) << key;
    row->on_choice(i);
  }
  PanelRow Row(int tab, const std::string& key) {
    const std::vector<PanelRow> rows = settings_.Rows(tab);
    const PanelRow* row = Find(rows, key);
    // This returns a copy, so the row stays usable after the vector is gone. An unknown key gives
    // a default row, whose value is empty and whose callbacks are unset.
    return row ? *row : PanelRow{};
  }

  fs::path folder_;
  // Members are destroyed in reverse order, so the drawer has to be declared before the Ui that
  // draws with it.
  vantor::ui::RecordingImmediateDrawer drawer_;
  Ui ui_;
  Settings settings_;
  std::vector<std::string> applied_;
  int closed_ = 0;
};

TEST_F(SettingsPanel, EditsBeforeTheGameCommitAtOnceWithTheirCompanionKeys) {
  Start("keep_me = \"yes\"\n");
  // A tab number outside 0 to 4 is clamped to the nearer end: 7 opens tab 4 and -1 opens tab 0,
  // while 2 stays as it is.
  for (const auto& [tab, expected] : std::vector<std::pair<int, int>>{{7, 4}, {-1, 0}, {2, 2}}) {
    OpenOn(tab);
    EXPECT_EQ(settings_.tab, expected) << tab;
  }
  OpenOn(1);
  Choose("vsync", 0);
  EXPECT_FALSE(settings_.config.vsync);
  EXPECT_EQ(settings_.edited_keys, (std::set<std::string>{"vsync", "d3d12_host_vsync"}));
  // The number is a position in the row's list, not the value. Positions 0, 1 and 2 are 1x, 1.5x
  // and 2x, so here position and scale happen to agree.
  Choose("resolution_scale", 2);
  EXPECT_EQ(settings_.config.resolution_scale, 2);
  // The scale is stored under several keys, and one choice has to mark them all as edited, or they
  // could disagree about the scale.
  for (const char* key : {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y",
                          "internal_resolution_scale"}) {
    EXPECT_TRUE(settings_.edited_keys.count(key)) << key;
  }
  // The application hears the key of the row that was changed, once for each choice; the companion
  // keys are not reported.
  EXPECT_EQ(applied_, (std::vector<std::string>{"vsync", "resolution_scale"}));
  EXPECT_EQ(Tomllib(File(), "(d['vsync'], d['resolution_scale'], d['keep_me'])"), "(False, 2, 'yes')");
  EXPECT_EQ(ui_.panel().FocusedKey(), "resolution_scale");
  EXPECT_EQ(settings_.panel_view, ui_.generation);
}

TEST_F(SettingsPanel, ALiveChangeWaitsForTheRendererAndARefusalRestoresTheFile) {
  Start("");
  uint64_t revision = 0;
  Settings::LiveResult answer;
  // A revision above 0 means the renderer took the change. Other keys get 0 here, so the first
  // frame rate change is revision 1 and the second is revision 2. The answer is captured by
  // reference, so assigning to it later changes what PollLive sees.
  settings_.SetLiveCallbacks([&](const std::string& key, const GameConfig&) { return key == "frame_rate" ? ++revision : 0; },
                             [&] { return answer; });
  // The panel is opened over the game; opened before it, the same choice would be committed at
  // once and nothing would be pending.
  OpenOn(1, true);
  Choose("frame_rate", 2);
  ASSERT_TRUE(settings_.pending);
  // Position 2 is 120. While the change waits, config keeps the old 60, but the file already holds
  // 120, as the read below shows. A refusal therefore has to write the file back.
  EXPECT_EQ(settings_.config.frame_rate, 60);
  PanelRow row = Row(1, "frame_rate");
  EXPECT_EQ(row.value, "60 \u2026");
  EXPECT_EQ(row.help, "Applying settings\u2026");
  EXPECT_FALSE(row.restart);
  Choose("brightness", 10);  // ignored while the change is pending
  EXPECT_EQ(Tomllib(File(), "(d['frame_rate'], d['brightness'])"), "(120, 0.5)");
  settings_.PollLive();  // the renderer has not processed the revision yet
  EXPECT_TRUE(settings_.pending);

  // The answer names revision 1, the one being waited for, and reports success, so the candidate
  // becomes config.
  answer = {1, true};
  settings_.PollLive();
  EXPECT_FALSE(settings_.pending);
  EXPECT_EQ(settings_.config.frame_rate, 120);
  EXPECT_TRUE(settings_.edited_keys.count("frame_rate"));
  EXPECT_EQ(Row(1, "frame_rate").value, "120");

  // Position 0 is 30, sent as revision 2. After the refusal neither config nor the file may keep
  // 30: both have to read 120, the value accepted before.
  Choose("frame_rate", 0);
  answer = {2, false};
  settings_.PollLive();
  EXPECT_EQ(settings_.config.frame_rate, 120);
  EXPECT_EQ(Tomllib(File(), "d['frame_rate']"), "120");
  ASSERT_TRUE(ui_.dialog_open);
  EXPECT_EQ(Inner(ui_.dialog_document(), "dialog-message"), "Could not apply this setting. The previous setting was kept.");
}

TEST_F(SettingsPanel, AMenuLanguageChangeRedrawsThePanelInIt) {
  Start("");
  OpenOn(0);
  // The title is copied as text before the change, since the redraw replaces what the panel shows.
  const std::string title = Inner(ui_.panel().document(), "panel-title");
  Choose("launcher_language", 3);  // Deutsch
  EXPECT_EQ(settings_.config.launcher_language, "de");
  EXPECT_NE(Inner(ui_.panel().document(), "panel-title"), title);
  EXPECT_EQ(Inner(ui_.panel().document(), "panel-title"), TextForKey("settings"));
  // This guards the check after it: if text 124 were still the English "Game", finding it in the
  // tabs would not prove that they were redrawn in German.
  EXPECT_NE(std::string(TextFor(124)), "Game");
  EXPECT_NE(Inner(ui_.panel().document(), "tabs").find(TextFor(124)), std::string::npos);
}

TEST_F(SettingsPanel, DisplayAndQualityRowsShowTheSavedValues) {
  // A value between two levels shows the lower one: a frame rate of 119 shows 60, and an internal
  // scale of 1.25 shows 1x. Brightness is rounded to whole percent instead: 0.505 is 50.5 percent
  // and shows 51. A list's top also serves for larger values, so 16 samples show 8x. With the
  // vulkan backend a stored latency of 3 shows 1.
  const RowCase cases[] = {
      {"internal_resolution_scale = 1.5\n", 1, "resolution_scale", "1920\u00d71080 (1.5x)"},
      {"internal_resolution_scale = 1.25\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"internal_resolution_scale = 2.5\n", 1, "resolution_scale", "2560\u00d71440 (2x)"},
      {"resolution_scale = 2\n", 1, "resolution_scale", "2560\u00d71440 (2x)"},
      {"brightness = 0.505\n", 1, "brightness", "51"},
      {"frame_rate = 59\n", 1, "frame_rate", "30"},
      {"frame_rate = 60\n", 1, "frame_rate", "60"},
      {"frame_rate = 119\n", 1, "frame_rate", "60"},
      {"frame_rate = 144\n", 1, "frame_rate", "120"},
      {"graphics_device = \"Removed Card\"\n", 1, "graphics_device", "Removed Card"},
      {"msaa_samples = 4\n", 2, "msaa_samples", "4x (original)"},
      {"msaa_samples = 0\n", 2, "msaa_samples", "4x (original)"},
      {"msaa_samples = 16\n", 2, "msaa_samples", "8x"},
      {"swap_post_effect = \"FXAA\"\n", 2, "swap_post_effect", "Off"},
      {"present_effect = \"fsr_rcas\"\n", 2, "present_effect", "FSR EASU (upscale)"},
      {"present_effect = \"ca\"\n", 2, "present_effect", "Bilinear (default)"},
      {"anisotropic_override = 0\n", 2, "anisotropic_override", "Default"},
      {"anisotropic_override = 5\n", 2, "anisotropic_override", "16x"},
      {"anisotropic_override = 9\n", 2, "anisotropic_override", "16x"},
      {"native_backend = \"vulkan\"\nmax_frame_latency = 3\n", 4, "max_frame_latency", "1 (lowest)"},
      {"max_frame_latency = 7\n", 4, "max_frame_latency", "3"},
      {"game_menu_chord = \"L3+R3\"\n", 3, "game_menu_chord", "L3 + R3"},
      {"launcher_language = \"pt_BR\"\n", 0, "launcher_language", "Portugu\u00eas"},
  };
  ExpectShown(cases);
  SetLanguageCode("en");
}

// Hand-edited extremes of every numeric row: each shows the nearest listed
// level (a value that is no number shows the game's own brightness), and none
// overflows on the way to a position.
TEST_F(SettingsPanel, ExtremeNumbersShowTheNearestLevel) {
  // The integers are the two ends of the 32-bit range, where a negation or a multiplication could
  // overflow. A brightness of 3.0e7 is 3.0e9 as a percentage, above 2147483647, so it has to be
  // limited before it becomes an integer. Comparisons with nan are false, so limiting by
  // comparison alone may let it through; it needs an outcome of its own, 50 for brightness and 1x
  // for the scale.
  const RowCase cases[] = {
      {"anisotropic_override = -2147483648\n", 2, "anisotropic_override", "Default"},
      {"anisotropic_override = 2147483647\n", 2, "anisotropic_override", "16x"},
      {"anisotropic_override = -1\n", 2, "anisotropic_override", "Default"},
      {"max_frame_latency = -2147483648\n", 4, "max_frame_latency", "1 (lowest)"},
      {"max_frame_latency = 2147483647\n", 4, "max_frame_latency", "3"},
      {"max_frame_latency = -1\n", 4, "max_frame_latency", "1 (lowest)"},
      {"msaa_samples = -2147483648\n", 2, "msaa_samples", "4x (original)"},
      {"msaa_samples = 2147483647\n", 2, "msaa_samples", "8x"},
      {"msaa_samples = -1\n", 2, "msaa_samples", "4x (original)"},
      {"frame_rate = -2147483648\n", 1, "frame_rate", "30"},
      {"frame_rate = 2147483647\n", 1, "frame_rate", "120"},
      {"frame_rate = -1\n", 1, "frame_rate", "30"},
      {"resolution_scale = -2147483648\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"resolution_scale = 2147483647\n", 1, "resolution_scale", "5120\u00d72880 (4x)"},
      {"resolution_scale = -1\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"internal_resolution_scale = 1.0e300\n", 1, "resolution_scale", "5120\u00d72880 (4x)"},
      {"internal_resolution_scale = inf\n", 1, "resolution_scale", "5120\u00d72880 (4x)"},
      {"internal_resolution_scale = -inf\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"internal_resolution_scale = nan\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"internal_resolution_scale = -1.0\n", 1, "resolution_scale", "1280\u00d7720 (1x)"},
      {"brightness = 3.0e7\n", 1, "brightness", "100"},
      {"brightness = -3.0e7\n", 1, "brightness", "0"},
      {"brightness = 1.0e300\n", 1, "brightness", "100"},
      {"brightness = inf\n", 1, "brightness", "100"},
      {"brightness = -inf\n", 1, "brightness", "0"},
      {"brightness = nan\n", 1, "brightness", "50"},
      {"brightness = -1.0\n", 1, "brightness", "0"},
  };
  ExpectShown(cases);
}

TEST_F(SettingsPanel, ChoicesWriteTheirValues) {
  // Choosing Vulkan lists the Vulkan cards: the software driver keeps a few
  // allocations past its unloading; kept mapped, the leak checker names it.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  // Both values are set so that a change can be seen: the brightness gets a new number, and the
  // card name has to disappear along with the API it was chosen for.
  Start("brightness = 0.4\ngraphics_device = \"Card\"\n");
  OpenOn(1);
  Choose("brightness", 37);
  Choose("native_backend", 1);
  OpenOn(2);
  // Positions and stored values differ in these two rows: position 1 of msaa_samples writes 0, and
  // position 0 of anisotropic_override writes 1.
  Choose("msaa_samples", 1);
  Choose("anisotropic_override", 0);
  OpenOn(4);
  Choose("crash_reporting", 0);
  // The comparison is exact, so position 37 has to become the very double that 0.37 is written as;
  // a sum of small steps could miss it.
  EXPECT_EQ(settings_.config.brightness, 0.37);
  EXPECT_EQ(settings_.config.native_backend, "vulkan");
  // A card is listed for one graphics API, so switching to Vulkan empties the stored name rather
  // than carrying "Card" over.
  EXPECT_EQ(settings_.config.graphics_device, "");
  EXPECT_EQ(Tomllib(File(), "(d['brightness'], d['msaa_samples'], d['anisotropic_override'])"), "(0.37, 0, 1)");
  // Switching reports off is an answer too: crash_reporting_asked becomes true along with it.
  EXPECT_EQ(Tomllib(File(), "(d['crash_reporting'], d['crash_reporting_asked'])"), "(False, True)");
  EXPECT_TRUE(Row(1, "brightness").no_choice_list);
  EXPECT_FALSE(Row(1, "frame_rate").no_choice_list);
  EXPECT_EQ(Row(1, "native_backend").label, "Graphics API");
  EXPECT_EQ(Row(1, "native_backend").section, "Video");
}

// The Fullscreen row shows the window as it is (F11 and "--fullscreen" leave
// the file as it was): a windowed game with "fullscreen = true" saved reads
// Off, and the panel's one step chooses On, which the application applies.
// The mark still compares the file with the start; without a window the row
// shows the file.
TEST_F(SettingsPanel, TheFullscreenRowShowsTheWindowAsItIs) {
  Start("fullscreen = true\n");
  OpenOn(1);
  EXPECT_EQ(Row(1, "fullscreen").value, "On");
  // An empty optional stands for no window. The callback below captures this variable by
  // reference, so each later assignment shows in the next rows built.
  std::optional<bool> window = false;
  settings_.SetWindowMode([&] { return window; });
  const PanelRow shown = Row(1, "fullscreen");
  EXPECT_EQ(shown.value, "Off");
  EXPECT_FALSE(shown.changed);
  // The row has two positions, so adding 1 modulo 2 takes the other one: from Off at 0 to On at 1.
  Choose("fullscreen", (shown.index + 1) % 2);
  EXPECT_TRUE(settings_.config.fullscreen);
  // The file said true before this choice and says so after it, yet the application must still be
  // told, because the window is what has to change.
  EXPECT_EQ(applied_, std::vector<std::string>{"fullscreen"});
  window = true;
  Choose("fullscreen", (Row(1, "fullscreen").index + 1) % 2);
  EXPECT_EQ(Tomllib(File(), "d['fullscreen']"), "False");
  // The file now says false where the start read true, so the row is marked as changed.
  EXPECT_TRUE(Row(1, "fullscreen").changed);
  window.reset();
  EXPECT_EQ(Row(1, "fullscreen").value, "Off") << "no window: the file";
  EXPECT_EQ(Row(1, "vsync").value, "On") << "the other rows show the file";
}

// A refused key (one in use, or one the menus move with) leaves the dialog
// waiting with the value unchanged; Escape closes it; the next capture saves.
TEST_F(SettingsPanel, TheMenuKeyRefusesKeysInUseAndSavesAnother) {
  Start("");
  OpenOn(3);
  const auto press = [&](VirtualKey key) {
    KeyEvent down(nullptr, key, 1, false, false, false, false, false);
    ui_.OnKeyDown(down);
    // A frame is drawn after each key, so that work the key leaves for the next frame is done
    // before the checks.
    Frame();
  };
  Row(3, "bind_game_menu").on_activate();
  ASSERT_TRUE(ui_.dialog_open);
  for (const VirtualKey key : {VirtualKey::kF11, VirtualKey::kDown, VirtualKey::kTab, VirtualKey::kHome}) {
    press(key);
    EXPECT_TRUE(ui_.dialog_open) << static_cast<int>(key);
    // The capture has to stay armed after a refusal; an open dialog that no longer listens would
    // leave the player with nothing but Escape.
    EXPECT_TRUE(ui_.key_capture_armed()) << static_cast<int>(key);
    EXPECT_EQ(settings_.menu.bind_game_menu, "F1") << static_cast<int>(key);
  }
  // Escape ends the capture and is not itself taken as the new key. The capture is then disarmed,
  // so the row has to be activated again below.
  press(VirtualKey::kEscape);
  EXPECT_FALSE(ui_.dialog_open);
  EXPECT_FALSE(ui_.key_capture_armed());
  EXPECT_EQ(settings_.menu.bind_game_menu, "F1");
  Row(3, "bind_game_menu").on_activate();
  ASSERT_TRUE(ui_.key_capture_armed());
  press(VirtualKey::kF2);
  EXPECT_FALSE(ui_.dialog_open);
  EXPECT_EQ(settings_.menu.bind_game_menu, "F2");
  EXPECT_EQ(Tomllib(File(), "d['bind_game_menu']"), "'F2'");
  EXPECT_TRUE(Row(3, "bind_game_menu").changed);
  EXPECT_EQ(Row(3, "bind_game_menu").value, "F2");
  EXPECT_EQ(Row(3, "bind_game_menu").section, "Menu");
}

// The order of the rows is kept, so comparing these lists checks their sequence as well as their
// presence.
std::vector<std::string> Keys(const std::vector<PanelRow>& rows) {
  std::vector<std::string> keys;
  for (const PanelRow& row : rows) keys.push_back(row.key);
  return keys;
}

TEST_F(SettingsPanel, TheAdvancedTabsRowsFollowWhatTheApplicationHandedOver) {
  Start("");
  // Tab 7 does not exist and gives the rows of the last tab. Nothing has been handed over yet, so
  // the rows for actions and for the data folder are missing.
  EXPECT_EQ(Keys(settings_.Rows(7)), (std::vector<std::string>{"show_startup_menu", "show_fps_overlay",
                                                               "show_shader_indicator", "max_frame_latency",
                                                               "triple_buffering", "crash_reporting"}));
  // The section goes by the tab number as given: 7 finds the same row but no heading for it, and 4
  // finds "Diagnostics".
  EXPECT_TRUE(Row(7, "crash_reporting").section.empty());
  EXPECT_EQ(Row(4, "crash_reporting").section, "Diagnostics");

  int updates = 0;
  std::vector<data::Mode> modes;
  // The second action is the one the updates row has to run, so only that one counts its calls.
  settings_.SetActions([] {}, [&] { ++updates; }, [] {});
  data::Paths paths;
  paths.data_root = folder_ / "data";
  paths.user_data_root = folder_ / "user";
  paths.user_data_root_source = data::RootSource::ConfigurationKey;
  // The second argument is the folder chosen for the next start. It differs from the one in use,
  // and the data-pending row appears for it.
  settings_.SetStorage(paths, folder_ / "next", [&](data::Mode mode) { modes.push_back(mode); });
  settings_.SetLiveCallbacks([](const std::string&, const GameConfig&) { return uint64_t{0}; }, [] {
    return Settings::LiveResult{};
  });
  const std::vector<PanelRow> rows = settings_.Rows(4);
  EXPECT_EQ(Keys(rows), (std::vector<std::string>{"show_startup_menu", "updates", "shortcut", "game_files",
                                                  "show_fps_overlay", "show_shader_indicator", "max_frame_latency",
                                                  "triple_buffering", "crash_reporting", "data-active", "data-open",
                                                  "data-guest", "data-choose", "data-portable", "data-default",
                                                  "data-pending"}));
  // With live callbacks set, the frame latency needs no restart, while crash reporting still does.
  EXPECT_FALSE(Find(rows, "max_frame_latency")->restart);
  EXPECT_TRUE(Find(rows, "crash_reporting")->restart);
  EXPECT_EQ(Find(rows, "data-active")->section, "Data folder");
  EXPECT_TRUE(Find(rows, "data-pending")->changed && Find(rows, "data-pending")->restart);
  Find(rows, "updates")->on_activate();
  Find(rows, "data-portable")->on_activate();
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(modes, std::vector<data::Mode>{data::Mode::Portable});

  // A folder set for this session overrides the stored choice. The data-choose row stays visible
  // but loses its action, and its help gives the reason.
  paths.session_override = true;
  paths.user_data_root_source = data::RootSource::Default;
  // Calling SetStorage again replaces what was handed over before; without a next folder the
  // data-pending row goes away.
  settings_.SetStorage(paths, std::nullopt, [&](data::Mode mode) { modes.push_back(mode); });
  const std::vector<PanelRow> overridden = settings_.Rows(4);
  EXPECT_EQ(Find(overridden, "data-guest"), nullptr);
  EXPECT_EQ(Find(overridden, "data-pending"), nullptr);
  EXPECT_FALSE(Find(overridden, "data-choose")->on_activate);
  EXPECT_EQ(Find(overridden, "data-choose")->help, TextForKey("storage-override"));
}

TEST_F(SettingsPanel, TheRegistryHoldsNoneOfTheMenuOptions) {
  for (const char* name : {"bind_game_menu", "game_menu_chord", "show_shader_indicator"}) {
    // Null means that no flag has this name: these options live in the settings' menu member and
    // in the file.
    EXPECT_EQ(vantor::cvar::GetFlagInfo(name), nullptr) << name;
  }
}

// After the start filled in keys the file lacked, the saved file's values reach the
// flags as from the file: behind the command line, and a refused value stays refused.
TEST_F(SettingsPanel, ReapplyingTheSavedFileKeepsTheCommandLinesPlace) {
  // Each key tests one path: two plain values, one that the command line also sets, and one whose
  // text is not a number.
  Start("frame_rate = 120\nbrightness = 0.73\nvsync = false\nvantorcrt_heap_size_mb = \"lots\"\n");
  ASSERT_TRUE(vantor::cvar::SetFlagByName("vsync", "true", vantor::cvar::Source::kCommandLine));
  // The value is remembered before the file is applied again, so the check holds whatever the
  // heap's default is.
  const std::string heap = vantor::cvar::GetFlagByName("vantorcrt_heap_size_mb");
  ASSERT_TRUE(settings_.ReapplySavedFile());
  EXPECT_EQ(vantor::cvar::GetFlagByName("frame_rate"), "120");
  EXPECT_EQ(vantor::cvar::GetFlagSource("frame_rate"), vantor::cvar::Source::kConfig);
  // A flag's value is read as text, and a fraction comes with six decimals, so 0.73 reads
  // "0.730000".
  EXPECT_EQ(vantor::cvar::GetFlagByName("brightness"), "0.730000");
  EXPECT_EQ(vantor::cvar::GetFlagByName("vsync"), "true") << "the command line keeps its place";
  EXPECT_EQ(vantor::cvar::GetFlagByName("vantorcrt_heap_size_mb"), heap);

  std::ofstream(File(), std::ios::binary | std::ios::trunc) << "frame_rate = = 1\n";
  // The file no longer parses, and the failure is reported to the caller through the result.
  EXPECT_FALSE(settings_.ReapplySavedFile());
}

TEST_F(SettingsPanel, ApplyBeforeGamePushesTheFilesValues) {
  Start("");
  OpenOn(1);
  // Each value differs from the setting's default (0.5, 30, true), so only
  // the file's value can put it there.
  Choose("brightness", 73);
  // Position 2 is 120, which differs both from the flag's default of 30 and from the 60 that
  // config starts with.
  Choose("frame_rate", 2);
  Choose("vsync", 0);
  // The choices so far have reached config and the file alone. The flags still hold their
  // defaults, so the values checked after ApplyBeforeGame can only come from that call.
  ASSERT_EQ(vantor::cvar::GetFlagByName("brightness"), "0.500000");
  ASSERT_EQ(vantor::cvar::GetFlagByName("frame_rate"), "30");
  ASSERT_EQ(vantor::cvar::GetFlagByName("vsync"), "true");
  ASSERT_TRUE(settings_.ApplyBeforeGame());
  EXPECT_EQ(vantor::cvar::GetFlagByName("brightness"), "0.730000");
  EXPECT_EQ(vantor::cvar::GetFlagByName("frame_rate"), "120");
  EXPECT_EQ(vantor::cvar::GetFlagByName("vsync"), "false");

  // Appending leaves the good values in place and adds one line that is not TOML; that line alone
  // makes the whole hand-over fail.
  std::ofstream(File(), std::ios::binary | std::ios::app) << "frame_rate = = 1\n";
  EXPECT_FALSE(settings_.ApplyBeforeGame());
  // This text does parse, so here the value itself is the reason: a frame rate of 1000 is refused,
  // and that too makes the result false.
  std::ofstream(File(), std::ios::binary | std::ios::trunc) << "frame_rate = 1000\n";
  EXPECT_FALSE(settings_.ApplyBeforeGame());
}

TEST_F(SettingsPanel, TheControlsScreenSavesThroughTheSettings) {
  Start("", false);  // no upgrade without the native renderer: version 0
  OpenOn(3);
  // Controls at version 0 do not open the screen; a message appears in its place.
  settings_.Controls();
  EXPECT_FALSE(ui_.controls_open);
  EXPECT_EQ(Inner(ui_.dialog_document(), "dialog-message"), "Could not save settings");
  ui_.CloseDialog();

  // This upgrade happens in memory only. The file is not written until SaveControls below, which
  // is where version 1 in it comes from.
  settings_.config.controls = controls::Upgrade(settings_.config.controls);
  settings_.Controls();
  ASSERT_TRUE(ui_.controls_open);
  // The edit is made on a copy, as the controls screen would hand it over, so config can get 2.5
  // only through SaveControls.
  controls::Config edited = settings_.config.controls;
  edited.players[0].sensitivity = 2.5;
  ASSERT_TRUE(settings_.SaveControls(edited));
  // Players are counted from 0 in the code and from 1 in the file: players[0] is the table
  // player1.
  EXPECT_EQ(Tomllib(File(), "(d['controls']['version'], d['controls']['player1']['sensitivity'])"), "(1, 2.5)");
  EXPECT_EQ(settings_.config.controls.players[0].sensitivity, 2.5);
  EXPECT_EQ(applied_.back(), "controls");
  // The application is told of "controls", but no key is recorded as edited: that set is for the
  // panel's own rows.
  EXPECT_TRUE(settings_.edited_keys.empty());
}

TEST_F(SettingsPanel, TheConfigureControlsRowOpensTheControlsScreenAndItsCloseComesBackToTheRow) {
  Start("");
  settings_.config.controls = controls::Upgrade(settings_.config.controls);
  OpenOn(3);
  const PanelRow row = Row(3, "configure-controls");
  ASSERT_TRUE(row.on_activate);
  // The row is a copy, so its callback stays valid while the controls screen takes the panel's
  // place.
  row.on_activate();
  ASSERT_TRUE(ui_.controls_open);
  EXPECT_FALSE(ui_.panel_open);
  KeyEvent escape(nullptr, VirtualKey::kEscape, 1, false, false, false, false, false);
  ui_.OnKeyDown(escape);
  // The checks wait for two frames, so that the closing of the controls screen and the panel's
  // return have both taken effect.
  Frame();
  Frame();
  EXPECT_FALSE(ui_.controls_open);
  ASSERT_TRUE(ui_.panel_open);
  // The panel comes back with the focus on the row it was left from, so the player goes on from
  // the same place.
  EXPECT_EQ(ui_.panel().FocusedKey(), "configure-controls");
  EXPECT_EQ(closed_, 0) << "the panel itself stays open";
}

}  // namespace
}  // namespace quenmark::menu
