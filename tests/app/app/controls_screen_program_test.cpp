// The controls screen as a player reads it: the real program, started with an
// empty home on a private 1280 x 720 X server with the validation layer
// watching, driven by keys. The screen is read back (xwd); the OCR engine
// (tesseract) finds the words and the pixels around them say whether the
// heading stands out, the steps stand apart from their label, the bindings
// stay clear of the scroll bar and a notice leaves the close cross in sight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_program_fixture.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;
using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

using quenmark::testing::Orange;
// Light text, and the close cross's #9aa3b5 bars.
bool Light(const XwdPixel& p) { return p.r > 120 && p.g > 130 && p.b > 150; }
// A button plate, #1f2640.
bool Plate(const XwdPixel& p) {
  return p.r >= 24 && p.r <= 40 && p.g >= 32 && p.g <= 48 && p.b >= 56 && p.b <= 76;
}
// The scroll bar's slider, #525c7b.
bool Slider(const XwdPixel& p) { return p.r >= 70 && p.r <= 95 && p.g >= 80 && p.g <= 105 && p.b >= 110; }

// A word the OCR engine found, with its box in pixels.
struct Word {
  std::string text;
  int left = 0, top = 0, width = 0, height = 0;
};

// The settings panel's orange rule under its tabs, and its close cross.
constexpr int kPanelRuleX = 300, kPanelRuleY = 119;
constexpr int kCrossLeft = 1121, kCrossTop = 81, kCrossSize = 24;

class ControlsScreenProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  void Press(std::initializer_list<const char*> keys, int pause_ms = 400) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key << Everything();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }

  // The screen once the keys have taken effect: it differs from `before` (the
  // screen before the keys) and two reads a moment apart agree; kept as
  // `name`.ppm for the OCR engine. The bound only ends a wait that never
  // gets there.
  XwdScreen Settled(const std::string& name, const XwdScreen& before) {
    const auto same = [](const XwdScreen& a, const XwdScreen& b) {
      return a.width == b.width && a.height == b.height &&
             std::equal(a.pixels.begin(), a.pixels.end(), b.pixels.begin(), [](const XwdPixel& p, const XwdPixel& q) {
               return p.r == q.r && p.g == q.g && p.b == q.b;
             });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    XwdScreen screen = Shot();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      XwdScreen next = Shot();
      const bool settled = next.ok() && !same(next, before) && same(next, screen);
      screen = std::move(next);
      if (settled) break;
    }
    const fs::path image = folder_.path / (name + ".ppm");
    vantor::test::WritePpm(screen, image);
    // QUENMARK_TEST_KEEP_SCREENS names a folder that keeps a copy of each.
    if (const char* keep = std::getenv("QUENMARK_TEST_KEEP_SCREENS")) {
      std::error_code ignored;
      fs::copy_file(image, fs::path(keep) / image.filename(), fs::copy_options::overwrite_existing, ignored);
    }
    return screen;
  }
  // The words of a kept screen as the OCR engine reads them.
  std::vector<Word> Words(const std::string& name) {
    const fs::path base = folder_.path / name;
    if (!vantor::test::RecognizeText(base.string() + ".ppm", base, "tsv")) return {};
    std::vector<Word> words;
    std::istringstream lines(ReadText(base.string() + ".tsv"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> cells;
      for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
      if (cells.size() < 12 || cells[0] != "5" || cells[11].empty()) continue;
      words.push_back({cells[11], std::stoi(cells[6]), std::stoi(cells[7]), std::stoi(cells[8]), std::stoi(cells[9])});
    }
    return words;
  }
  // The first word `text` at or below the line y = `below`.
  static const Word* Find(const std::vector<Word>& words, const std::string& text, int below = 0) {
    for (const Word& word : words) {
      if (word.text == text && word.top >= below) return &word;
    }
    return nullptr;
  }

};

TEST_F(ControlsScreenProgram, HeadingsStepsBindingsAndTheCloseCrossAreLegible) {
  quenmark::testing::ProgramOptions options;
  options.environment = environment_;
  pid_ = quenmark::testing::StartProgram(
      {QUENMARK_PROGRAM, "--log_file=" + log_.string(), "--renderer=native", "--native_backend=vulkan",
       "--data_root=" + data_.string(), "--game_data_root=" GAME_FOLDER, "--setup=true"},
      output_, options);
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
  ASSERT_TRUE(WaitForScreen([](const XwdScreen& s) { return Orange(s.At(470, 353)); })) << "the setup screen has no focus";
  Press({"Down", "Return"}, 800);
  ASSERT_TRUE(WaitForScreen([](const XwdScreen& s) { return Orange(s.At(kPanelRuleX, kPanelRuleY)); }))
      << "the settings panel did not open";

  // Advanced, "Create desktop shortcut": its notice shows over the panel and
  // the close cross stays in sight.
  XwdScreen before = Shot();
  Press({"Next", "Next", "Next", "Next", "Down", "Down", "Return"});
  {
    const XwdScreen screen = Settled("notice", before);
    int notice = 0, cross = 0;
    for (int y = 70; y < 220; ++y) {
      for (int x = 890; x < 1260; ++x) notice += Orange(screen.At(x, y)) ? 1 : 0;
    }
    for (int y = kCrossTop; y < kCrossTop + kCrossSize; ++y) {
      for (int x = kCrossLeft; x < kCrossLeft + kCrossSize; ++x) cross += Light(screen.At(x, y)) ? 1 : 0;
    }
    EXPECT_GT(notice, 100) << "no notice shows";
    EXPECT_GT(cross, 20) << "the notice covers the close cross";
  }

  // Controls, "Configure controls": the device page's heading is larger
  // than the text under it (capital and ascender height, no descenders).
  before = Shot();
  Press({"Prior", "Return"});
  {
    Settled("devices", before);
    const std::vector<Word> words = Words("devices");
    const Word* heading = Find(words, "Choose");
    ASSERT_NE(heading, nullptr) << "no heading \"Choose device\"";
    const Word* body = Find(words, "The", heading->top + heading->height);
    ASSERT_NE(body, nullptr) << "no text under the heading";
    EXPECT_GE(heading->height * 4, body->height * 5)
        << "heading " << heading->height << " px high, body text " << body->height << " px";
  }

  // Buttons: the second binding column ends left of the scroll bar, with
  // background between them.
  before = Shot();
  Press({"Down", "Return"});
  {
    const XwdScreen screen = Settled("buttons", before);
    const std::vector<Word> words = Words("buttons");
    const Word* key = Find(words, "Backspace");
    ASSERT_NE(key, nullptr) << "no binding \"Backspace\"";
    const int y = key->top + key->height / 2;
    int x = key->left + key->width;
    while (x < screen.width && !Slider(screen.At(x, y)) && Plate(screen.At(x + 1, y))) ++x;
    int slider = x + 1;
    while (slider < screen.width && !Slider(screen.At(slider, y))) ++slider;
    ASSERT_LT(slider, screen.width) << "no scroll bar beside the bindings";
    EXPECT_GE(slider - x, 4) << "the binding ends at " << x << ", the scroll bar starts at " << slider;
  }

  // Movement and camera: the sensitivity's "−" stands apart from its label.
  before = Shot();
  Press({"Escape", "Down", "Down", "Return"});
  {
    const XwdScreen screen = Settled("movement", before);
    const std::vector<Word> words = Words("movement");
    const Word* label = Find(words, "sensitivity");
    ASSERT_NE(label, nullptr) << "no row \"Mouse sensitivity\"";
    const int y = label->top + label->height / 2;
    int text_end = label->left;
    for (int x = label->left; x < label->left + label->width + 4; ++x) {
      for (int dy = -label->height / 2; dy <= label->height / 2; ++dy) {
        if (Light(screen.At(x, y + dy))) text_end = x;
      }
    }
    int step = text_end + 1;
    while (step < screen.width && !Plate(screen.At(step, y))) ++step;
    ASSERT_LT(step, screen.width) << "no step button right of the label";
    EXPECT_GE(step - text_end, 12) << "the label ends at " << text_end << ", the step starts at " << step;
  }

  const std::string everything = Everything();
  EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
}

}  // namespace
