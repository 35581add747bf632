// The stand-in title's first visible frame through the real program: on a
// private 1280 x 720 X server with the validation layer watching, the title
// runs its frame loop until the renderer closes it after 240 swaps. The
// journal holds the attach, the swaps, the frame ends, the close and the
// captured first present; the screen (read with xwd while the title runs) and
// the capture both show the scene's textured quad over the cleared background.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;

// Runs the built program in the background of one shell command, reads the X screen while it is
// still up, and gathers exit code, output, journal records, screen dump and first capture into one
// FrameRun. The test then judges the journal first and the pixels last. The X display has to exist
// before RunFrames, because neither the program nor xwd is given a display on its command line.
// Screen and capture share one size, so a pixel has the same coordinates in both.
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// Used both as the file the shell waits for and as the name the journal must report, so it has to
// match the renderer's naming exactly.
constexpr const char* kCapture = "present-swap-0001-1280x720.bgra";

struct Pixel {
  int r = 0, g = 0, b = 0;
};

// A present's capture: rows of kWidth B G R x pixels.
struct Image {
  std::string bytes;
  // Must be checked before At, which indexes the bytes without a bounds check.
  bool ok = false;
  Pixel At(std::uint32_t x, std::uint32_t y) const {
    // Widened to size_t before multiplying. Pixel (640, 360) starts at (360 * 1280 + 640) * 4 =
    // byte 1845760.
    const std::size_t at = (std::size_t{y} * kWidth + x) * 4;
    // Going through unsigned char keeps bytes above 127 positive where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(bytes[at + i])); };
    return {byte(2), byte(1), byte(0)};
  }
};

Image ReadCapture(const fs::path& path) {
  Image image;
  image.bytes = ReadFile(path);
  // Exactly 1280 * 720 * 4 = 3686400 bytes; a partly written file fails here instead of being read
  // past its end.
  image.ok = image.bytes.size() == std::size_t{kWidth} * kHeight * 4;
  return image;
}

std::vector<nlohmann::json> All(const std::vector<nlohmann::json>& records, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (const auto& record : records) {
    // The records are const, so each one must be an object that has a "kind"; matches keep their
    // journal order.
    if (record["kind"] == kind) found.push_back(record);
  }
  return found;
}

struct FrameRun {
  int code = -1;
  std::string output;
  std::vector<nlohmann::json> records;
  vantor::test::XwdScreen screen;
  Image capture;
  // 64 hex digits, or empty when sha256sum failed.
  std::string capture_sha256;
};

// The program in the background; once the first present's capture is written
// the screen is read, then the program is waited for. Under the address
// sanitizer a small quarantine keeps the 240 frames' freed blocks from piling
// up (the default one grows the process by some 50 MB a frame).
FrameRun RunFrames(const fs::path& folder) {
  const fs::path frames = folder / "frames", journal = folder / "journal.jsonl";
  fs::create_directories(frames);
  fs::create_directories(folder / "home");
  std::string program = "env HOME=" + ShellQuote((folder / "home").string()) +
                        " ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16 VANTOR_NATIVE_DIAGNOSTICS=1 VANTOR_NATIVE_FRAME_DIR=" +
                        ShellQuote(frames.string()) +
                        " VANTOR_NATIVE_PRESENT_CAPTURES=1 VANTOR_NATIVE_CLOSE_AFTER_SWAPS=240"
                        " QUENMARK_STANDIN_FRAMES=600 VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
                        " VK_LOADER_DEBUG=layer timeout 240";
  for (const std::string& word :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER),
        "--data_root=" + (folder / "data").string(), "--log_file=" + (folder / "quenmark.log").string(),
        "--native_renderer_bootstrap_path=" + journal.string(), std::string("--show_startup_menu=false"),
        std::string("--check_for_updates=false"), std::string("--crash_reporting=false")}) {
    // Each word is quoted on its own, so a folder name with spaces stays one argument.
    program += " " + ShellQuote(word);
  }
  const std::string capture = (frames / kCapture).string(), shot = (folder / "screen.xwd").string();
  // Polls up to 600 times, 0.1 s apart (about 60 s), for a capture that is not empty, then gives
  // it another half second. The screen has to be read before the wait, while the window still
  // exists, and the wait comes last so that the command's status is the program's own.
  const std::string command = program + " > " + ShellQuote((folder / "output.txt").string()) + " 2>&1 & pid=$!; " +
                              "for i in $(seq 600); do [ -s " + ShellQuote(capture) +
                              " ] && break; sleep 0.1; done; sleep 0.5; xwd -root -silent > " + ShellQuote(shot) +
                              "; wait $pid";
  FrameRun run;
  std::string ignored;
  run.code = RunCommand(command, ignored);
  run.output = ReadFile(folder / "output.txt") + ReadFile(folder / "quenmark.log");
  std::istringstream lines(ReadFile(journal));
  std::string line;
  while (std::getline(lines, line)) {
    // parse throws on malformed text, so blank or cut-off lines are skipped first.
    if (nlohmann::json::accept(line)) run.records.push_back(nlohmann::json::parse(line));
  }
  run.screen = vantor::test::ReadXwdScreen(ReadFile(shot));
  run.capture = ReadCapture(capture);
  std::string sum;
  // sha256sum prints the digest before the file name, so the first 64 characters are the hash.
  if (RunCommand("sha256sum " + ShellQuote(capture), sum) == 0) run.capture_sha256 = sum.substr(0, 64);
  return run;
}

TEST(FirstVisibleFrame, TheQuadIsOnScreenAndInTheFirstPresentsCapture) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const FrameRun run = RunFrames(folder.Path());
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  // Means something only together with the check above: without the layer no validation error
  // could appear at all.
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;

  const auto attach = All(run.records, "native-present-attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["attached"], true);
  const auto starts = All(run.records, "native-d3d-interrupts-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["swap"], 1);
  const auto swaps = All(run.records, "native-d3d-swap");
  // Asserted rather than expected, because the loop below indexes the first eight swaps.
  ASSERT_GE(swaps.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& swap = swaps[i];
    EXPECT_EQ(swap["swap"], i + 1);
    EXPECT_EQ(swap["size"], nlohmann::json::parse("[1280,720]"));
    // The fence rises by two a frame: 3 for the first swap, 5 for the second, 17 for the eighth.
    EXPECT_EQ(swap["frame_fence"], 3 + 2 * i) << swap.dump();
    if (i == 0) {
      EXPECT_TRUE(swap["previous_frame_fence"].is_null()) << swap.dump();
    } else {
      // A missing result becomes an empty string, which matches neither accepted value.
      const std::string result = swap["previous_frame_fence"].value("result", "");
      EXPECT_TRUE(result == "done" || result == "waited") << swap.dump();
    }
  }
  const auto frame_ends = All(run.records, "native-own-frame-end");
  ASSERT_FALSE(frame_ends.empty());
  EXPECT_EQ(frame_ends[0]["frame_end"], 1);
  // The same fence as the first swap's frame_fence, which ties the frame end to that swap.
  EXPECT_EQ(frame_ends[0]["fence"], 3);
  const auto posted = All(run.records, "native-close-posted");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["swap"], 240);
  const auto complete = All(run.records, "native-close-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["render_parked"], true);
  EXPECT_EQ(complete[0]["fallback"], false);
  const auto presents = All(run.records, "native-present-frame");
  ASSERT_FALSE(presents.empty());
  EXPECT_EQ(presents[0]["present"], 1);
  EXPECT_EQ(presents[0]["file"], kCapture);
  ASSERT_EQ(run.capture_sha256.size(), 64u);
  // The journal's hash is compared with one computed separately from the file on disk.
  EXPECT_EQ(presents[0]["sha256"], run.capture_sha256);

  ASSERT_TRUE(run.screen.width == int{kWidth} && run.screen.height == int{kHeight}) << "no 1280 x 720 xwd dump of the screen";
  ASSERT_TRUE(run.capture.ok) << "the first present's capture is missing or of the wrong size";
  // The quad spans x 384-895 and y 104-615: its texture's red rises to the
  // right, its green downwards, its blue stays.
  struct Point {
    std::uint32_t x, y;
    bool quad;
  };
  // Pairs of points sit on both sides of each edge, such as x 383 and 384 or y 615 and 616, so a
  // quad that is one pixel off fails. The span is 512 x 512, centred: (1280 - 512) / 2 = 384 and
  // (720 - 512) / 2 = 104.
  const Point points[] = {{10, 10, false},   {380, 360, false}, {383, 360, false}, {896, 360, false},
                          {900, 360, false}, {640, 103, false}, {640, 616, false}, {384, 360, true},
                          {388, 360, true},  {640, 360, true},  {895, 360, true},  {640, 104, true},
                          {640, 615, true},  {890, 600, true}};
  const Pixel background = run.capture.At(10, 10);
  // An all-black capture would otherwise pass as a plain background.
  EXPECT_GT(background.r, 0);
  const Pixel centre = run.capture.At(640, 360);
  for (const Point& point : points) {
    const vantor::test::XwdPixel shown = run.screen.At(static_cast<int>(point.x), static_cast<int>(point.y));
    const Pixel captured = run.capture.At(point.x, point.y);
    const std::string where = "at " + std::to_string(point.x) + "," + std::to_string(point.y);
    // One step of difference per channel is allowed between the screen and the capture.
    EXPECT_LE(std::abs(shown.r - captured.r), 1) << where;
    EXPECT_LE(std::abs(shown.g - captured.g), 1) << where;
    EXPECT_LE(std::abs(shown.b - captured.b), 1) << where;
    if (!point.quad) {
      // Comparing all three channels with the background's red also demands that the background is
      // grey.
      EXPECT_TRUE(captured.r == background.r && captured.g == background.r && captured.b == background.r) << where;
      continue;
    }
    // One differing channel is enough, since the texture may match the background in the others.
    EXPECT_FALSE(captured.r == background.r && captured.g == background.g && captured.b == background.b) << where;
    EXPECT_LE(std::abs(captured.b - centre.b), 1) << where;
  }
  // Red must grow by more than 100 over these 480 pixels, so a flat or mirrored texture fails.
  EXPECT_LT(run.capture.At(400, 360).r + 100, run.capture.At(880, 360).r);
  EXPECT_LT(run.capture.At(640, 120).g + 100, run.capture.At(640, 600).g);
  // Green must hold along a row and red along a column; a texture with its axes swapped fails
  // here.
  EXPECT_LE(std::abs(run.capture.At(400, 360).g - run.capture.At(880, 360).g), 1);
  EXPECT_LE(std::abs(run.capture.At(640, 120).r - run.capture.At(640, 600).r), 1);
}

}  // namespace
