// CreateSurface and CreateTexture on a recording backend: the requests the
// headers give, formats without host surfaces, the stops, the record budget.
#include "gpu/resources/creation_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "gpu/host/journal.h"
#include "gpu/resources/resource_registry.h"

namespace gpu {
namespace {

// The comma expression runs setenv during static initialization, before main starts the first
// test, and a death-test child that re-executes the binary sets the variable again.
const bool diagnostics_on = (::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1), true);

// What the stand-in title's routines leave: a header at a fixed address.
std::uint32_t kHeader = 0;
std::array<std::uint32_t, 13> header_words{};
std::uint32_t returned_header = kHeader;

// Writes the words in guest byte order at kHeader but returns returned_header, so a test can
// report a failed or unreadable address while the stores still land in allocated memory.
void TitleRoutine(PPCContext& ctx, std::uint8_t* base) {
  for (std::uint32_t i = 0; i < header_words.size(); ++i) {
    vantor::store_and_swap<std::uint32_t>(base + kHeader + 4 * i, header_words[i]);
  }
  ctx.r3.u64 = returned_header;
}

// Word 9 holds each dimension minus one, width from bit 18 and height from bit 3: 1280 by 256
// gives 1279 << 18 | 255 << 3, or 0x13FC07F8. A height above 32768 would run into the width bits.
void SetSurfaceHeader(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                      std::uint32_t color_info) {
  header_words = {};
  header_words[0] = 3;
  header_words[7] = color_info;
  header_words[9] = ((width - 1) << 18) | ((height - 1) << 3);
  header_words[10] = format;
}

class CreationHooks : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    kHeader = memory_.SystemHeapAlloc(64, 64);
    ASSERT_NE(kHeader, 0u);
    returned_header = kHeader;
  }
  // The registry outlives the fixture, so an entry left under this header would make a later
  // creation at the same address stop on a live key. Release needs the generation that Find filled
  // in.
  void TearDown() override {
    ResourceEntry entry;
    if (Resources().Find(kHeader, entry)) Resources().Release(kHeader, entry.generation, entry);
    EngineFixture::TearDown();
  }
  // Passes the size as call arguments, separate from the size in the header words, so a test can
  // make the two disagree. The format is not passed here; it comes from the header.
  void CreateSurface(std::uint32_t width, std::uint32_t height, std::uint32_t multisample) {
    ctx_.r3.u64 = width;
    ctx_.r4.u64 = height;
    ctx_.r6.u64 = multisample;
    ctx_.lr = 0x82010750;
    CreateSurfaceHook(ctx_, base(), &TitleRoutine);
  }
};

TEST_F(CreationHooks, HeadersGiveTheirSurfaceRequests) {
  struct Case {
    std::uint32_t format, multisample;
    std::uint32_t samples, kind;
  };
  // Multisample values 0, 1 and 2 ask for 1, 2 and 4 samples, and 7 falls back to 1. Formats 22
  // and 23 give kind 1, format 6 gives kind 0.
  const Case cases[] = {{6, 0, 1, 0}, {22, 0, 1, 1}, {23, 1, 2, 1}, {6, 2, 4, 0}, {6, 7, 1, 0}};
  for (const Case& c : cases) {
    SetSurfaceHeader(1280, 256, c.format, 0);
    CreateSurface(1280, 256, c.multisample);
    ResourceEntry entry;
    ASSERT_TRUE(Resources().Find(kHeader, entry));
    EXPECT_TRUE(entry.host_surface);
    EXPECT_EQ(Resources().SampleCount(kHeader), c.samples);
    // Frees the key for the next case, which uses the same header address.
    Resources().Release(kHeader, entry.generation, entry);
  }
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->created_surfaces.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SurfaceDescription& got = script_->created_surfaces[i];
    EXPECT_EQ(got.key, kHeader);
    EXPECT_EQ(got.width, 1280u);
    EXPECT_EQ(got.height, 256u);
    EXPECT_EQ(got.guest_format, cases[i].format);
    EXPECT_EQ(got.samples, cases[i].samples) << i;
    EXPECT_EQ(got.kind, cases[i].kind) << i;
  }
}

// The record budget is process-wide, so the record is read in a fresh process.
TEST_F(CreationHooks, AGammaColourFormatIsRegisteredWithoutHostSurface) {
  // The threadsafe style re-executes the binary for the child, so its budget starts unspent. The
  // child exits with 2 if the journal cannot be opened, 1 on a wrong result and 0 on the expected
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Bit 16 of header word 7 selects the gamma format. The journal is closed before its first line
  // is read back, and _Exit ends the child without running the fixture's teardown.
  EXPECT_EXIT(
      {
        const auto path = std::filesystem::temp_directory_path() /
                          ("quenmark-creation-" + std::to_string(::getpid()) + ".jsonl");
        host::CloseJournal();
        if (!host::OpenJournal(path)) std::_Exit(2);
        SetSurfaceHeader(1280, 256, 6, 1u << 16);
        CreateSurface(1280, 256, 0);
        host::CloseJournal();
        ResourceEntry entry;
        const bool registered =
            Resources().Find(kHeader, entry) && !entry.host_surface && script_->Count("CreateSurface") == 0;
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        std::filesystem::remove(path);
        const auto record = nlohmann::json::parse(line);
        const bool recorded = record["kind"] == "native-d3d-surface" &&
                              record["engine"]["field"] == "RB_COLOR_INFO.color_format_gamma" &&
                              record["engine"]["created"] == false && record["width"] == 1280 &&
                              record["lr"] == 0x82010750u;
        std::_Exit(registered && recorded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CreationHooks, AFailedTitleRoutineChangesNothing) {
  // The routine still writes a valid header, so only the zero result tells both hooks to leave the
  // registry and the backend alone.
  returned_header = 0;
  SetSurfaceHeader(1280, 256, 6, 0);
  CreateSurface(1280, 256, 0);
  CreateTextureHook(ctx_, base(), &TitleRoutine);
  EXPECT_EQ(Resources().Stats().substr(0, 9), "\"live\":0,");
  EXPECT_EQ(script_->Count("CreateSurface"), 0u);
}

TEST_F(CreationHooks, Stops) {
  SetSurfaceHeader(1280, 256, 22, 0);
  EXPECT_STOP(CreateSurface(1280, 720, 0), "D330-header-size-mismatch", 88);
  SetSurfaceHeader(1280, 256, 7, 0);  // uncovered formats are checked too
  EXPECT_STOP(CreateSurface(1281, 256, 0), "D330-header-size-mismatch", 88);
  SetSurfaceHeader(1280, 256, 6, 0);
  script_->Answer("CreateSurface", false, "{\"refused\":true}");
  EXPECT_STOP(CreateSurface(1280, 256, 0), "D330-own-surface-unproved", 88);
  returned_header = 0x7FFFF000;  // nothing committed there
  EXPECT_STOP(CreateSurface(1280, 256, 0), "D330-header-unreadable", 88);
  EXPECT_STOP(CreateTextureHook(ctx_, base(), &TitleRoutine), "D210-header-unreadable", 88);
  returned_header = kHeader;
  // This first texture call registers the header and returns. The second then meets its live key,
  // and so does the surface call below, since both kinds share one key space.
  CreateTextureHook(ctx_, base(), &TitleRoutine);
  EXPECT_STOP(CreateTextureHook(ctx_, base(), &TitleRoutine), "D210-header-key-live", 88);
  SetSurfaceHeader(1280, 256, 7, 0);  // no host surface: the registry decides
  EXPECT_STOP(CreateSurface(1280, 256, 0), "D330-header-key-live", 88);
}

TEST_F(CreationHooks, WithoutDispatcherACoveredSurfaceStops) {
  // TearDown calls this again, which does nothing once no dispatcher is active.
  Unpublish();
  SetSurfaceHeader(1280, 256, 6, 0);
  EXPECT_STOP(CreateSurface(1280, 256, 0), "D330-own-surface-unproved", 88);
}

// The budget is process-wide, so the count runs in a fresh process.
TEST_F(CreationHooks, TheTwentyFifthCreationRecordIsNotWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto path = std::filesystem::temp_directory_path() /
                          ("quenmark-creation-budget-" + std::to_string(::getpid()) + ".jsonl");
        host::CloseJournal();
        if (!host::OpenJournal(path)) std::_Exit(2);
        SetSurfaceHeader(1280, 256, 6, 0);
        for (int i = 0; i < 13; ++i) {
          // Thirteen rounds attempt 26 records in alternation. The first 24 are 12 of each kind,
          // and the thirteenth surface is the twenty-fifth.
          CreateSurface(1280, 256, 0);
          ResourceEntry entry;
          Resources().Find(kHeader, entry);
          // Surface and texture use the same key, so each is released before the next creation.
          Resources().Release(kHeader, entry.generation, entry);
          CreateTextureHook(ctx_, base(), &TitleRoutine);
          Resources().Find(kHeader, entry);
          Resources().Release(kHeader, entry.generation, entry);
        }
        host::CloseJournal();
        std::ifstream in(path);
        int surfaces = 0;
        int textures = 0;
        for (std::string line; std::getline(in, line);) {
          const auto kind = nlohmann::json::parse(line)["kind"];
          surfaces += kind == "native-d3d-surface";
          textures += kind == "native-d3d-texture";
        }
        std::filesystem::remove(path);
        std::_Exit(surfaces == 12 && textures == 12 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CreationRecords, AnEmptyEngineReportIsNull) {
  // The report becomes the value of a JSON member, so an empty one has to turn into null to keep
  // the record parseable; other text passes unchanged.
  EXPECT_EQ(EngineMember(""), "null");
  EXPECT_EQ(EngineMember("{\"created\":true}"), "{\"created\":true}");
}

}  // namespace
}  // namespace gpu
