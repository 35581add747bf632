// The package builder refuses inputs that do not match the contract, so a
// mismatch fails the build instead of reaching the renderer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so an edited file keeps its other bytes as they were. A
// file that cannot be opened yields an empty string, which makes the search in Replace fail.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The status is the raw value from pclose, not the exit code: on Linux an exit code of 1 arrives
// as 256. Compare it with 0 only.
struct ToolRun {
  int status;
  std::string output;
};

// Gives a test its own copy of the shader sources, so edits never touch the source tree. The
// SPIR-V folder is not copied; Pack reads it in place.
class ShaderPackageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("quenmark-shader-tool-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first also lets a test call SetUp again to drop earlier edits and outputs.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(QUENMARK_SHADER_SOURCE_DIR, dir_ / "src", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Changes the first match only. The assertion turns a stale search text into a test failure, but
  // it returns from this helper alone, not from the calling test.
  void Replace(const std::string& file, const std::string& from, const std::string& to) {
    const fs::path path = dir_ / "src" / file;
    std::string text = ReadFile(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(path, text);
  }

  // Runs the tool through the shell, hence the quotes around paths that may hold spaces. The
  // closing 2>&1 sends error messages into the pipe as well, where the refusal tests look for
  // them.
  ToolRun Pack() {
    const std::string command = std::string("\"") + QUENMARK_SHADER_TOOL + "\" --source-dir \"" +
                                (dir_ / "src").string() + "\" --spirv-dir \"" + QUENMARK_SHADER_SPIRV_DIR +
                                "\" --out-d3d12 \"" + (dir_ / "out/d3d12.qksc").string() + "\" --out-vulkan \"" +
                                (dir_ / "out/vulkan.qksc").string() + "\" --out-source \"" +
                                (dir_ / "out/embed.cpp").string() + "\" 2>&1";
    ToolRun run{0, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    // Waits for the tool to end, so its output files can be checked afterwards.
    run.status = ::pclose(pipe);
    return run;
  }

  fs::path dir_;
};

// The baseline for the refusals below: with unedited sources the tool succeeds. The fixture makes
// no "out" folder, so the tool has to create it.
TEST_F(ShaderPackageTool, PacksTheSourcesAsTheyAre) {
  const ToolRun run = Pack();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir_ / "out/vulkan.qksc"));
  EXPECT_TRUE(fs::exists(dir_ / "out/embed.cpp"));
}

TEST_F(ShaderPackageTool, RefusesModulesTheContractDoesNotAllow) {
  // One edit and the refusal it must cause: "from" becomes "to" in "file", an empty "to" deletes
  // the text, and "message" need only be part of the output.
  struct Case {
    const char* what;
    const char* file;
    const char* from;
    const char* to;
    const char* message;
  };
  // Most cases edit the contract and leave the modules alone, so messages show the module's real
  // value beside the altered one. In the push range case the last number is an end offset: bytes
  // 16..36 fit in 16..48 but not in 16..32.
  const Case cases[] = {
      {"capability dropped", "contract.txt", "require\tcapability\tStorageImageExtendedFormats\n", "",
       "fxaa_cs: capability StorageImageExtendedFormats is not allowed"},
      {"storage format changed", "contract.txt", "storage-image\tRgb10A2", "storage-image\tRgba8",
       "fxaa_cs: set 0 binding 0 has format Rgb10A2, the contract says Rgba8"},
      {"binding kind changed", "contract.txt", "binding\tui\t0\t1\tsampler", "binding\tui\t0\t1\tsampled-image",
       "ui_ps: set 0 binding 1 is sampler, the contract says sampled-image"},
      {"binding dropped", "contract.txt", "binding\tresolve\t0\t0\tsampled-image\t-\n", "",
       "set 0 binding 0 is not declared for layout group resolve"},
      {"fixed array length changed", "contract.txt", "binding\tdraw\t0\t0\tsampled-image\t32",
       "binding\tdraw\t0\t0\tsampled-image\t16", "set 0 binding 0 holds 32 descriptors, the contract says 16"},
      {"fixed array declared as run-time sized", "contract.txt", "binding\tdraw\t3\t0\tsampler\t32",
       "binding\tdraw\t3\t0\tsampler[]\t-", "set 3 binding 0 is sampler, the contract says sampler[]"},
      {"uniform block larger than declared", "contract.txt", "uniform-buffer\t4096", "uniform-buffer\t4000",
       "block of 4096 bytes exceeds the contract's 4000"},
      {"push range too short", "contract.txt", "push\teffect\tps\t16\t48", "push\teffect\tps\t16\t32",
       "guest_output_ffx_cas_resample_ps: push-constant bytes 16..36 are not within a push range"},
      {"push stage missing", "contract.txt", "push\tui\tvs\t0\t8", "push\tui\tps\t0\t8",
       "ui_vs: push-constant bytes 0..8"},
      {"vertex input without a location name", "vertex_inputs.txt", "TEXCOORD0 2", "TEXCOORD0 5",
       "reads vertex input location 2"},
      {"wrong stage for a pass", "passes.txt", "fxaa_cs\tcs", "fxaa_cs\tps", "fxaa_cs: entry point is not a ps shader"},
      {"fixture size field disagrees", "title/title_vs.fixture", "00000000 00000048 00000048", "00000000 0000004c 00000048",
       "container size field disagrees"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework ran SetUp once for the whole test; running it for each case keeps edits from
    // piling up and removes earlier outputs.
    SetUp();
    Replace(c.file, c.from, c.to);
    const ToolRun run = Pack();
    EXPECT_NE(run.status, 0);
    // A failing status alone could come from another fault, so the reason is checked too.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir_ / "out/vulkan.qksc"));
  }
}

}  // namespace
