// The draw capture through the real program on lavapipe, under a private X
// server with the validation layer watching: the stand-in title's scene whose
// pixel shader the shader package does not know. The first indexed draw is
// described before the title's routine runs, and its refusal dumps the
// unknown shader into the frame folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "title_shaders.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

// The words as the title keeps them in guest memory: big-endian.
template <std::size_t N>
void AppendBigEndian(std::vector<std::uint8_t>& bytes, const std::array<std::uint32_t, N>& words) {
  for (const std::uint32_t word : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Fnv64Hex(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::vector<nlohmann::json> Records(const fs::path& journal, const std::string& kind) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(ReadText(journal));
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record["kind"] == kind) found.push_back(std::move(record));
  }
  return found;
}

TEST(DrawCaptureProgram, TheFirstIndexedDrawIsDescribedAndAnUnknownShaderDumped) {
  namespace ts = title_shaders;
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path frames = folder.path / "frames", home = folder.path / "home";
  const fs::path journal = frames / "journal.jsonl";
  fs::create_directories(frames);
  fs::create_directories(home);
  ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SHADER", "unknown"},
                         {"QUENMARK_STANDIN_FRAMES", "5"},
                         {"VANTOR_NATIVE_DIAGNOSTICS", "1"},
                         {"VANTOR_NATIVE_FRAME_DIR", frames.string()},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  const fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
  const Outcome outcome = RunProgram(
      {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
       "--log_file=" + log.string(), "--native_renderer_bootstrap_path=" + journal.string(),
       "--show_startup_menu=false", "--check_for_updates=false", "--crash_reporting=false"},
      output, options);
  const std::string text = ReadText(output) + ReadText(log);
  // With the diagnostics on a refused draw stops the renderer.
  ASSERT_TRUE(outcome.exited && outcome.code == 86) << outcome.code << text;
  EXPECT_NE(text.find("DrawIndexedVertices-shader-not-identified"), std::string::npos) << text;

  std::vector<std::uint8_t> vertex_code, pixel_container, pixel_code;
  AppendBigEndian(vertex_code, ts::kVertexMicrocode);
  AppendBigEndian(pixel_container, ts::kUnknownPixelContainer);
  AppendBigEndian(pixel_code, ts::kPixelMicrocode);

  const auto captures = Records(journal, "native-d3d-draw-indexed-capture");
  ASSERT_EQ(captures.size(), 1u) << ReadText(journal);
  const nlohmann::json& capture = captures[0];
  EXPECT_EQ(capture["lr"], 0x82010C40u) << "the scene quad's call: " << capture;
  EXPECT_EQ(capture["primitive"], 4) << capture;
  EXPECT_EQ(capture["index_count"], 6) << capture;
  EXPECT_EQ(capture["before_original"], true) << capture;
  const nlohmann::json& vs = capture["vertex_shader"];
  EXPECT_EQ(vs["object"], ts::kVertexObject) << vs;
  EXPECT_EQ(vs["code_base"], ts::kVertexCodeBase) << vs;
  EXPECT_EQ(vs["code_size"], vertex_code.size()) << vs;
  EXPECT_EQ(vs["microcode_hex"], Hex(vertex_code)) << vs;
  EXPECT_EQ(vs["object_hex"].get<std::string>().size(), 2u * 872) << vs;
  const nlohmann::json& ps = capture["pixel_shader"];
  EXPECT_EQ(ps["object"], ts::kPixelObject) << ps;
  EXPECT_EQ(ps["virtual_size"], pixel_container.size()) << ps;
  EXPECT_EQ(ps["virtual_hex"], Hex(pixel_container)) << ps;
  EXPECT_EQ(ps["microcode_hex"], Hex(pixel_code)) << ps;

  const auto guards = Records(journal, "native-d3d-draw-guard");
  ASSERT_EQ(guards.size(), 1u) << ReadText(journal);
  const nlohmann::json& guard = guards[0];
  EXPECT_EQ(guard["reason"], "shader-not-identified") << guard;
  EXPECT_TRUE(guard["vs_dump"].is_null()) << "the vertex shader is known: " << guard;
  EXPECT_EQ(guard["ps_dump"], "written") << guard;
  EXPECT_EQ(guard["ps_sizes"], nlohmann::json::array({pixel_container.size(), pixel_code.size()})) << guard;
  const std::string hash = Fnv64Hex(pixel_container);
  EXPECT_EQ(guard["ps"]["hash"], hash) << guard;

  // The dump: the container as the title made it, then its microcode.
  std::ifstream dump(frames / ("shader-ps-" + hash + ".bin"), std::ios::binary);
  ASSERT_TRUE(dump.good()) << "no dump for " << hash;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(dump), std::istreambuf_iterator<char>()};
  std::vector<std::uint8_t> expected = pixel_container;
  expected.insert(expected.end(), pixel_code.begin(), pixel_code.end());
  EXPECT_EQ(bytes, expected);
  for (const auto& entry : fs::directory_iterator(frames))
    EXPECT_NE(entry.path().filename().string().rfind("shader-vs-", 0), 0u) << entry.path();

  EXPECT_NE(text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Validation Error"), std::string::npos) << text;
}

}  // namespace
