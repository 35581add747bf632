// A downloadable-content package whose module is signed with a developer
// console's key, through the real program on a private 1280 x 720 X server with
// the validation layer watching. The package dropped into the "dlc" folder is
// installed, the title loads its module from the content tree and the runtime
// refuses it: the refusal list and the "dlc-refusal" event name the package.
// The next start moves the package aside and tells the player, and the title
// goes on without its module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "dlc_files.h"
#include "program_runner.h"
#include "root_screen.h"
#include "x_keyboard.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::TestFolder;

constexpr const char* kPackage = "valdrune_extra";
constexpr const char* kModule = "extra.xex";

// A module image encrypted with the all-zero (development) key, page hashes
// present so that the key is recognised.
quenmark::fixtures::Bytes DevkitModule() {
  quenmark::fixtures::XexOptions xex;
  xex.module_flags = 0x8;
  xex.original_name = "extra.dll";
  xex.lzx_compression = true;
  xex.image_size = 0x30000;
  xex.lzx_block_size = 0x9000;
  xex.master_key = quenmark::fixtures::AesKey{};
  xex.page_descriptors = true;
  xex.small_pages = true;
  xex.pages_per_descriptor = 4;
  return quenmark::fixtures::BuildXex(xex);
}

// The "dlc-refusal" events of every session under the data folder.
std::vector<json> RefusalEvents(const fs::path& data) {
  std::vector<json> events;
  std::error_code error;
  for (fs::recursive_directory_iterator walk(data / "incidents", error), end; !error && walk != end;
       walk.increment(error)) {
    if (walk->path().filename() != "events.jsonl") continue;
    std::istringstream lines(ReadText(walk->path()));
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("operation", "") == "dlc-refusal") events.push_back(std::move(event));
    }
  }
  return events;
}

// The text on the screen as the OCR engine (tesseract) reads it.
std::string ScreenText(const vantor::test::XwdScreen& screen, const fs::path& base) {
  const fs::path image = base.string() + ".ppm";
  vantor::test::WritePpm(screen, image);
  if (!vantor::test::RecognizeText(image, base)) return {};
  return ReadText(base.string() + ".txt");
}

void ExpectCleanVulkanRun(const std::string& output) {
  EXPECT_NE(output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << output;
  EXPECT_EQ(output.find("Validation Error"), std::string::npos) << output;
}

TEST(RefusedDlcModuleProgram, TheRefusedPackageIsRecordedThenMovedAsideAndTheNoticeShown) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path data = folder.path / "data", home = folder.path / "home";
  fs::create_directories(home);
  quenmark::fixtures::StfsOptions package;
  package.display_name = u"Valdrune Extra";
  package.entries = {{kModule, -1, false, DevkitModule()}, {"readme.txt", -1, false, {'x'}}};
  quenmark::dlc::testing::WriteBytes(data / "dlc" / kPackage, quenmark::fixtures::BuildStfsPackage(package));
  const fs::path tree = data / "user" / "0000000000000000" / "4A3C91B2";
  const fs::path aside = data / "dlc-refused";

  ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SCENE", "dlc-module"},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  const std::vector<std::string> arguments = {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                              "--data_root=" + data.string(), "--crash_reporting=false"};

  // First start: installed, loaded, refused and recorded; the title's 120 frames end it.
  const fs::path first_output = folder.path / "first.txt";
  const quenmark::testing::Outcome first = quenmark::testing::RunProgram(arguments, first_output, options);
  const std::string first_log = quenmark::testing::ProgramOutput(first_output, data);
  EXPECT_EQ(first.code, 0) << first_log;
  ExpectCleanVulkanRun(first_log);
  EXPECT_TRUE(fs::is_regular_file(tree / "00000002" / kPackage / kModule)) << first_log;
  const std::size_t failed = first_log.find("XEX load failed with code ");
  ASSERT_NE(failed, std::string::npos) << first_log;
  EXPECT_NE(first_log.find("devkit encryption key", failed), std::string::npos);
  EXPECT_NE(first_log.find("Registering module: extra.xex", failed), std::string::npos) << first_log;
  EXPECT_NE(first_log.find("Title: the downloadable content's module was not loaded"), std::string::npos);
  const json list = json::parse(ReadText(data / "dlc-refused.json"), nullptr, false);
  EXPECT_EQ(list, json::parse(R"({"refused":[{"module":"extra.xex","name":"","package":"valdrune_extra"}]})"))
      << list.dump();
  std::vector<json> events = RefusalEvents(data);
  ASSERT_EQ(events.size(), 1u) << first_log;
  EXPECT_EQ(events[0].value("state", ""), "recorded");
  EXPECT_EQ(events[0].value("detail", ""), kModule);
  EXPECT_FALSE(fs::exists(aside)) << "nothing is moved while the game runs";

  // Next start: the package is not installed again, its folder and header go
  // aside, and the notice names it once the title runs.
  options.environment.push_back({"QUENMARK_STANDIN_FRAMES", "0"});
  const fs::path next_output = folder.path / "next.txt";
  const pid_t pid = quenmark::testing::StartProgram(arguments, next_output, options);
  const bool shown = quenmark::testing::WaitForText(next_output, "[quenmark] Refused DLC notice shown", 120);
  EXPECT_TRUE(shown) << ReadText(next_output);
  if (shown) {
    const fs::path text = folder.path / "notice";
    const auto notice_says = [&](const vantor::test::XwdScreen& screen) {
      // The OCR engine reads only a screen with the dialog on it (its red
      // left border on the middle row of the centred box).
      const vantor::test::XwdPixel border = screen.At(341, 360);
      if (border.r < 170 || border.g > 80 || border.b > 80) return false;
      const std::string words = ScreenText(screen, text);
      return words.find("Valdrune Extra") != std::string::npos && words.find("development build") != std::string::npos;
    };
    EXPECT_TRUE(vantor::test::WaitForRootScreen(folder.path / "screen.xwd", notice_says, 120))
        << "the notice reads:\n" << ReadText(text.string() + ".txt");
    EXPECT_TRUE(quenmark::testing::PressKey("Return")) << "no program window";
  }
  std::system("xdotool key alt+F4 alt+F4");
  const quenmark::testing::Outcome next = quenmark::testing::WaitForProgram(pid, std::chrono::seconds(60));
  const std::string next_log = ReadText(next_output);
  EXPECT_EQ(next.code, 0) << next_log;
  ExpectCleanVulkanRun(next_log);
  EXPECT_NE(next_log.find("[quenmark] DLC package not installed: valdrune_extra carries a devkit module"),
            std::string::npos)
      << next_log;
  EXPECT_NE(next_log.find("[quenmark] DLC package valdrune_extra (\"Valdrune Extra\") moved to " + aside.string() +
                          ": it carries a devkit extra.xex"),
            std::string::npos)
      << next_log;
  EXPECT_FALSE(fs::exists(tree / "00000002" / kPackage));
  EXPECT_FALSE(fs::exists(tree / "Headers" / "00000002" / (std::string(kPackage) + ".header")));
  EXPECT_TRUE(fs::is_regular_file(aside / kPackage / kModule));
  EXPECT_EQ(fs::file_size(aside / (std::string(kPackage) + ".header")), 328u);
  EXPECT_EQ(json::parse(ReadText(data / "dlc-refused.json"), nullptr, false)["refused"][0].value("name", ""),
            "Valdrune Extra");
  EXPECT_NE(next_log.find("Title: the downloadable content's module was not loaded: C000000F"), std::string::npos)
      << "the title goes on without the module";
  EXPECT_EQ(RefusalEvents(data).size(), 1u) << "no module was refused again";
}

}  // namespace
