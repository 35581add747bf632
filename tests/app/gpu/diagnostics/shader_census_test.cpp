/*
 * Drives the shader census with a small fake guest memory and checks both the summary it returns
 * and the JSON file it writes. Tests place key, result, scene and material records in that memory,
 * report lookups and material captures through the fixture's helpers, and then ask for the
 * summary. The census keeps its counts between calls, and the guest window is shared too, so the
 * fixture resets both before each test. The output folder comes from an environment variable,
 * which must be set before the summary is asked for if a file is wanted.
 */
#include "gpu/diagnostics/shader_census.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vantor/byte_order.h>

namespace gpu {
namespace {

namespace fs = std::filesystem;

// The census reads its guest memory from this window around the title's scene
// word.
constexpr std::uint32_t kWindow = 0x82C00000, kWindowSize = 0x40000;
constexpr std::uint32_t kSceneWord = 0x82C0F020;
// Each key record takes 16 bytes: a 32-bit class at offset 0 and the 64-bit key at offset 8.
constexpr std::uint32_t kVertexKey = 0x82C20000, kPixelKey = 0x82C20010, kOtherKey = 0x82C20020;
constexpr std::uint32_t kVertexResult = 0x82C20100, kPixelResult = 0x82C20110;
constexpr std::uint32_t kScene = 0x82C21000, kMaterial = 0x82C24000, kRecord = 0x82C24100, kTextures = 0x82C24200;

std::vector<std::uint8_t>& Guest() {
  static std::vector<std::uint8_t> guest(kWindowSize, 0);
  return guest;
}

// The first pages read as zeros: the census itself keeps away from them.
bool ReadWindow(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  // The sum is made in 64 bits, so an address near 0xFFFFFFFF can't wrap around and pass for a low
  // one.
  if (std::uint64_t{address} + size <= 0x2000) {
    std::memset(destination, 0, size);
    return true;
  }
  // The lower bound is tested first because the subtraction is only meaningful above it. The last
  // word that can be read is at 0x82C3FFFC: 0x3FFFC + 4 is exactly the window's size.
  if (address < kWindow || std::uint64_t{address} - kWindow + size > kWindowSize) return false;
  std::memcpy(destination, Guest().data() + (address - kWindow), size);
  return true;
}

// Values are stored byte-swapped, in the guest's order. The address isn't checked, so it must lie
// inside the window.
void Store32(std::uint32_t address, std::uint32_t value) {
  vantor::store_and_swap<std::uint32_t>(Guest().data() + (address - kWindow), value);
}
void Store64(std::uint32_t address, std::uint64_t value) {
  vantor::store_and_swap<std::uint64_t>(Guest().data() + (address - kWindow), value);
}

// The title's material-record routine: the material's record, noting that it
// was asked and leaving scratch registers changed as a real call may.
std::uint32_t asked_material = 0;
// The test compares these registers afterwards, so each one changed here proves that the census
// puts it back.
void MaterialRecordRoutine(PPCContext& ctx, std::uint8_t*) {
  asked_material = ctx.r3.u32;
  ctx.r3.u64 = kRecord;
  ctx.r4.u64 = ctx.r12.u64 = 0xDEAD;
  ctx.lr = 0x1234;
  ctx.cr = 0x20000000;
}

class ShaderCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    // The counts outlive a test object, so without this reset one test's lookups would show up in
    // the next one's summary.
    ResetShaderCensusForTest();
    std::fill(Guest().begin(), Guest().end(), 0);
    Store32(kVertexKey, 0x101);
    // The low byte shows up as the category in the file: the pixel key below ends in 0x04, and its
    // entry must report category 4 although the byte before it is 1.
    Store64(kVertexKey + 8, 0x00000000000A0003ull);
    Store32(kPixelKey, 0x202);
    Store64(kPixelKey + 8, 0x00000000000B0104ull);
    Store32(kOtherKey, 0x303);
    Store64(kOtherKey + 8, 0x00000000000C0005ull);
    // The word at offset 4 of a lookup's result is the shader object's address, which the file
    // gives as "object".
    Store32(kVertexResult + 4, 0x82081000);
    Store32(kPixelResult + 4, 0x82081400);
  }
  void TearDown() override {
    ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // The census returns bare JSON members for embedding in a larger record, so braces are added
  // before parsing. Each call also writes the file when a folder is set.
  static nlohmann::json Summary() { return nlohmann::json::parse("{" + WriteShaderKeys(true) + "}"); }
  static void Vertex(std::uint32_t lr, std::uint32_t key = kVertexKey) {
    NoteShaderLookup(nullptr, kCensusVertex, lr, key, kVertexResult, ReadWindow);
  }
  static void Pixel(std::uint32_t lr, std::uint32_t key = kPixelKey) {
    NoteShaderLookup(nullptr, kCensusPixel, lr, key, kPixelResult, ReadWindow);
  }
  static void Capture(std::uint32_t kind, PPCContext& ctx) {
    NoteMaterialCapture(ctx, nullptr, kind, 0x82105000, MaterialRecordRoutine, ReadWindow);
  }
  // Builds the pointer chain the census follows: scene word, scene, the index at 0x1914, then the
  // material pointer in that entry. With index 2 and entries of 0xC88 bytes the pointer sits at
  // 0x1910 + 0xBF4 = 0x2504 into the scene. Passing 0 leaves the scene in place but without a
  // material.
  void SceneWithMaterial(std::uint32_t material) {
    Store32(kSceneWord, kScene);
    Store32(kScene + 0x1914, 2);
    Store32(kScene + 2 * 0xC88 + 0xBF4, material);
    for (std::uint32_t i = 0; i < 224; ++i) Guest()[kMaterial - kWindow + i] = static_cast<std::uint8_t>(i + 1);
    // Must follow the fill above, which would otherwise overwrite the texture set's address in
    // bytes 12 to 15.
    Store32(kMaterial + 12, kTextures);
    for (std::uint32_t i = 0; i < 32; ++i) Guest()[kRecord - kWindow + i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::uint32_t i = 0; i < 64; ++i) Guest()[kTextures - kWindow + i] = static_cast<std::uint8_t>(0x40 + i);
  }
  // Keeps the folder in folder_ so that TearDown removes it even when a check fails. The counts
  // aren't cleared by writing, so a test may take a summary first and still find the same entries
  // here.
  nlohmann::json WrittenFile() {
    folder_ = fs::temp_directory_path() / ("shader-census-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
    const nlohmann::json summary = Summary();
    EXPECT_EQ(summary["file"], (folder_ / "shader-keys.json").string());
    std::ifstream in(folder_ / "shader-keys.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.back(), '\n');
    return nlohmann::json::parse(text);
  }

  fs::path folder_;
};

// A pair needs a distance above 0 and below 512: 0x11FC - 0x1000 = 508 pairs, 0x1200 - 0x1000 =
// 512 doesn't. A pixel lookup that finds no partner counts once as unpaired, and so does a vertex
// lookup replaced by another before its pixel lookup came.
TEST_F(ShaderCensus, PixelLookupPairsOnlyWithinFiveHundredTwelveBytesAfterTheVertexLookup) {
  struct Step {
    bool vertex;
    std::uint32_t lr;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int pairs, unpaired;
  };
  const std::vector<Case> cases = {
      {"32 bytes after", {{true, 0x1000}, {false, 0x1020}}, 1, 0},
      {"508 bytes after", {{true, 0x1000}, {false, 0x11FC}}, 1, 0},
      {"same lr", {{true, 0x1000}, {false, 0x1000}}, 0, 1},
      {"before", {{true, 0x1000}, {false, 0x0FE0}}, 0, 1},
      {"512 bytes after", {{true, 0x1000}, {false, 0x1200}}, 0, 1},
      {"vertex after vertex", {{true, 0x1000}, {true, 0x1100}, {false, 0x1120}}, 1, 1},
      {"pixel alone", {{false, 0x1020}}, 0, 1},
      {"second pixel finds nothing pending", {{true, 0x1000}, {false, 0x1020}, {false, 0x1040}}, 1, 1},
  };
  for (const Case& c : cases) {
    // The cases share one census, so each must start from zero and with no vertex lookup pending.
    ResetShaderCensusForTest();
    for (const Step& step : c.steps) step.vertex ? Vertex(step.lr) : Pixel(step.lr);
    const nlohmann::json summary = Summary();
    EXPECT_EQ(summary["pairs"], c.pairs) << c.what;
    EXPECT_EQ(summary["unpaired"], c.unpaired) << c.what;
    EXPECT_EQ(summary["file"], nullptr) << c.what;
  }
}

TEST_F(ShaderCensus, LookupsCountPerCallSiteAndKeyAndPairsOnlyOnTheirOwnThread) {
  Vertex(0x82100000);
  Vertex(0x82100200);  // the same key from a second call site
  Vertex(0x82100200);
  NoteShaderLookup(nullptr, kCensusPixel, 0x82100220, 0, kPixelResult, ReadWindow);  // no key record: not seen
  std::thread([] { Pixel(0x82100220); }).join();  // another thread has no vertex pending
  Pixel(0x82100220, kOtherKey);
  // A lookup without a result is still counted; its entry carries object 0.
  NoteShaderLookup(nullptr, kCensusPixel, 0x82100300, kOtherKey, 0, ReadWindow);  // found nothing
  const nlohmann::json summary = Summary();
  EXPECT_EQ(summary["vs_lookups"], 3);
  EXPECT_EQ(summary["ps_lookups"], 3);
  // Entries are told apart by stage, call site and key: two vertex sites, two keys at pixel site
  // 0x82100220, and one key at 0x82100300.
  EXPECT_EQ(summary["distinct"], 5);
  EXPECT_EQ(summary["unpaired"], 4);  // two vertex lookups followed by another, the other thread's, the last pixel one
  const nlohmann::json file = WrittenFile();
  ASSERT_EQ(file["lookups"].size(), 5u);
  const nlohmann::json& first = file["lookups"][0];  // pixel (stage 0) entries come first
  EXPECT_EQ(first["stage"], "ps");
  EXPECT_EQ(first["lr"], "82100220");
  EXPECT_EQ(first["class"], "00000202");
  EXPECT_EQ(first["key"], "00000000000b0104");
  EXPECT_EQ(first["category"], 4);
  EXPECT_EQ(first["object"], 0x82081400u);
  EXPECT_EQ(first["name"], "");  // not a registered shader object
  EXPECT_EQ(file["lookups"][2]["object"], 0);
  EXPECT_EQ(file["lookups"][4]["lr"], "82100200");
  EXPECT_EQ(file["lookups"][4]["count"], 2);
  ASSERT_EQ(file["pairs"].size(), 1u);
  // The pair is filed under the vertex lookup's call site, not the pixel lookup's 0x82100220.
  EXPECT_EQ(file["pairs"][0]["lr"], "82100200");
  EXPECT_EQ(file["pairs"][0]["vs_class"], "00000101");
  EXPECT_EQ(file["pairs"][0]["ps_key"], "00000000000c0005");
  EXPECT_EQ(file["pairs"][0]["count"], 1);
}

// One FNV-1a run over the bytes. Passing an earlier result as `state` continues that hash, so
// several pieces hash as if they were joined.
std::uint64_t Fnv(std::uint64_t state, const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t byte : bytes) state = (state ^ byte) * 0x100000001b3ull;
  return state;
}

std::vector<std::uint8_t> Ascending(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

std::string Hex64(std::uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

TEST_F(ShaderCensus, MaterialCapturesTakeTheKeyPairOnceAndHashKindAndBytes) {
  SceneWithMaterial(kMaterial);
  PPCContext ctx{};
  // Marker values that differ from what the material routine leaves behind, so a register that
  // isn't restored shows up below.
  ctx.r3.u64 = 0x11;
  ctx.r4.u64 = 0x44;
  ctx.r12.u64 = 0x1212;
  ctx.lr = 0x82105000;
  Vertex(0x1000);
  Pixel(0x1020);
  Capture(5, ctx);
  EXPECT_EQ(asked_material, kMaterial);
  EXPECT_EQ(ctx.r3.u64, 0x11u);
  EXPECT_EQ(ctx.r4.u64, 0x44u);
  EXPECT_EQ(ctx.r12.u64, 0x1212u);
  EXPECT_EQ(ctx.lr, 0x82105000u);
  EXPECT_EQ(ctx.cr, 0u);
  Capture(5, ctx);   // the keys went to the first capture
  Capture(10, ctx);  // the same bytes under another kind
  // The record bytes are still in guest memory, but the scene's material pointer is now 0, so they
  // can't be reached.
  SceneWithMaterial(0);
  Capture(14, ctx);  // no material: empty lists
  Store32(kSceneWord, 0);
  Capture(14, ctx);  // no scene: nothing at all
  const nlohmann::json summary = Summary();
  // Kinds 5, 5, 10 and 14 count; the call without a scene doesn't. Only the first had keys, and
  // the two of kind 5 share one entry, which leaves three materials.
  EXPECT_EQ(summary["captures"], 4);
  EXPECT_EQ(summary["captures_without_keys"], 3);
  EXPECT_EQ(summary["captures_without_block"], 1);
  EXPECT_EQ(summary["materials"], 3);

  std::vector<std::uint8_t> block(224);
  for (std::uint32_t i = 0; i < 224; ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  vantor::store_and_swap<std::uint32_t>(block.data() + 12, kTextures);
  const std::vector<std::uint8_t> record = Ascending(0xA0, 32), textures = Ascending(0x40, 64);
  // Recomputes the expected hash independently: the kind as four bytes, lowest first, then record,
  // block and texture set in that order. Without a material only the kind is hashed.
  const auto hash = [&](std::uint32_t kind, bool bytes) {
    std::uint64_t state = Fnv(0xcbf29ce484222325ull, {static_cast<std::uint8_t>(kind), 0, 0, 0});
    return bytes ? Fnv(Fnv(Fnv(state, record), block), textures) : state;
  };
  const nlohmann::json file = WrittenFile();
  ASSERT_EQ(file["materials"].size(), 3u);
  const nlohmann::json& first = file["materials"][0];
  EXPECT_EQ(first["category"], 5);
  EXPECT_EQ(first["hash"], Hex64(hash(5, true)));
  EXPECT_EQ(first["lr"], "82105000");
  // The entry was captured twice, but its key pair below counts once because the second capture
  // had no keys left to take.
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["material"], Hex(record));
  EXPECT_EQ(first["block"], Hex(block));
  EXPECT_EQ(first["texset"], Hex(textures));
  EXPECT_EQ(first["keys"], nlohmann::json::parse(
                               R"([{"vs_key":"00000000000a0003","ps_key":"00000000000b0104","count":1}])"));
  EXPECT_EQ(file["materials"][1]["category"], 10);
  EXPECT_EQ(file["materials"][1]["hash"], Hex64(hash(10, true)));
  EXPECT_EQ(file["materials"][1]["keys"].size(), 0u);
  const nlohmann::json& empty = file["materials"][2];
  EXPECT_EQ(empty["hash"], Hex64(hash(14, false)));
  EXPECT_EQ(empty["material"], "");
  EXPECT_EQ(empty["block"], "");
  EXPECT_EQ(empty["texset"], "");
}

TEST_F(ShaderCensus, ARecordOnTheFirstPageIsNotRead) {
  SceneWithMaterial(kMaterial);
  Store32(kMaterial + 12, 0x00000FC0);  // the texture set's address: below the first page's end plus its size
  PPCContext ctx{};
  // The set would end at 0xFC0 + 64 = 0x1000, inside the range ReadWindow answers with zeros. An
  // empty "texset" instead of 128 zero digits therefore shows that the census itself refused the
  // address.
  Capture(5, ctx);
  const nlohmann::json file = WrittenFile();
  EXPECT_EQ(file["materials"][0]["texset"], "");
  // The rest of the capture goes on: the 32-byte record is still there as 64 hex digits.
  EXPECT_EQ(file["materials"][0]["material"].get<std::string>().size(), 64u);
}

// A lookup is recorded and a folder is set, so only the false argument can be what keeps the file
// from being written.
TEST_F(ShaderCensus, DiagnosticsOffWritesNothing) {
  Vertex(0x1000);
  folder_ = fs::temp_directory_path() / ("shader-census-off-" + std::to_string(::getpid()));
  fs::create_directories(folder_);
  ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
  EXPECT_EQ(WriteShaderKeys(false), "");
  EXPECT_FALSE(fs::exists(folder_ / "shader-keys.json"));
}

TEST_F(ShaderCensus, AFileNotWrittenWholeIsReportedNull) {
  Vertex(0x1000);
  ::setenv("VANTOR_NATIVE_FRAME_DIR", "/nonexistent-census-folder", 1);
  EXPECT_EQ(Summary()["file"], nullptr);
  // A short write: the file may hold 16 bytes only.
  folder_ = fs::temp_directory_path() / ("shader-census-short-" + std::to_string(::getpid()));
  fs::create_directories(folder_);
  ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
  // The size limit is set in a child process, because it would otherwise hold for every file this
  // test program writes afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    // By default this signal ends the process when the limit is passed; ignored, it lets the write
    // fail with an error that the census can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child hands its verdict back as an exit code, since test failures recorded there
    // wouldn't reach the parent.
    const std::string summary = WriteShaderKeys(true);
    ::_exit(summary.ends_with("\"file\":null") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // file_size throws when the file is missing, so this also shows that the census had opened it
  // before the write fell short.
  EXPECT_LE(fs::file_size(folder_ / "shader-keys.json"), 16u);
}

}  // namespace
}  // namespace gpu
