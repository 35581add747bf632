// A whole session on Direct3D 12, through the real program on a system whose
// Direct3D 12 library is the software device (put in the place of the absent
// one the program ships with): the device takes the program's own window and
// writes every presented back buffer into it. The device rasterises nothing,
// so the window shows what the output passes' clears and copies leave; what
// happened inside the device is in the report its profile names, written as
// swap chains and devices are released.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "journal_lines.h"
#include "screen_program_fixture.h"
#include "x_paint.h"
#include "x_window_manager.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;
using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

constexpr const char* kOverlayDraws = "stage=vertex ui_vs + stage=pixel ui_ps";
// The colour the test paints the window before the program's presents: magenta.
constexpr unsigned long kStartColour = 0xFF00FF;

// The window centre on the 1280 x 720 screen the game window fills.
constexpr int kCentreX = 640, kCentreY = 360;

bool StartColour(const XwdPixel& pixel) { return pixel.r == 255 && pixel.g == 0 && pixel.b == 255; }

// A member of a record's engine report; null when the record has none.
nlohmann::json Engine(const nlohmann::json& record, const char* member) {
  const auto engine = record.find("engine");
  if (engine == record.end() || !engine->is_object() || !engine->contains(member)) return nullptr;
  return (*engine)[member];
}

// The X window of the game, found by its title; 0 when none appears within a minute.
unsigned long GameWindow() {
  std::FILE* found = ::popen("timeout 60 xdotool search --sync --onlyvisible --name Corvanth 2>/dev/null", "r");
  if (found == nullptr) return 0;
  unsigned long window = 0;
  if (std::fscanf(found, "%lu", &window) != 1) window = 0;
  ::pclose(found);
  return window;
}

class SoftwareDirect3D12Session : public quenmark::testing::ScreenProgramTest {
 protected:
  void SetUp() override {
    ScreenProgramTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(profile_) << R"({"adapters": [{"description": "Quenmark Software Adapter", "flags": 0}], "report": ")"
                            << report_.string() << "\"}";
    environment_.emplace_back("LD_LIBRARY_PATH", SOFTWARE_D3D12_FOLDER);
    environment_.emplace_back("QUENMARK_D3D12_SOFTWARE_PROFILE", profile_.string());
    environment_.emplace_back("VANTOR_NATIVE_DIAGNOSTICS", "1");
  }

  // Starts the program on the native renderer's Direct3D 12 backend; the
  // stand-in title runs `frames` frames (0: until its window closes).
  void Start(int frames, std::vector<std::string> extra) {
    environment_.emplace_back("QUENMARK_STANDIN_FRAMES", std::to_string(frames));
    quenmark::testing::ProgramOptions options;
    options.environment = environment_;
    std::vector<std::string> arguments = {QUENMARK_PROGRAM,
                                          "--log_file=" + log_.string(),
                                          "--data_root=" + data_.string(),
                                          "--game_data_root=" GAME_FOLDER,
                                          "--native_renderer_bootstrap_path=" + journal_.string(),
                                          "--renderer=native",
                                          "--native_backend=d3d12",
                                          "--fullscreen=false"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    pid_ = quenmark::testing::StartProgram(arguments, output_, options);
  }
  quenmark::testing::Outcome WaitForEnd() {
    const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(pid_, std::chrono::minutes(3));
    pid_ = 0;
    return ended;
  }

  bool WaitFor(const std::function<bool()>& condition, int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A line the program (or its game process) wrote to its output or log.
  bool WaitForLine(const std::string& line) {
    return WaitFor([&] { return Everything().find(line) != std::string::npos; });
  }
  // The journal's last record of the kind for which `wanted` holds; null when none came.
  nlohmann::json WaitForRecord(const std::string& kind, const std::function<bool(const nlohmann::json&)>& wanted) {
    nlohmann::json found;
    WaitFor([&] {
      for (const nlohmann::json& record : gpu::testing::JournalRecords(journal_, kind)) {
        if (wanted(record)) found = record;
      }
      return !found.is_null();
    });
    return found;
  }
  nlohmann::json Record(const std::string& kind) {
    const std::vector<nlohmann::json> records = gpu::testing::JournalRecords(journal_, kind);
    return records.empty() ? nlohmann::json() : records.back();
  }
  // The device's report as it was last written; null before the first.
  nlohmann::json Report() const {
    const nlohmann::json report = nlohmann::json::parse(ReadText(report_), nullptr, false);
    return report.is_discarded() ? nlohmann::json() : report;
  }
  nlohmann::json Manifest() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_ / "incidents", error)) {
      if (fs::exists(entry.path() / "manifest.json")) {
        return nlohmann::json::parse(ReadText(entry.path() / "manifest.json"), nullptr, false);
      }
    }
    return {};
  }

  // Keys that move through the menus. They change nothing the program
  // records, so only the pause paces them; the step they lead to waits for
  // what it changes.
  void Press(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key << Everything();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }
  // How often `line` stands in `text`.
  static std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
  }
  // Next until the settings panel shows the tab: a key sent before the tab is
  // drawn would move in the one before.
  void ShowTab(int tab) {
    Press({"Next"});
    ASSERT_TRUE(WaitForLine("[quenmark] Settings shown on tab " + std::to_string(tab))) << tab << Everything();
  }
  // A live setting changed from the panel: the renderer's record of it, once
  // the panel has taken the answer (a change sent before then is dropped).
  nlohmann::json ChangeLive(const char* key, const std::string& setting,
                            const std::function<bool(const nlohmann::json&)>& wanted) {
    Press({key});
    const nlohmann::json record = WaitForRecord("native-live-settings", wanted);
    EXPECT_TRUE(WaitForLine("[quenmark] Live setting confirmed: " + setting)) << setting << Everything();
    return record;
  }
  // The swap chain's buffers made again at the window's new size, by the
  // `count`th resize of the session.
  bool WaitForResize(int count, int width, int height) {
    return WaitFor([&] {
      const nlohmann::json report = Report();
      return report.is_object() && report.value("resizes", 0) >= count &&
             report["last_resize"] == nlohmann::json::array({width, height});
    });
  }

  // What every session on the device ends with: a normal exit, no
  // validation error, nothing left alive, every present the backend counted
  // run on the device and written into the window.
  void ExpectCleanDeviceReport(const nlohmann::json& report) {
    ASSERT_TRUE(report.is_object()) << "no device report\n" << Everything();
    EXPECT_EQ(report["errors"], nlohmann::json::array()) << report.dump(1);
    EXPECT_EQ(report["live_objects"], 0) << report.dump(1);
    EXPECT_EQ(report["presents_shown"], report["presents"]) << report.dump(1);
    EXPECT_EQ(report["occluded"], 0) << report.dump(1);
    EXPECT_EQ(Manifest().value("classification", ""), "normal-exit") << Manifest().dump(1);
  }

  const fs::path profile_ = folder_.path / "profile.json", report_ = folder_.path / "device-report.json",
                 journal_ = folder_.path / "journal.jsonl";
};

// The stand-in title until its window closes, with a new player's first
// steps under a window manager: the crash-reporting question answered, the
// window made smaller, F11 into full screen and out of it, the game menu's
// display tab (a resolution and a vsync change, the full-screen row on), the
// advanced tab's triple buffering, then Alt+F4. The window, painted magenta by
// the test, holds the presented bytes; every swap is presented on the device;
// the menus are drawn by the backend's UI overlay; each window size resizes the
// swap chain in the next present; the changes run Reconfigure, the buffer
// count by a new swap chain.
TEST_F(SoftwareDirect3D12Session, ASessionPresentsEverySwapIntoItsWindowAndEndsNormally) {
  const quenmark::testing::WindowManager manager;
  ASSERT_TRUE(manager.ok()) << "the window manager did not start";
  // A new player is asked about crash reports (the fixture's answer removed).
  std::erase_if(environment_, [](const auto& change) { return change.first == "VANTOR_CRASH_REPORTING"; });
  Start(0, {});
  const unsigned long window = GameWindow();
  ASSERT_NE(window, 0u) << Everything();
  ASSERT_TRUE(quenmark::testing::PaintWindow(window, kStartColour));
  XwdPixel shown;
  EXPECT_TRUE(WaitForScreen([&](const XwdScreen& screen) {
    shown = screen.At(kCentreX, kCentreY);
    return shown.r >= 0 && !StartColour(shown);
  })) << "the window keeps the colour painted before the presents";

  ASSERT_TRUE(WaitForLine("[quenmark] Crash reporting question shown")) << Everything();
  Press({"Return"});
  ASSERT_TRUE(WaitForLine("[quenmark] Crash reporting answered")) << Everything();

  // A smaller window: the next present resizes the swap chain.
  const std::string resize = "xdotool windowsize " + std::to_string(window) + " 960 540";
  ASSERT_EQ(std::system(resize.c_str()), 0) << resize;
  ASSERT_TRUE(WaitForResize(1, 960, 540)) << Report().dump(1);
  // F11: the window manager gives the window the screen, and back.
  Press({"F11"});
  ASSERT_TRUE(WaitForResize(2, 1280, 720)) << "F11 did not reach full screen\n" << Report().dump(1);
  Press({"F11"});
  ASSERT_TRUE(WaitForResize(3, 960, 540)) << "F11 did not leave full screen\n" << Report().dump(1);
  // Vsync is on so far: every present ran with sync interval 1.
  const nlohmann::json synced = Report();
  EXPECT_GT(synced["presents_by_sync_interval"].value("1", 0), 0) << synced.dump(1);
  EXPECT_EQ(synced["presents_by_sync_interval"].value("0", 0), 0) << synced.dump(1);

  Press({"F1"});
  ASSERT_TRUE(WaitForLine("[quenmark] Game menu opened")) << Everything();
  // SETTINGS, the display tab, its resolution row one step on (1x to 1.5x).
  Press({"Return"});
  ASSERT_TRUE(WaitForLine("[quenmark] Settings shown on tab 0")) << Everything();
  ShowTab(1);
  Press({"Down", "Down"});
  const nlohmann::json scaled = ChangeLive("Right", "resolution_scale", [](const nlohmann::json& record) {
    return Engine(record, "scale") == nlohmann::json::parse("[1.5,1.5]");
  });
  ASSERT_TRUE(scaled.is_object()) << Everything();
  EXPECT_EQ(scaled["applied"], true) << scaled.dump();
  EXPECT_EQ(scaled["engine"]["targets_rebuilt"], true) << scaled.dump();
  // Three rows down, VSync: off.
  Press({"Down", "Down", "Down"});
  const nlohmann::json unsynced =
      ChangeLive("Left", "vsync", [](const nlohmann::json& record) { return Engine(record, "vsync") == false; });
  ASSERT_TRUE(unsynced.is_object()) << Everything();
  EXPECT_EQ(unsynced["applied"], true) << unsynced.dump();
  EXPECT_EQ(unsynced["engine"]["targets_rebuilt"], false) << unsynced.dump();
  // The next row, Fullscreen, reads the window, which F11 left: one step on
  // takes it to full screen, and the file keeps its "on".
  Press({"Down", "Right"});
  ASSERT_TRUE(WaitForResize(4, 1280, 720)) << "the Fullscreen row did not reach full screen\n"
                                           << Report().dump(1) << Everything();
  // The report written at that resize holds the presents since the VSync
  // change, before triple buffering makes the swap chain again: they ran
  // with sync interval 0.
  const nlohmann::json unsynced_presents = Report();
  EXPECT_GT(unsynced_presents["presents_by_sync_interval"].value("0", 0), 0) << unsynced_presents.dump(1);
  EXPECT_NE(ReadText(data_ / "quenmark.toml").find("fullscreen = true"), std::string::npos)
      << ReadText(data_ / "quenmark.toml");
  // The advanced tab, its eighth row: triple buffering on, three buffers.
  for (int tab = 2; tab <= 4; ++tab) ShowTab(tab);
  Press({"Down", "Down", "Down", "Down", "Down", "Down", "Down"});
  const nlohmann::json tripled = ChangeLive(
      "Right", "triple_buffering", [](const nlohmann::json& record) { return Engine(record, "buffers") == 3; });
  ASSERT_TRUE(tripled.is_object()) << Everything();
  EXPECT_EQ(tripled["applied"], true) << tripled.dump();
  EXPECT_EQ(tripled["engine"]["targets_rebuilt"], false) << tripled.dump();
  EXPECT_EQ(tripled["engine"]["latency"], 1) << tripled.dump();
  EXPECT_NE(ReadText(data_ / "quenmark.toml").find("triple_buffering = true"), std::string::npos)
      << ReadText(data_ / "quenmark.toml");
  // Escape closes the panel, which brings the game menu back; the next
  // Escape closes that.
  Press({"Escape"});
  ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log_), "[quenmark] Game menu opened") >= 2; })) << Everything();
  Press({"Escape"});
  ASSERT_TRUE(WaitForLine("[quenmark] Game menu closed")) << Everything();

  ASSERT_EQ(std::system("xdotool key alt+F4"), 0);
  const quenmark::testing::Outcome ended = WaitForEnd();
  EXPECT_EQ(ended.code, 0) << Everything();

  const nlohmann::json report = Report();
  ExpectCleanDeviceReport(report);
  if (HasFatalFailure()) return;
  // Every swap posted a present; each ran on the device.
  const nlohmann::json request = Record("native-close-request");
  const nlohmann::json complete = Record("native-close-complete");
  ASSERT_TRUE(request.is_object() && complete.is_object()) << Everything();
  EXPECT_EQ(report["presents"], request["present"]["presents_posted"]) << report.dump(1) << request.dump();
  EXPECT_EQ(report["presents"], complete["detach"]["presents"]) << report.dump(1) << complete.dump();
  // The four window sizes, each a resize in Present, as the device made them.
  EXPECT_GE(complete["detach"].value("resizes", 0), 4) << complete.dump();
  EXPECT_EQ(report["resizes"], complete["detach"]["resizes"]) << report.dump(1);
  // Triple buffering made the swap chain again, with three buffers.
  EXPECT_EQ(report["swap_chains"], 2) << report.dump(1);
  EXPECT_EQ(report["swap_chains_by_buffers"], nlohmann::json::parse(R"({"2":1,"3":1})")) << report.dump(1);
  // The session ended in full screen: the last frame shown had the screen's size.
  EXPECT_EQ(report["last_shown"]["size"], nlohmann::json::parse("[1280,720]")) << report.dump(1);
  // The window showed what the device presented (B G R A).
  const nlohmann::json centre = report["last_shown"]["centre"];
  EXPECT_EQ(centre, nlohmann::json::array({shown.b, shown.g, shown.r, 255})) << report.dump(1);
  // The question and the menu were drawn by the overlay, over many presents.
  EXPECT_GT(report["draws_by_shaders"].value(kOverlayDraws, 0), 100) << report.dump(1);
  // Vsync on, then off: the device's presents ran with sync interval 1, then 0.
  const nlohmann::json intervals = report["presents_by_sync_interval"];
  EXPECT_GT(intervals.value("1", 0), 0) << report.dump(1);
  EXPECT_GT(intervals.value("0", 0), unsynced_presents["presents_by_sync_interval"].value("0", 0)) << report.dump(1);
  // The title's gamma ramp reached SetGamma.
  const nlohmann::json gamma = Record("native-present-gamma");
  ASSERT_TRUE(gamma.is_object()) << Everything();
  EXPECT_EQ(gamma["engine"]["gamma"], true) << gamma.dump();
}

// The stand-in title until its window closes, closed from outside:
// xdotool windowclose destroys the X window, as a window manager's kill
// would, while the title keeps presenting. A present that finds the window
// gone shows nothing, as into an empty window; the close ends the session
// normally, as it does on Vulkan.
TEST_F(SoftwareDirect3D12Session, AWindowClosedFromOutsideEndsTheSessionNormally) {
  Start(0, {});
  const unsigned long window = GameWindow();
  ASSERT_NE(window, 0u) << Everything();
  // Closed once the title presents steadily, so that the close falls while
  // a present is on its way to the device. The journal records the first
  // eight presents and then only every 300th, so the eighth is the one to
  // wait for: a slow machine may take minutes to reach the 300th.
  ASSERT_TRUE(WaitForRecord("native-present-frame", [](const nlohmann::json& record) {
                return record.value("present", 0) >= 8;
              }).is_object())
      << Everything();
  const std::string close = "xdotool windowclose " + std::to_string(window);
  ASSERT_EQ(std::system(close.c_str()), 0) << close;
  const quenmark::testing::Outcome ended = WaitForEnd();
  EXPECT_EQ(ended.code, 0) << Everything();
  EXPECT_EQ(Manifest().value("classification", ""), "normal-exit") << Manifest().dump(1);
  const nlohmann::json complete = Record("native-close-complete");
  ASSERT_TRUE(Record("native-close-request").is_object() && complete.is_object()) << Everything();
  const nlohmann::json report = Report();
  ASSERT_TRUE(report.is_object()) << "no device report\n" << Everything();
  EXPECT_EQ(report["errors"], nlohmann::json::array()) << report.dump(1);
  EXPECT_EQ(report["live_objects"], 0) << report.dump(1);
  // Every present the backend made either ran on the device or found the
  // window gone.
  EXPECT_EQ(report.value("presents", 0) + report.value("occluded", 0), complete["detach"].value("presents", 0))
      << report.dump(1) << complete.dump();
}

// The setup screen on the Direct3D 12 engine, PLAY by Enter, the title's 60
// frames: the session ends normally, both engines present on the device and
// leave nothing alive.
TEST_F(SoftwareDirect3D12Session, TheSetupScreensPlayStartsTheTitleOnDirect3D12) {
  Start(60, {"--setup=true"});
  ASSERT_TRUE(WaitForLine("[quenmark] Setup presentation ready")) << Everything();
  EXPECT_NE(Everything().find("[quenmark] Renderer: native; backend: d3d12"), std::string::npos) << Everything();
  Press({"Return"});
  const quenmark::testing::Outcome ended = WaitForEnd();
  EXPECT_EQ(ended.code, 0) << Everything();
  const nlohmann::json report = Report();
  ExpectCleanDeviceReport(report);
  if (HasFatalFailure()) return;
  EXPECT_EQ(report["devices"], 2) << report.dump(1);
  const nlohmann::json complete = Record("native-close-complete");
  ASSERT_TRUE(complete.is_object()) << Everything();
  EXPECT_EQ(complete["detach"]["presents"], 60) << complete.dump();
  // The setup screen's presents come before the title's 60.
  EXPECT_GT(report.value("presents", 0), 60) << report.dump(1);
  EXPECT_GT(report["draws_by_shaders"].value(kOverlayDraws, 0), 0) << report.dump(1);
}

}  // namespace
