/*
 * Tests the front-buffer readback in three stages: the JSON report made from an image in memory,
 * the complete read through a published engine, and the choice of swaps to read. The first two
 * tests build images by hand and call FrontBufferText, so they need no engine. The engine test
 * calls ReadFrontBuffer before and after publishing one, and that order decides the answers it
 * expects. The schedule test handles no pixels: it feeds rising swap numbers to a
 * FrontBufferSchedule, which carries state from one call to the next.
 */
#include "gpu/diagnostics/front_buffer_readback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "published_engine.h"

namespace gpu {
namespace {

using nlohmann::json;
using testing::FileBytes;
using testing::PublishedEngine;
using testing::ScopedVariable;
using testing::ScratchFolder;

// A successful read. The size is not checked against the byte count, which lets a case carry a
// partial pixel; the report text comes back under "engine".
TextureImage Image(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  TextureImage image;
  image.read = true;
  image.bytes = std::move(bytes);
  image.width = width;
  image.height = height;
  image.report = R"({"read":true})";
  return image;
}

// The view leaves out the literal's terminating zero, which would otherwise enter the hash.
std::vector<std::uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// The published FNV-1a 64 test vectors and the pixel rules on small images.
TEST(FrontBufferReadback, StatisticsOfSmallImages) {
  struct Case {
    const char* name;
    TextureImage image;
    const char* fnv64;
    // The counts are independent: in "opaque only", (0, 0, 0, 255) is opaque but black, and (0, 0,
    // 9, 254) is nonblack but not opaque, so both are 1.
    int nonblack, opaque;
    // The centre is the pixel at width / 2, height / 2: column 1, row 0 of the 2 x 1 image. An
    // image without pixels gives zeros.
    std::vector<int> center, corner;
  };
  const Case cases[] = {
      // Six bytes: one whole pixel counts, the hash covers all six.
      {"partial pixel", Image(Text("foobar"), 1, 1), "85944171f73967e8", 1, 0, {'f', 'o', 'o', 'b'}, {'f', 'o', 'o', 'b'}},
      {"black transparent", Image(std::vector<std::uint8_t>(16, 0), 2, 2), "", 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"empty", Image({}, 0, 0), "cbf29ce484222325", 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"opaque only", Image({0, 0, 0, 255, 0, 0, 9, 254}, 2, 1), "", 1, 1, {0, 0, 9, 254}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json text = json::parse(FrontBufferText(c.image, 1, ""));
    EXPECT_TRUE(text["read"]);
    if (*c.fnv64 != '\0') {
      EXPECT_EQ(text["fnv64"], c.fnv64);
    }
    // cbf29ce484222325 is the FNV-1a 64 starting value, the hash of no bytes. Even sixteen zero
    // bytes move it, since each step multiplies by the prime, so seeing it for an image with bytes
    // would mean they were never hashed.
    EXPECT_NE(text["fnv64"], c.image.bytes.empty() ? "" : "cbf29ce484222325");
    EXPECT_EQ(text["nonblack_pixels"], c.nonblack);
    EXPECT_EQ(text["opaque_pixels"], c.opaque);
    EXPECT_EQ(text["center"], json(c.center));
    EXPECT_EQ(text["corner"], json(c.corner));
    EXPECT_EQ(text["file"], "");
    EXPECT_EQ(text["engine"]["read"], true);
  }
}

// A 1280 x 720 frame: the centre pixel is row 360, column 640; the file name
// widens the swap number and the folder's backslashes are reported as slashes.
TEST(FrontBufferReadback, FullFrameFilesAndTheirNames) {
  ScratchFolder scratch;
  // On Linux a backslash is an ordinary character in a name, so this is one folder called a\b. The
  // reported path therefore differs from the place where the file lands.
  const std::filesystem::path odd = scratch.path / "a\\b";
  std::filesystem::create_directories(odd);
  std::vector<std::uint8_t> bytes(1280 * 720 * 4, 0);
  // Rows are packed at 4 bytes a pixel, giving 461440 * 4 = 1845760. The four bytes set here are
  // the only nonzero ones, hence one nonblack pixel below.
  const std::size_t center = (360 * 1280 + 640) * 4;
  for (int i = 0; i < 4; ++i) bytes[center + i] = static_cast<std::uint8_t>(10 + i);
  const TextureImage image = Image(bytes, 1280, 720);
  struct Case {
    std::string folder;
    std::uint64_t swap;
    std::string file;     // as reported
    std::string written;  // where it lands
  };
  const std::string root = scratch.path.string();
  // Four digits are a minimum: 3 becomes 0003, while 12345 keeps all five. A missing folder is not
  // created, and the failure shows only in "file"; the pixel statistics are still reported.
  const Case cases[] = {
      {root, 3, root + "/swap-0003-1280x720.rgba", root + "/swap-0003-1280x720.rgba"},
      {root, 12345, root + "/swap-12345-1280x720.rgba", root + "/swap-12345-1280x720.rgba"},
      {odd.string(), 7, root + "/a/b/swap-0007-1280x720.rgba", odd.string() + "/swap-0007-1280x720.rgba"},
      {root + "/missing", 1, "write-failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const json text = json::parse(FrontBufferText(image, c.swap, c.folder));
    EXPECT_EQ(text["file"], c.file);
    EXPECT_EQ(text["center"], json({10, 11, 12, 13}));
    EXPECT_EQ(text["nonblack_pixels"], 1);
    // The file is raw pixels without a header, so it must equal the image byte for byte.
    if (!c.written.empty()) {
      EXPECT_EQ(FileBytes(c.written), bytes);
    }
  }
}

TEST(FrontBufferReadback, ReadsThroughTheEngineOrSaysWhyNot) {
  ScopedVariable no_folder("VANTOR_NATIVE_FRAME_DIR", "");
  // Must run before the engine below is published, as that is what makes "engine" null.
  EXPECT_EQ(ReadFrontBuffer(0x9000, 1), R"({"read":false,"engine":null})");
  PublishedEngine engine;
  engine.Image({1, 2, 3, 255}, 1, 1);
  // The scripted refusal serves one call; the next read already gets the image set above.
  engine.script->Answer("ReadTexture", false, R"({"reason":"native-read-texture-unknown"})");
  EXPECT_EQ(ReadFrontBuffer(0x9000, 1), R"({"read":false,"engine":{"reason":"native-read-texture-unknown"}})");
  // Sampled after the two failed reads, so the check below covers just the successful one.
  const std::uint64_t before = FrontBufferReads();
  const json read = json::parse(ReadFrontBuffer(0x9000, 2));
  EXPECT_TRUE(read["read"]);
  EXPECT_EQ(read["corner"], json({1, 2, 3, 255}));
  EXPECT_EQ(read["file"], "");
  EXPECT_EQ(FrontBufferReads(), before + 1);
}

// Which swaps read: the first four, the census, and three periodic swaps 30
// apart from the first swap after start draws; only the census while
// measuring or with diagnostics off.
TEST(FrontBufferReadback, ScheduleOfTheReadSwaps) {
  struct Case {
    const char* name;
    bool measuring, diagnostics;
    std::uint64_t start_from;  // first swap that has seen start draws (0 never)
    std::uint64_t census;      // the one swap the census is due (0 never)
    // A swap can be in both lists: with start at 2, swap 2 is read as one of the first four and
    // also opens the periodic series 2, 32, 62.
    std::vector<std::uint64_t> reads, periodic;
  };
  const Case cases[] = {
      {"diagnostics", false, true, 0, 0, {1, 2, 3, 4}, {}},
      {"start at 20", false, true, 20, 0, {1, 2, 3, 4, 20, 50, 80}, {20, 50, 80}},
      {"start at 2", false, true, 2, 45, {1, 2, 3, 4, 32, 45, 62}, {2, 32, 62}},
      {"measuring", true, true, 20, 45, {45}, {}},
      {"off", false, false, 20, 45, {45}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At is told only whether start draws have been seen, so the schedule itself has to remember
    // when they began; each case needs a fresh one.
    FrontBufferSchedule schedule;
    std::vector<std::uint64_t> reads, periodic;
    // Running to 200 goes well past the third periodic swap, so a fourth one, at 110 for a start
    // at 20, would show up.
    for (std::uint64_t swap = 1; swap <= 200; ++swap) {
      const auto choice = schedule.At(swap, swap == c.census, c.measuring, c.diagnostics,
                                      c.start_from != 0 && swap >= c.start_from);
      if (choice.read) reads.push_back(swap);
      if (choice.periodic) periodic.push_back(swap);
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(periodic, c.periodic);
  }
}

}  // namespace
}  // namespace gpu
