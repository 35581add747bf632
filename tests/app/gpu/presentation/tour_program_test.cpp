// The stand-in title's tour through the real program on a private X server,
// lavapipe with the validation layer watching: each step of the title leaves
// its journal record or its pixels, which the test works out for itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../host/journal_lines.h"
#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::TestFolder;

constexpr int kFrames = 40;
// The captures are the front buffer reduced 4 x 4: 320 x 180.
constexpr std::uint32_t kWidth = 320, kHeight = 180;

struct Tour {
  TestFolder folder;
  fs::path frames = folder.path / "frames";
  fs::path journal = frames / "journal.jsonl";
  std::string text;  // the program's output and log
  std::vector<nlohmann::json> records;

  Outcome Run(const std::vector<std::string>& settings = {}) {
    fs::create_directories(frames);
    fs::create_directories(folder.path / "home");
    const fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
    ProgramOptions options;
    options.environment = {{"HOME", (folder.path / "home").string()},
                           {"QUENMARK_STANDIN_SCENE", "tour"},
                           {"QUENMARK_STANDIN_FRAMES", std::to_string(kFrames)},
                           {"VANTOR_NATIVE_DIAGNOSTICS", "1"},
                           {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                           {"VANTOR_NATIVE_TRANSITION_CAPTURES", "1"},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"}};
    std::vector<std::string> arguments = {
        QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
        "--log_file=" + log.string(), "--native_renderer_bootstrap_path=" + journal.string(),
        "--show_startup_menu=false", "--check_for_updates=false", "--crash_reporting=false"};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    const Outcome outcome = quenmark::testing::RunProgram(arguments, output, options);
    text = ReadText(output) + ReadText(log);
    records = gpu::testing::JournalRecords(journal);
    return outcome;
  }
  std::vector<nlohmann::json> All(const std::string& kind) const {
    std::vector<nlohmann::json> found;
    for (const auto& record : records)
      if (record.value("kind", "") == kind) found.push_back(record);
    return found;
  }
  // The reduced capture of a swap (empty when it is missing or short).
  std::vector<std::uint8_t> Capture(int swap) const {
    char name[64];
    std::snprintf(name, sizeof(name), "transition-%05d-%ux%u.rgba", swap, kWidth, kHeight);
    const std::string bytes = ReadText(frames / name);
    if (bytes.size() != std::size_t{kWidth} * kHeight * 4) return {};
    return {bytes.begin(), bytes.end()};
  }
};

struct Rgb {
  int r, g, b;
};
Rgb At(const std::vector<std::uint8_t>& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * kWidth + x) * 4;
  return {image[i], image[i + 1], image[i + 2]};
}

// The frame's clear colour, clear of the corner badge; a missing capture
// fails the test.
Rgb Background(const std::vector<std::uint8_t>& first) {
  EXPECT_FALSE(first.empty());
  return first.empty() ? Rgb{-1, -1, -1} : At(first, 300, 10);
}

// Runs `check` on the capture of every swap of the run.
void ForEachCapture(const Tour& tour, const std::function<void(int, const std::vector<std::uint8_t>&)>& check) {
  for (int swap = 1; swap <= kFrames; ++swap) {
    SCOPED_TRACE("swap " + std::to_string(swap));
    const std::vector<std::uint8_t> image = tour.Capture(swap);
    ASSERT_FALSE(image.empty());
    check(swap, image);
  }
}

// One run of the tour, shared by the checks of its steps.
class TourProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new vantor::test::XvfbDisplay("1280x720x24");
    tour_ = new Tour;
    if (display_->ok()) outcome_ = tour_->Run();
  }
  static void TearDownTestSuite() {
    delete tour_;
    delete display_;
  }
  void SetUp() override {
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(outcome_.exited && outcome_.code == 0) << outcome_.code << tour_->text;
  }
  static inline vantor::test::XvfbDisplay* display_ = nullptr;
  static inline Tour* tour_ = nullptr;
  static inline Outcome outcome_;
};

// The run ends by itself through the close, the validation layer loaded and silent.
TEST_F(TourProgram, TheTourEndsNormallyWithTheValidationLayerSilent) {
  const Tour& tour = *tour_;
  EXPECT_NE(tour.text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << tour.text;
  EXPECT_EQ(tour.text.find("Validation Error"), std::string::npos) << tour.text;
  EXPECT_EQ(tour.All("native-close-complete").size(), 1u) << tour.text;
}

// In its sixth frame, inside the frame's tiling over three 1280 x 256 tiles
// of the 1280 x 720 frame, the title begins and ends an occlusion query, then
// asks for its data each frame: not ready (value 1) until the GPU's fence
// passes the query's end, then 1000 samples for each tile.
TEST_F(TourProgram, AnOcclusionQueryIsAnsweredOnceItsFencePasses) {
  const Tour& tour = *tour_;
  const int tiles = (720 + 255) / 256;
  const auto issued = tour.All("native-d3d-query-issue");
  ASSERT_EQ(issued.size(), 2u) << tour.text;
  EXPECT_EQ(issued[0]["flags"], 2);
  EXPECT_EQ(issued[1]["flags"], 1);
  for (const auto& issue : issued) {
    EXPECT_EQ(issue["type"], 9) << issue.dump();
    EXPECT_EQ(issue["buffers"], tiles) << issue.dump();
  }
  EXPECT_EQ(issued[0]["fence"], 0);
  const auto answers = tour.All("native-d3d-query-data");
  ASSERT_GE(answers.size(), 2u);
  ASSERT_LE(answers.size(), 8u);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["ready"], false) << answers[i].dump();
    EXPECT_EQ(answers[i]["value"], 1) << answers[i].dump();
  }
  EXPECT_EQ(answers.back()["ready"], true) << answers.back().dump();
  EXPECT_EQ(answers.back()["value"], 1000 * tiles) << answers.back().dump();
  for (const auto& answer : answers) EXPECT_EQ(answer["fence"], issued[1]["fence"]) << answer.dump();
}

// In its 21st frame the title stores new texels over the quad's texture,
// uploaded in the first, with plain stores: the pages' write watch tells the
// renderer, the same frame's draw samples the new texels and every later one
// does too; with texture verification on no bind finds a write it missed.
TEST_F(TourProgram, ATitleStoreIntoAnUploadedTextureIsSampledByTheNextDraw) {
  const Tour& tour = *tour_;
  EXPECT_EQ(tour.text.find("texture-watch-missed-write"), std::string::npos) << tour.text;

  // The 64 x 64 texture, 16 KiB, lies on four pages, each written once.
  const auto textures = tour.All("native-d3d-textures");
  ASSERT_EQ(textures.size(), 1u) << tour.text;
  const nlohmann::json& watch = textures[0]["watch"];
  EXPECT_GE(watch["notifications"].get<int>(), 4) << watch.dump();
  EXPECT_GE(watch["notified_pages"].get<int>(), 4) << watch.dump();
  EXPECT_GE(watch["epoch"].get<int>(), 4) << watch.dump();
  // The texture is read from guest memory at its first bind, once more after
  // the store, once after the title made it again and once at its unlock; the
  // one-dimensional vertex texture of 16 texels once, at its first bind.
  EXPECT_EQ(textures[0]["reads"], 4 + 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["upload_bytes"], 4 * 64 * 64 * 4 + 16 * 4) << textures[0].dump();

  // The quad covers x 384-895, y 104-615 of the frame, eight pixels a texel:
  // each reduced pixel inside it shows one texel. Before the store texel
  // (x, y) has red 4x and green 4y, after it red 0xE0 and green 0x20; the
  // blue and the background stay.
  struct Point {
    std::uint32_t x, y;
  };
  const Point quad[] = {{96, 26}, {160, 90}, {223, 153}, {200, 40}};
  const std::vector<std::uint8_t> first = tour.Capture(1);
  ASSERT_FALSE(first.empty());
  const Rgb background = Background(first);
  ForEachCapture(tour, [&](int swap, const std::vector<std::uint8_t>& image) {
    const Rgb corner = At(image, 319, 179);
    EXPECT_TRUE(corner.r == background.r && corner.g == background.g && corner.b == background.b);
    for (const Point& point : quad) {
      const int tx = static_cast<int>(4 * point.x - 384) / 8, ty = static_cast<int>(4 * point.y - 104) / 8;
      const Rgb seen = At(image, point.x, point.y);
      // Written in frame 21 (and still after the texture was made again in
      // frame 31), written through a lock in frame 36.
      const bool written = swap > 20, locked = swap > 35;
      EXPECT_EQ(seen.r, locked ? 0x40 : written ? 0xE0 : 4 * tx) << point.x << "," << point.y;
      EXPECT_EQ(seen.g, locked ? 0xC0 : written ? 0x20 : 4 * ty) << point.x << "," << point.y;
      EXPECT_EQ(seen.b, At(first, point.x, point.y).b) << point.x << "," << point.y;
    }
  });
}

// In its 31st frame the title destroys the quad's texture and makes it again
// over the same texels: the destroy releases the header's host texture and
// forgets its base, the creation registers the header anew, and the next draw
// uploads it once more (the pixels above stay the written colour).
TEST_F(TourProgram, DestroyingATextureReleasesItsHostCopyAndItsBase) {
  const Tour& tour = *tour_;
  const auto made = tour.All("native-d3d-texture");
  ASSERT_EQ(made.size(), 3u) << tour.text;
  const nlohmann::json header = made[0]["header"];
  EXPECT_EQ(made[2]["header"], header);
  EXPECT_GT(made[2]["generation"].get<int>(), made[0]["generation"].get<int>());
  const auto destroyed = tour.All("native-d3d-d750-sampled");
  ASSERT_EQ(destroyed.size(), 1u) << tour.text;
  EXPECT_EQ(destroyed[0]["header"], header);
  EXPECT_EQ(destroyed[0]["registered"], true);
  EXPECT_EQ(destroyed[0]["engine"]["released"], true) << destroyed[0].dump();
  EXPECT_EQ(destroyed[0]["engine"]["sampled"], true) << destroyed[0].dump();
  EXPECT_LT(destroyed[0]["sequence"].get<int>(), made[2]["sequence"].get<int>());
  const auto textures = tour.All("native-d3d-textures");
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0]["forgotten"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["forgotten_bases"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["recreated"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["header_registrations"], 3) << textures[0].dump();
}

// In its 36th frame the title locks the quad's texture, writes a second
// colour through the lock and unlocks it naming the texture's 128 lines of
// 128 bytes: the lock is counted, the unlock counts the lines as the title's
// writes and uploads the texture (its pixels are checked above). The record
// carries what the title's Lock left at r7, r8 and r10: the texels' address
// (fetch word 1 without its low 12 bits), the row pitch of 64 texels of 4
// bytes and, for the whole level, offset 0.
TEST_F(TourProgram, AnUnlockedTextureIsUploadedWithTheLinesItNames) {
  const Tour& tour = *tour_;
  constexpr std::uint32_t kLockWords = 0xA0106300;
  const auto locks = tour.All("native-d3d-texture-lock");
  ASSERT_EQ(locks.size(), 1u) << tour.text;
  EXPECT_EQ(locks[0]["texture"], tour.All("native-d3d-texture")[0]["header"]) << locks[0].dump();
  EXPECT_EQ(locks[0]["registered"], true) << locks[0].dump();
  EXPECT_EQ(locks[0]["lr"], 0x82010D40u) << locks[0].dump();
  const nlohmann::json& args = locks[0]["args"];
  ASSERT_EQ(args.size(), 8u) << locks[0].dump();
  EXPECT_EQ(args[4], kLockWords) << "r7";
  EXPECT_EQ(args[5], kLockWords + 4) << "r8";
  EXPECT_EQ(args[7], kLockWords + 8) << "r10";
  const std::uint32_t fetch1 = locks[0]["fetch"][1].get<std::uint32_t>();
  EXPECT_EQ(locks[0]["data"], fetch1 & 0xFFFFF000u) << locks[0].dump();
  EXPECT_EQ(locks[0]["pitch"], 64 * 4) << locks[0].dump();
  EXPECT_EQ(locks[0]["offset"], 0) << locks[0].dump();
  const auto textures = tour.All("native-d3d-textures");
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0]["unlocks"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["watch"]["unlock_ranges"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["unlock_uploads"], 1) << textures[0].dump();
  EXPECT_EQ(textures[0]["unlock_uncovered"], 0) << textures[0].dump();
}

// From its 11th frame on the title clears the rectangle (1100, 600)-(1260, 700)
// of colour target 0 to (0, 1, 0, 1) with ClearF: inside it (whole reduced
// pixels) the frame is pure green from that swap on, around it the clear
// colour of the frame stays.
TEST_F(TourProgram, ClearFClearsItsRectangleOfTheBoundTarget) {
  const Tour& tour = *tour_;
  struct Point {
    std::uint32_t x, y;
    bool inside;
  };
  const Point points[] = {{1100 / 4, 600 / 4, true},     {1260 / 4 - 1, 700 / 4 - 1, true},
                          {1180 / 4, 650 / 4, true},     {1100 / 4 - 1, 650 / 4, false},
                          {1260 / 4, 650 / 4, false},    {1180 / 4, 600 / 4 - 1, false},
                          {1180 / 4, 700 / 4, false}};
  const std::vector<std::uint8_t> first = tour.Capture(1);
  const Rgb background = Background(first);
  ForEachCapture(tour, [&](int swap, const std::vector<std::uint8_t>& image) {
    for (const Point& point : points) {
      const Rgb seen = At(image, point.x, point.y);
      const bool green = point.inside && swap > 10;
      EXPECT_EQ(seen.r, green ? 0 : background.r) << point.x << "," << point.y;
      EXPECT_EQ(seen.g, green ? 255 : background.g) << point.x << "," << point.y;
      EXPECT_EQ(seen.b, green ? 0 : background.b) << point.x << "," << point.y;
    }
  });
}

// In its ninth frame the title kicks the device and emits one scene item:
// the Kick runs with the command window on the discard area and writes
// nothing; the scene item's tail packet, 16 bytes, lands in the discard area
// the flush service hands out, and the write cursor is closed again after it.
TEST_F(TourProgram, AKickAndASceneItemWriteOnlyIntoTheDiscardArea) {
  const Tour& tour = *tour_;
  const auto kicks = tour.All("native-d3d-kick");
  ASSERT_EQ(kicks.size(), 1u) << tour.text;
  EXPECT_EQ(kicks[0]["flag"], 0);
  EXPECT_EQ(kicks[0]["lr"], 0x82010D60u);
  EXPECT_EQ(kicks[0]["discarded_bytes"], 0) << kicks[0].dump();
  EXPECT_EQ(kicks[0]["packets_consumed"], false);
  const auto items = tour.All("native-d3d-scene-item");
  ASSERT_EQ(items.size(), 1u) << tour.text;
  EXPECT_EQ(items[0]["call"], 1);
  EXPECT_EQ(items[0]["lr"], 0x82010D64u);
  EXPECT_EQ(items[0]["tail_flush"], true) << items[0].dump();
  EXPECT_EQ(items[0]["tail_bytes"], 16) << items[0].dump();
  EXPECT_EQ(items[0]["scene_flushes"], 1) << items[0].dump();
  EXPECT_EQ(items[0]["cursor_restored"], 0x80000000u) << items[0].dump();
  // The swaps' totals count the one Kick.
  int most = 0;
  for (const auto& swap : tour.All("native-d3d-swap")) most = std::max(most, swap.value("kicks", 0));
  EXPECT_EQ(most, 1);
}

// In its 13th frame the title destroys its display objects while nothing is
// pending, then sets the deferred, display and sector-switch state words and
// runs the three destroys, each destroying one object: the close's report
// counts one call and one destroy per kind, and with no list handed over none
// of them waited or was exposed.
TEST_F(TourProgram, TheOrderedDestroysCountOnlyWhenTheirStateWordsHold) {
  const Tour& tour = *tour_;
  const std::string mark = "[quenmark] Destruction order: ";
  const std::size_t at = tour.text.rfind(mark);
  ASSERT_NE(at, std::string::npos) << tour.text;
  const std::size_t from = at + mark.size();
  const nlohmann::json report =
      nlohmann::json::parse(tour.text.substr(from, tour.text.find('\n', from) - from), nullptr, false);
  ASSERT_TRUE(report.is_object()) << tour.text.substr(at, 400);
  EXPECT_EQ(report["delivered"], 0) << report.dump();
  for (const char* kind : {"deferred", "display", "sector_switch"}) {
    SCOPED_TRACE(kind);
    const nlohmann::json& counts = report[kind];
    EXPECT_EQ(counts["calls"], 1) << counts.dump();
    EXPECT_EQ(counts["destroys"], 1) << counts.dump();
    EXPECT_EQ(counts["frees"], 0) << counts.dump();
    EXPECT_EQ(counts["undrawn"], 0) << counts.dump();
    EXPECT_EQ(counts["waits"], 0) << counts.dump();
    EXPECT_EQ(counts["exposed"], 0) << counts.dump();
  }
}

// In its 16th frame, after 15 swaps, the title begins loading, loads the
// resource of world 2531056D and ends loading: the world is in the
// renderer's list with one pipeline, already precompiled or posted to the
// pipeline workers, and both loading records name that swap.
TEST_F(TourProgram, AWorldLoadPrefetchesThatWorldsPipelines) {
  const Tour& tour = *tour_;
  const auto worlds = tour.All("native-d3d-world-loading");
  ASSERT_EQ(worlds.size(), 1u) << tour.text;
  const nlohmann::json& world = worlds[0];
  EXPECT_EQ(world["number"], 1) << world.dump();
  EXPECT_EQ(world["key"], "2531056d") << world.dump();
  EXPECT_EQ(world["loaded"], true) << world.dump();
  EXPECT_EQ(world["title_loading"], true) << world.dump();
  EXPECT_EQ(world["swap"], 15) << world.dump();
  EXPECT_EQ(world["listed"], 1) << world.dump();
  EXPECT_EQ(world["posted"].get<int>() + world["present"].get<int>(), 1) << world.dump();
  EXPECT_EQ(world["unresolved"], 0) << world.dump();
  const auto loads = tour.All("native-d3d-title-loading");
  ASSERT_EQ(loads.size(), 1u) << tour.text;
  EXPECT_EQ(loads[0]["number"], 1) << loads[0].dump();
  EXPECT_EQ(loads[0]["swap_begin"], 15) << loads[0].dump();
  EXPECT_EQ(loads[0]["swap_end"], 15) << loads[0].dump();
  EXPECT_GT(loads[0]["sequence"].get<int>(), world["sequence"].get<int>());
}

// In its 25th frame the title resolves 64 x 32 pixels of the green corner
// into four 5:6:5 textures (tiled and linear, 8-in-16 and unswapped); in the
// 26th it locks the rectangle of each one's last texel, which writes the host
// copy back, reads that texel where the lock's address and offset put it, in
// the texture's own byte order, and clears a 16 x 16 square at
// (1100 + 40 i, 520) to that colour: pure green survives 5:6:5, so every
// square is green from that swap on.
TEST_F(TourProgram, LockingAResolvedTextureWritesTheResolvedTexelsBack) {
  const Tour& tour = *tour_;
  const auto locks = tour.All("native-d3d-texture-lock-resolved");
  ASSERT_EQ(locks.size(), 4u) << tour.text;
  for (std::size_t i = 0; i < locks.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& args = locks[i]["args"];
    ASSERT_EQ(args.size(), 8u) << locks[i].dump();
    EXPECT_EQ(args[2], 0xA0106900u) << "the rectangle, r5";
    EXPECT_EQ(args[7], 0xA0106308u) << "the offset's word, r10";
    const nlohmann::json& back = locks[i]["writeback"];
    EXPECT_EQ(back["written"], true) << back.dump();
    EXPECT_EQ(back["format"], 4) << back.dump();
    EXPECT_EQ(back["size"], nlohmann::json::parse("[64,32]")) << back.dump();
    EXPECT_EQ(back["tiled"], i < 2) << back.dump();
    EXPECT_EQ(back["endian"], i % 2 == 0 ? 1 : 0) << back.dump();
    EXPECT_EQ(back["bytes"], 32 * 64 * 2) << back.dump();
  }
  const std::vector<std::uint8_t> first = tour.Capture(1);
  const Rgb background = Background(first);
  ForEachCapture(tour, [&](int swap, const std::vector<std::uint8_t>& image) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const Rgb seen = At(image, (1100 + 40 * i + 8) / 4, (520 + 8) / 4);
      const bool shown = swap > 25;
      EXPECT_EQ(seen.r, shown ? 0 : background.r) << i;
      EXPECT_EQ(seen.g, shown ? 255 : background.g) << i;
      EXPECT_EQ(seen.b, shown ? 0 : background.b) << i;
    }
  });
}

// The records of the draws the title calls from `lr`: at least one, each
// drawn and none guarded.
std::vector<nlohmann::json> DrawnFrom(const Tour& tour, std::uint32_t lr) {
  std::vector<nlohmann::json> drawn;
  for (const auto& draw : tour.All("native-d3d-draw-indexed")) {
    if (draw["lr"] != lr) continue;
    EXPECT_EQ(draw["engine"]["drawn"], true) << draw.dump();
    drawn.push_back(draw);
  }
  EXPECT_GE(drawn.size(), 1u) << tour.text;
  for (const auto& guard : tour.All("native-d3d-draw-guard")) EXPECT_NE(guard["lr"], lr) << guard.dump();
  return drawn;
}

// A small quad, unmoved centred at (x, y) in normalised coordinates (y up),
// coloured in every swap by the quad's texel (63, 63): red and green 252
// until the store of the 21st frame, 0xE0 and 0x20 after it, 0x40 and 0xC0
// after the lock of the 36th. `move` gives its offset from the texel's red
// and green; its unmoved place shows the background.
void ExpectMovedQuad(const Tour& tour, double x, double y,
                     const std::function<std::pair<double, double>(int, int)>& move) {
  const std::vector<std::uint8_t> first = tour.Capture(1);
  ASSERT_FALSE(first.empty());
  const Rgb background = Background(first);
  const int blue = At(first, 96, 26).b;
  // The reduced pixel at the centre of the quad moved by (dx, dy).
  const auto centre = [x, y](double dx, double dy) {
    const double px = (x + dx + 1.0) * 640.0, py = (1.0 - (y + dy)) * 360.0;
    return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(px / 4), static_cast<std::uint32_t>(py / 4)};
  };
  ForEachCapture(tour, [&](int swap, const std::vector<std::uint8_t>& image) {
    const bool written = swap > 20, locked = swap > 35;
    const int r = locked ? 0x40 : written ? 0xE0 : 252, g = locked ? 0xC0 : written ? 0x20 : 252;
    const auto [dx, dy] = move(r, g);
    const auto [mx, my] = centre(dx, dy);
    const Rgb seen = At(image, mx, my);
    EXPECT_EQ(seen.r, r) << mx << "," << my;
    EXPECT_EQ(seen.g, g) << mx << "," << my;
    EXPECT_EQ(seen.b, blue) << mx << "," << my;
    const auto [ux, uy] = centre(0, 0);
    const Rgb unmoved = At(image, ux, uy);
    EXPECT_TRUE(unmoved.r == background.r && unmoved.g == background.g && unmoved.b == background.b)
        << unmoved.r << "," << unmoved.g << "," << unmoved.b;
  });
}

}  // namespace

// After the quad, each frame, the title draws a small quad, unmoved at x
// 0.50..0.60, y -0.30..-0.20 (y up), whose vertex shader reads the quad's
// texture as its vertex texture (fetch constant 16) at texel (63, 63) and
// moves each vertex right by 0.4 red and up by 0.4 green; the pixel shader
// shows the same texel. The draw binds the texture as "vs-s16", and the quad
// lies where that texel puts it: red and green 252 until the store of the
// 21st frame, 0xE0 and 0x20 after it, 0x40 and 0xC0 after the lock of the 36th.
// After the quad, each frame, the title draws a small quad, unmoved at x
// 0.50..0.60, y -0.30..-0.20 (y up), whose vertex shader reads the quad's
// texture as its vertex texture (fetch constant 16) at texel (63, 63) and
// moves each vertex right by 0.4 red and up by 0.4 green; the pixel shader
// shows the same texel. The draw binds the texture as "vs-s16", and the quad
// lies where that texel puts it.
TEST_F(TourProgram, AVertexShaderMovesItsQuadByTheTexelItFetches) {
  const Tour& tour = *tour_;
  for (const auto& draw : DrawnFrom(tour, 0x82010DC0)) {
    const nlohmann::json& textures = draw["textures"];
    ASSERT_EQ(textures.size(), 2u) << draw.dump();
    EXPECT_EQ(textures[0]["name"], "vs-s16");
    EXPECT_EQ(textures[0]["reg"], 16);
    EXPECT_EQ(textures[1]["name"], "s0");
    EXPECT_EQ(textures[0]["base"], textures[1]["base"]) << draw.dump();
  }
  ExpectMovedQuad(tour, 0.55, -0.25, [](int r, int g) { return std::pair{0.4 * r / 255.0, 0.4 * g / 255.0}; });
}

// Then the title draws a second small quad, unmoved at x -0.95..-0.85, y
// -0.95..-0.85, whose vertex shader reads a one-dimensional texture of 16
// texels on fetch constant 17, its fetch constant's pitch field 0, at texel
// 15 (red 0x80, green 0x60; the other texels zero) and moves each vertex by
// 0.4 of its red and green. The draw binds the texture as "vs-s17", 16 x 1,
// and the quad lies where texel 15 puts it, coloured by the quad's texel as
// the other small quad is.
TEST_F(TourProgram, AOneDimensionalVertexTextureWithoutPitchMovesItsQuad) {
  const Tour& tour = *tour_;
  for (const auto& draw : DrawnFrom(tour, 0x82010DC4)) {
    const nlohmann::json& textures = draw["textures"];
    ASSERT_EQ(textures.size(), 2u) << draw.dump();
    EXPECT_EQ(textures[0]["name"], "vs-s17");
    EXPECT_EQ(textures[0]["reg"], 17);
    EXPECT_EQ(textures[0]["pitch"], 0) << draw.dump();
    EXPECT_EQ(textures[0]["dimension"], 0) << draw.dump();
    EXPECT_EQ(textures[0]["size"], nlohmann::json::parse("[16,1,1]")) << draw.dump();
    EXPECT_EQ(textures[1]["name"], "s0");
  }
  ExpectMovedQuad(tour, -0.90, -0.90, [](int, int) { return std::pair{0.4 * 0x80 / 255.0, 0.4 * 0x60 / 255.0}; });
}

// Each frame the title draws the small quad into a 64 x 64 colour surface of
// four samples of its own, alpha-tested and without colour blending, with
// multisampling on. With transparency antialiasing on, the draw takes the
// scene pixel shader's alpha-to-coverage variant "+spec8"; with it off (the
// shared run's default) the alpha-tested "+spec2". Either way it is drawn,
// with no guard record and the validation layer silent.
TEST_F(TourProgram, TransparencyAntialiasingTurnsTheMultisampledAlphaTestIntoCoverage) {
  constexpr std::uint32_t kLr = 0x82010DC8;
  Tour on;
  const Outcome outcome = on.Run({"--transparency_antialiasing=true"});
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << on.text;
  EXPECT_NE(on.text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << on.text;
  EXPECT_EQ(on.text.find("Validation Error"), std::string::npos) << on.text;
  for (const auto& [tour, variant] : {std::pair<const Tour*, const char*>{tour_, "+spec2"}, {&on, "+spec8"}}) {
    SCOPED_TRACE(variant);
    const auto surfaces = tour->All("native-d3d-surface");
    const auto multisampled = std::count_if(surfaces.begin(), surfaces.end(), [](const nlohmann::json& surface) {
      return surface["multisample"] == 2 && surface["width"] == 64 && surface["height"] == 64;
    });
    EXPECT_EQ(multisampled, 1) << tour->text;
    for (const auto& draw : DrawnFrom(*tour, kLr)) {
      const std::string ps = draw.value("ps_key", "");
      EXPECT_TRUE(ps.size() > 6 && ps.substr(ps.size() - 6) == variant) << draw.dump();
      EXPECT_EQ(draw["alpha_to_coverage"], tour == &on) << draw.dump();
    }
  }
}
