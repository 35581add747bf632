// The probe record of a translated draw: only draws that bind the probe
// texture get one, and its positions are read where the vertices are, with a
// negative vertex and a layout without a position giving zeros and null.
#include "gpu/d3d/translation_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/host/journal.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {
namespace {

constexpr std::uint32_t kProbe = 0x110000;

// The probe records a draw writes.
std::vector<nlohmann::json> Probes(const DrawCapture& capture, const DrawRequest& request, std::uint32_t probe) {
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / ("quenmark-probe-" + std::to_string(getpid()) + ".jsonl");
  std::filesystem::remove(journal);
  EXPECT_TRUE(host::OpenJournal(journal));
  RecordProbeDraw(capture, request, probe);
  host::CloseJournal();
  std::vector<nlohmann::json> records;
  std::ifstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    if (record["kind"] == "native-d3d-probe-draw") records.push_back(record);
  }
  std::filesystem::remove(journal);
  return records;
}

// Four vertices of x, y, z, w (w = 10 + vertex) with the position at offset 0.
DrawRequest Quad(const char* semantic, std::int32_t base_vertex) {
  DrawRequest request;
  request.vertex_elements = ShareVertexElements({VertexElement{semantic, 0, 3, 0, 0}});
  request.base_vertex = base_vertex;
  request.streams.resize(1);
  request.streams[0].stride = 16;
  for (int v = 0; v < 4; ++v) {
    const float vertex[4] = {v + 0.5f, -1.0f * v, 0.25f, 10.0f + v};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(vertex);
    request.streams[0].inline_bytes.insert(request.streams[0].inline_bytes.end(), bytes, bytes + 16);
  }
  request.textures.resize(1);
  request.textures[0].key = kProbe;
  return request;
}

TEST(ProbeRecord, OnlyTheProbedTextureGivesARecordOfTheDrawsPositionsAndConstants) {
  DrawCapture capture;
  capture.swap = 3;
  capture.lr = 0x82010C40;
  capture.count = 6;
  capture.vertex_trace.assign(64, 0);
  const float c0x = 2.5f;
  std::memcpy(capture.vertex_trace.data(), &c0x, 4);

  EXPECT_TRUE(Probes(capture, Quad("POSITION", 0), 0).empty()) << "no probe";
  EXPECT_TRUE(Probes(capture, Quad("POSITION", 0), kProbe + 0x1000).empty()) << "another texture";
  const std::uint64_t before = ProbeDrawCount();

  struct Case {
    const char* semantic;
    std::int32_t base_vertex;
    const char* positions;
  };
  const Case cases[] = {
      {"POSITION", 0, "[0.5,0,0.25,1.5,-1,0.25,2.5,-2,0.25,3.5,-3,0.25]"},
      // Vertex -1 has no bytes: zeros in its place.
      {"POSITION", -1, "[0,0,0,0.5,0,0.25,1.5,-1,0.25,2.5,-2,0.25]"},
      // Past the carried bytes of a stream that is not hosted: zeros.
      {"POSITION", 2, "[2.5,-2,0.25,3.5,-3,0.25,0,0,0,0,0,0]"},
      {"TEXCOORD", 0, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.semantic) + " " + std::to_string(c.base_vertex));
    capture.base_vertex = c.base_vertex;
    const auto records = Probes(capture, Quad(c.semantic, c.base_vertex), kProbe);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ((std::vector<std::uint64_t>{r["swap"], r["lr"], r["index_count"]}),
              (std::vector<std::uint64_t>{3, 0x82010C40, 6}));
    EXPECT_EQ(r["base_vertex"], c.base_vertex);
    EXPECT_EQ(r["positions"], nlohmann::json::parse(c.positions));
    ASSERT_EQ(r["c0_c3"].size(), 16u);
    EXPECT_EQ(r["c0_c3"][0], 2.5);
  }
  EXPECT_EQ(ProbeDrawCount(), before + std::size(cases)) << "every probed draw is counted";

  capture.vertex_trace.clear();  // fewer than 64 bytes: zeros
  const auto records = Probes(capture, Quad("POSITION", 0), kProbe);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["c0_c3"], nlohmann::json::parse("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"));
}

}  // namespace
}  // namespace gpu
