// The game menu as a player meets it: the real program with the stand-in title
// running until its window closes, on a private 1280 x 720 X server with the
// validation layer watching. F1 (sent by xdotool) opens the bar over the
// running title and the screen shows it; the exit dialog's Cancel keeps the
// bar, F1 closes it, and the exit bind pressed twice ends the program once and
// cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;
using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(GameMenuProgram, F1OpensTheBarOverTheRunningTitleAndTheExitBindEndsItOnce) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const fs::path home = folder.Path() / "home", output = folder.Path() / "output.txt";
  const fs::path before = folder.Path() / "before.xwd", after = folder.Path() / "after.xwd";
  const fs::path cancelled = folder.Path() / "cancelled.xwd";
  fs::create_directories(home);
  std::string program = "env HOME=" + ShellQuote(home.string()) +
                        " ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16 QUENMARK_STANDIN_FRAMES=0"
                        " VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LOADER_DEBUG=layer timeout 120";
  for (const std::string& word :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER),
        "--data_root=" + (folder.Path() / "data").string(), std::string("--show_startup_menu=false"),
        std::string("--check_for_updates=false"), std::string("--crash_reporting=false")}) {
    program += " " + ShellQuote(word);
  }
  const std::string out = ShellQuote(output.string());
  const auto wait_for = [&](const std::string& line) {
    return "for i in $(seq 600); do grep -q " + ShellQuote(line) + " " + out + " && break; sleep 0.1; done; ";
  };
  // Screen dumps until the bar's orange first tab shows at (100, 16), for at
  // most 30 s: the sanitizer build draws slowly.
  const auto until_bar = [&](const fs::path& shot) {
    const std::string file = ShellQuote(shot.string());
    return "for i in $(seq 60); do xwd -root -silent > " + file + "; python3 -c " +
           ShellQuote("import struct,sys\n"
                      "d=open(sys.argv[1],'rb').read()\n"
                      "f=struct.unpack('>25I',d[:100])\n"
                      "o=f[0]+f[19]*12+16*f[12]+100*(f[11]//8)\n"
                      "sys.exit(0 if d[o+2]>200 and d[o+2]>d[o]+120 else 1)") +
           " " + file + " && break; sleep 0.5; done; ";
  };
  const std::string command = program + " > " + out + " 2>&1 & pid=$!; " + wait_for("Frame rate:") +
                              "sleep 1; xwd -root -silent > " + ShellQuote(before.string()) + "; xdotool key F1; " +
                              wait_for("Game menu opened") + until_bar(after) +
                              // The exit tab, its dialog, and Cancel (the dialog's first focus).
                              "xdotool key Right Right Return; sleep 2; xdotool key Return; sleep 5; xwd -root "
                              "-silent > " +
                              ShellQuote(cancelled.string()) + "; xdotool key F1; " + wait_for("Game menu closed") +
                              "xdotool key alt+F4 alt+F4; wait $pid";
  std::string ignored;
  const int code = RunCommand(command, ignored);
  const std::string log = ReadFile(output);
  ASSERT_EQ(code, 0) << log;
  EXPECT_NE(log.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "[quenmark] Game menu opened; guest input neutral"), 1u) << log;
  EXPECT_EQ(Count(log, "[quenmark] Game menu closed; guest input resumes after release"), 1u) << log;
  EXPECT_EQ(Count(log, "Title terminated; hard-exiting process."), 1u) << log;

  // The bar's first tab (orange, at the top left) is there only once F1 was
  // pressed (a few seconds later: the sanitizer build draws slowly); the title's quad stays visible below the bar.
  const XwdScreen shot_before = vantor::test::ReadXwdScreen(ReadFile(before));
  const XwdScreen shot_after = vantor::test::ReadXwdScreen(ReadFile(after));
  const XwdScreen shot_cancelled = vantor::test::ReadXwdScreen(ReadFile(cancelled));
  const XwdPixel tab_before = shot_before.At(100, 16), tab_after = shot_after.At(100, 16);
  ASSERT_GE(tab_after.r, 0) << "no xwd dump of the screen with the bar";
  EXPECT_GT(tab_after.r, 200);
  EXPECT_GT(tab_after.r, tab_after.b + 120);
  EXPECT_LT(tab_before.r, 120) << "the bar was on screen before F1";
  // The bar's dark blue band across the top is on screen with the bar, and
  // again after the exit dialog's Cancel.
  const auto band = [](const XwdPixel& pixel) {
    return pixel.r >= 0 && pixel.r < 24 && pixel.b >= pixel.r + 12;
  };
  const XwdPixel band_before = shot_before.At(700, 25), band_after = shot_after.At(700, 25);
  const XwdPixel band_cancelled = shot_cancelled.At(700, 25);
  EXPECT_TRUE(band(band_after)) << band_after.r << " " << band_after.g << " " << band_after.b;
  EXPECT_TRUE(band(band_cancelled)) << "the bar is gone after the exit dialog's Cancel: " << band_cancelled.r << " "
                                    << band_cancelled.g << " " << band_cancelled.b;
  EXPECT_FALSE(band(band_before)) << band_before.r << " " << band_before.g << " " << band_before.b;
  const XwdPixel quad = shot_after.At(890, 600);
  EXPECT_GT(quad.r + quad.g, 200) << "the title's frame is not on screen under the bar";
}

}  // namespace
