// The game window through the real program, on a 1920 x 1080 X server without
// a window manager and with the validation layer watching.
// - The written defaults (a full-screen window): there SDL reports the window
//   at the monitor's size while the X window, and so the Vulkan surface, keeps
//   its first 1280 x 720; the swapchain is made once for that and is not
//   rebuilt on every present, and the session ends as a normal one.
// - The menus draw at the presented size, so the mouse lands on what they
//   show there (the setup screen's QUIT is clicked where it is drawn).
// - A saved post-processing choice is in force from the first present.
// - A window destroyed by another client is a close request: the program ends
//   in order, as a normal session.
// - Under the diagnostic close test, the close request waits untaken while the
//   close's fallback runs; the swaps go on meanwhile, and the render thread
//   parks behind the close, which completes with exit 0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;

using incident_tests::ProgramRun;

// A shell command that waits for `text` in `file` (up to a minute), then runs `command`.
std::string Once(const std::string& text, const fs::path& file, const std::string& command) {
  return "for i in $(seq 600); do grep -q " + ShellQuote(text) + " " + ShellQuote(file.string()) +
         " 2>/dev/null && break; sleep 0.1; done; " + command;
}

// `command` once the first present of a run in `folder` is in its journal.
std::string AfterFirstPresent(const fs::path& folder, const std::string& command) {
  return Once("native-present-frame", folder / "journal.jsonl", command);
}

// Runs the stand-in title for `frames` frames; a non-empty `settings` is the
// settings file it starts with (none: the program writes its defaults), and a
// non-empty `meanwhile` a shell command run beside the program;
// `environment` holds more NAME=value words for the program and `arguments`
// more arguments after the others (the last given wins).
ProgramRun RunWithSettings(const fs::path& folder, int frames, const std::string& settings = "",
                           const std::string& meanwhile = "", const std::string& environment = "",
                           const std::vector<std::string>& arguments = {}) {
  const fs::path journal = folder / "journal.jsonl", data = folder / "data";
  fs::create_directories(folder / "home");
  if (!settings.empty()) {
    fs::create_directories(data);
    incident_tests::WriteFile(data / "quenmark.toml", settings);
  }
  std::string command = "env HOME=" + ShellQuote((folder / "home").string()) + " " + environment +
                        " ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16 VANTOR_NATIVE_DIAGNOSTICS=1"
                        " QUENMARK_STANDIN_FRAMES=" +
                        std::to_string(frames) +
                        " VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LOADER_DEBUG=layer timeout 240";
  for (const std::string& word :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), "--data_root=" + data.string(),
        "--log_file=" + (folder / "quenmark.log").string(), "--native_renderer_bootstrap_path=" + journal.string(),
        std::string("--show_startup_menu=false"), std::string("--check_for_updates=false"),
        std::string("--crash_reporting=false")}) {
    command += " " + ShellQuote(word);
  }
  for (const std::string& word : arguments) command += " " + ShellQuote(word);
  command += " > " + ShellQuote((folder / "output.txt").string()) + " 2>&1";
  if (!meanwhile.empty()) command += " & pid=$!; " + meanwhile + "; wait $pid";
  ProgramRun run;
  std::string ignored;
  run.code = RunCommand(command, ignored);
  run.output = ReadFile(folder / "output.txt") + ReadFile(folder / "quenmark.log");
  run.records = incident_tests::ReadJsonLines(journal);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data / "incidents", error)) {
    if (fs::exists(entry.path() / "manifest.json")) run.manifest = incident_tests::ReadJson(entry.path() / "manifest.json");
  }
  return run;
}

TEST(FullScreenDefaults, TheSwapchainIsMadeOnceAndTheSessionEndsNormally) {
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const ProgramRun run = RunWithSettings(folder.Path(), 300);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  EXPECT_NE(ReadFile(folder.Path() / "data" / "quenmark.toml").find("fullscreen = true"), std::string::npos);

  std::size_t presents = 0;
  for (const auto& record : run.All("native-present-frame")) {
    ++presents;
    const auto& engine = record["engine"];
    ASSERT_TRUE(engine.is_object()) << record.dump();
    EXPECT_EQ(engine.value("presented", false), true) << record.dump();
    EXPECT_LE(engine.value("generation", 0), 2) << record.dump();
  }
  // Presents 1 to 8 and the 300th are written.
  EXPECT_GE(presents, 9u);
  EXPECT_EQ(run.manifest.value("classification", ""), "normal-exit") << run.manifest.dump(2);
}

// The written defaults' full-screen window keeps its 1280 x 720 in the middle of
// the screen; the setup screen's QUIT is drawn at (640, 498) in it.
TEST(FullScreenDefaults, TheSetupScreensButtonsAreWhereTheyAreDrawn) {
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const ProgramRun run = RunWithSettings(
      folder.Path(), 30, "",
      Once("Setup presentation ready", folder.Path() / "quenmark.log", "sleep 2; xdotool mousemove 960 678 click 1"), "",
      {"--setup=true"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("Setup presentation ready"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Execution complete"), std::string::npos) << "the click did not quit: " << run.output;
}


TEST(SavedPresentEffect, TheFsrChainPresentsFromTheStart) {
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  // The window starts at the title's 1280 x 720, where the FSR setting only
  // sharpens; once it is made larger FSR scales the image up to it.
  const ProgramRun run = RunWithSettings(
      folder.Path(), 400, "present_effect = 'fsr'\nswap_post_effect = 'none'\nfullscreen = false\n",
      AfterFirstPresent(folder.Path(), "for w in $(xdotool search --onlyvisible --name 'Corvanth'); do "
                                       "xdotool windowsize $w 1920 1080; done"));
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  const nlohmann::json settings = run.First("native-d3d-settings");
  ASSERT_TRUE(settings.is_object()) << run.output;
  EXPECT_EQ(settings["present_effect"], "fsr") << settings.dump();
  EXPECT_EQ(settings["sources"]["present_effect"], "config") << settings.dump();
  const std::vector<nlohmann::json> presents = run.All("native-present-frame");
  ASSERT_GE(presents.size(), 9u) << run.output;
  const nlohmann::json& first = presents.front();
  EXPECT_EQ(first["engine"]["size"], nlohmann::json::parse("[1280,720]")) << first.dump();
  // The menu layer's pass ("+ui") may follow the output passes.
  EXPECT_EQ(first["engine"].value("passes", "").rfind("ramp+cas-sharpen:1280x720", 0), 0u) << first.dump();
  const nlohmann::json& later = presents.back();
  EXPECT_EQ(later["present"], 300) << later.dump();
  EXPECT_EQ(later["engine"]["size"], nlohmann::json::parse("[1920,1080]")) << later.dump();
  EXPECT_EQ(later["engine"].value("passes", "").rfind("ramp+fsr-easu:1920x1080+fsr-rcas:1920x1080", 0), 0u)
      << later.dump();
  EXPECT_EQ(later["engine"]["generation"], 2) << later.dump();
}

constexpr const char* kEachGameWindow = "for w in $(xdotool search --onlyvisible --name 'Corvanth'); do ";

TEST(WindowClosedFromOutside, ADestroyedWindowIsACloseRequest) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  // The title runs until its window closes; xdotool windowclose destroys the
  // X window, as a window manager's kill would.
  const ProgramRun run =
      RunWithSettings(folder.Path(), 0, "",
                      AfterFirstPresent(folder.Path(), std::string("sleep 2; ") + kEachGameWindow +
                                                           "xdotool windowclose $w; done"));
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output.find("X Error"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  EXPECT_TRUE(run.First("native-close-request").is_object()) << run.output;
  EXPECT_TRUE(run.First("native-close-complete").is_object()) << run.output;
  EXPECT_EQ(run.manifest.value("classification", ""), "normal-exit") << run.manifest.dump(2);
}

TEST(WindowClosedFromOutside, TheCloseTestsFallbackClosesInOrder) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const ProgramRun run = RunWithSettings(folder.Path(), 100000, "",
                                         AfterFirstPresent(folder.Path(), "sleep 2; xdotool key alt+F4"),
                                         "VANTOR_NATIVE_CLOSE_TEST=fallback");
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output.find("Native renderer stopping"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  const nlohmann::json fallback = run.First("native-close-fallback");
  ASSERT_TRUE(fallback.is_object()) << run.output;
  EXPECT_GE(fallback.value("after_ms", 0), 10000) << fallback.dump();
  // The render thread met the closing frame completion and parked behind the close.
  const nlohmann::json render = run.First("native-close-render");
  ASSERT_TRUE(render.is_object()) << run.output;
  EXPECT_GE(render.value("parked_stops", 0), 1) << render.dump();
  const nlohmann::json complete = run.First("native-close-complete");
  ASSERT_TRUE(complete.is_object()) << run.output;
  EXPECT_EQ(complete["fallback"], true) << complete.dump();
  EXPECT_EQ(run.manifest.value("classification", ""), "normal-exit") << run.manifest.dump(2);
}

}  // namespace
