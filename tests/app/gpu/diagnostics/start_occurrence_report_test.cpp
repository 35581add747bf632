/*
 * Feeds the start occurrence report a hand-made accepted run and checks its journal record, the
 * files it dumps and the summary it leaves for the stop. The fixture fills a small part of guest
 * physical memory and opens a journal in a temporary folder. Run copies its retained bytes from
 * that memory, and Report then has the code under test compare the two, so a test that changes
 * guest bytes between those calls sees retention fail.
 */
#include "gpu/diagnostics/start_occurrence_report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/host/journal.h"

namespace gpu {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPhysicalView = 0x100000000ull;
// Covers the addresses below: the highest is the pixel code at 0x301000. The atlas takes 0x40000
// bytes from 0x200000 and so ends before the vertex code at 0x300000.
constexpr std::size_t kPhysicalBytes = 0x400000;  // the part of physical memory the report reads here
constexpr std::uint32_t kVertices = 0x100000, kIndices = 0x101000, kAtlas = 0x200000, kVsCode = 0x300000,
                        kPsCode = 0x301000;

// A guest memory base whose physical view holds the accepted run's inputs;
// the reservation is sparse, only touched pages take memory.
class StartOccurrenceReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    size_ = kPhysicalView + kPhysicalBytes;
    void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(mapping);
    for (std::uint32_t i = 0; i < 1024; ++i) Physical(kVertices)[i] = static_cast<std::uint8_t>(i * 3);
    for (std::uint32_t i = 0; i < 192; ++i) Physical(kIndices)[i] = static_cast<std::uint8_t>(i);
    // Only the first 0x1000 bytes of the atlas are set; the rest stays zero from the fresh
    // mapping, which gives the nonzero count of 0x1000 checked later.
    std::memset(Physical(kAtlas), 0x5A, 0x1000);
    std::memset(Physical(kVsCode), 0x11, 64);
    std::memset(Physical(kPsCode), 0x22, 32);
    folder_ = fs::temp_directory_path() / ("start-report-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("VANTOR_NATIVE_FRAME_DIR", folder_.c_str(), 1);
    // Closes a journal that may still be open in this process, so that the records go into this
    // test's folder.
    host::CloseJournal();
    ASSERT_TRUE(host::OpenJournal(folder_ / "journal.jsonl"));
  }
  void TearDown() override {
    host::CloseJournal();
    ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    fs::remove_all(folder_);
    ::munmap(base_, size_);
  }

  std::uint8_t* Physical(std::uint32_t address) { return base_ + kPhysicalView + address; }

  // Five records as the census kept them, and the last draw's facts.
  StartRunAccepted Run() {
    StartRunAccepted accepted;
    accepted.accepted = true;
    accepted.occurrence = 1;
    for (std::uint64_t i = 0; i < 5; ++i) {
      StartDraw& d = accepted.run.emplace_back();
      d.own_draw = 20 + i;
      d.swap = 3;
      d.fence = 40 + i;
      d.c40 = {0x3F400000, 0, 0x80000000, 0x3F800000};
      // A copy, not a view: later changes to guest memory do not reach it, and the retention check
      // depends on that.
      d.vertices.assign(Physical(kVertices), Physical(kVertices) + 1024);
      d.indices.assign(Physical(kIndices), Physical(kIndices) + 192);
      d.vs_constants.assign(4096, 1);
      d.ps_constants.assign(4096, 2);
      d.census = "\"own_draw\":" + std::to_string(d.own_draw);
      d.before = "null";
      d.vertex_address = kVertices;
      d.index_physical = kIndices;
      d.atlas_physical = kAtlas;
      // The atlas is retained as a hash over all 0x40000 bytes, not as a copy, so the range here
      // must match the one the report hashes.
      d.atlas_fnv = StartFnv(std::vector<std::uint8_t>(Physical(kAtlas), Physical(kAtlas) + 0x40000));
      d.request_sha256 = std::string(64, 'a');
      d.copies = "{}";
      d.candidate = "{}";
      d.variation = d.policy = "null";
    }
    return accepted;
  }

  nlohmann::json Report(const StartRunAccepted& accepted) {
    StartProbeInput input;
    input.vs_record = {0, kVsCode, 64};
    input.ps_record = {0, kPsCode, 32};
    input.vertex_address = kVertices;
    input.vertex_extent = 1024;
    input.shader_text = "\"vs\":{}";
    input.engine_text = "{\"drawn\":true}";
    StartCensusFacts facts;
    facts.fetch0 = {0x08000002, kAtlas | 2, 0x001FE3FF, 0x00A80248, 3, 0x218};
    StartIsolated isolated;
    isolated.ok = true;
    isolated.width = 1280;
    isolated.height = 720;
    isolated.rgba_file = "start-isolated-1280x720.rgba";
    isolated.rgba_sha256 = std::string(64, 'b');
    ReportStartOccurrence(base_, input, facts, accepted, isolated);
    // The journal is still open while it is read back, so the record must already have reached the
    // file. It holds one JSON object per line, and the last line is the report just made.
    std::ifstream in(folder_ / "journal.jsonl");
    nlohmann::json last;
    for (std::string line; std::getline(in, line);) last = nlohmann::json::parse(line);
    EXPECT_EQ(last["kind"], "native-d3d-start-occurrence");
    return last;
  }

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  fs::path folder_;
};

TEST_F(StartOccurrenceReportTest, DumpsTwentyThreeFilesAndHandsOnTheStopSummary) {
  const nlohmann::json report = Report(Run());
  const std::vector<std::string> files = report["files"];
  // Five draws with four files each make 20, followed by the atlas, the vertex code and the pixel
  // code. File 19 is therefore the last file of draw 4.
  ASSERT_EQ(files.size(), 23u);
  EXPECT_EQ(files[0], "start-occurrence-draw0-vertices.bin");
  EXPECT_EQ(files[19], "start-occurrence-draw4-ps-constants.bin");
  EXPECT_EQ(files[22], "start-occurrence-ps.ucode");
  const std::vector<std::uintmax_t> sizes = {1024, 192, 4096, 4096};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(fs::file_size(folder_ / files[i]), sizes[i % 4]) << files[i];
  EXPECT_EQ(fs::file_size(folder_ / files[20]), 262144u);
  EXPECT_EQ(fs::file_size(folder_ / files[21]), 64u);
  EXPECT_EQ(report["retention"]["all"], true);
  EXPECT_EQ(report["atlas"]["nonzero"], 0x1000);
  EXPECT_EQ(report["shaders"]["ps_code"]["bytes"], 32);
  EXPECT_EQ(report["a1"]["red_words_equal"], true);
  EXPECT_EQ(report["engine"]["drawn"], true);
  EXPECT_TRUE(report["variation"].is_null());

  {
    // The journal mutex is held for the write of the provenance file and released at the end of
    // this block, before the file is read.
    std::lock_guard lock(host::JournalMutex());
    host::WriteLiveProvenance(86);
  }
  const auto provenance = nlohmann::json::parse(std::ifstream(folder_ / "live-provenance.json"));
  EXPECT_EQ(provenance["stop"], "native-d3d-start-occurrence");
  // 1280 * 720 * 4 bytes, the size of the isolated image described in Report, though the test puts
  // no such image in the folder.
  EXPECT_EQ(provenance["rgba"]["bytes"], 3686400);
  EXPECT_EQ(provenance["variation"], "none");
  EXPECT_EQ(provenance["occurrence"]["fences_normal"], nlohmann::json::array({40, 41, 42, 43, 44}));
}

TEST_F(StartOccurrenceReportTest, GuestBytesChangedSinceTheCensusFailRetention) {
  const StartRunAccepted accepted = Run();
  // Must come after Run, or the retained copy would hold the changed byte too. All five draws
  // share one vertex address, so this one byte fails the vertices of each, while indices and atlas
  // still match.
  Physical(kVertices)[100] ^= 0xFF;
  const nlohmann::json report = Report(accepted);
  EXPECT_EQ(report["retention"]["all"], false);
  for (const auto& draw : report["retention"]["draws"]) {
    EXPECT_EQ(draw["vertices"], false);
    EXPECT_EQ(draw["indices"], true);
    EXPECT_EQ(draw["atlas"], true);
  }
}

TEST_F(StartOccurrenceReportTest, WithoutAFrameFolderNothingIsWritten) {
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  const nlohmann::json report = Report(Run());
  // The list keeps its 23 places, with an empty name for each file that was not written. The
  // journal was opened during setup, so the record itself still arrives.
  EXPECT_EQ(report["files"], nlohmann::json(std::vector<std::string>(23, "")));
  EXPECT_FALSE(fs::exists(folder_ / "start-occurrence-atlas.bin"));
}

}  // namespace
}  // namespace gpu
