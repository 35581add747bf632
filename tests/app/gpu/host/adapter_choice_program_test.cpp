// The graphics card chosen by name, through the real program on a system whose
// Direct3D 12 library is the software device (put in the place of the absent
// one the program ships with): its adapters are a software one, a remote one,
// one without Direct3D 12 and two hardware cards, one of them listed twice.
// The emulated path turns the name into the runtime's adapter index for the
// start-up, and the setup screen's graphics-card row offers the hardware cards
// once each once Direct3D 12 is the chosen graphics API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "screen_program_fixture.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;

constexpr const char* kProfile = R"({"adapters": [
  {"description": "Quenmark Software Adapter", "flags": 2},
  {"description": "Remote Card", "flags": 1},
  {"description": "No 12 Card", "flags": 0, "direct3d12": false},
  {"description": "Card A", "flags": 0},
  {"description": "Card B", "flags": 0},
  {"description": "Card A", "flags": 0}]})";

using quenmark::testing::Orange;
// The restart dialog's LATER, focused, over the panel of a 1280 x 720 screen.
bool LaterOffered(const vantor::test::XwdScreen& screen) { return Orange(screen.At(400, 396)); }

class AdapterChoiceProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  void SetUp() override {
    ScreenProgramTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(profile_) << kProfile;
  }
  // The software device in the place of the program's Direct3D 12 library.
  void WithSoftwareDirect3D12() {
    environment_.emplace_back("LD_LIBRARY_PATH", SOFTWARE_D3D12_FOLDER);
    environment_.emplace_back("QUENMARK_D3D12_SOFTWARE_PROFILE", profile_.string());
  }
  std::vector<std::string> Arguments(const fs::path& program) const {
    return {program.string(), "--log_file=" + log_.string(), "--data_root=" + data_.string()};
  }
  // The graphics_device value quenmark.toml holds, none before the file has one.
  std::optional<std::string> SavedDevice() const {
    static const std::regex line(R"re(graphics_device = '([^']*)')re");
    std::smatch match;
    const std::string text = ReadText(data_ / "quenmark.toml");
    if (!std::regex_search(text, match, line)) return std::nullopt;
    return match[1].str();
  }
  bool WaitForSaved(const char* key, const std::string& value) const {
    for (int i = 0; i < 100; ++i) {
      if (ReadText(data_ / "quenmark.toml").find(std::string(key) + " = '" + value + "'") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Press(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  const fs::path profile_ = folder_.path / "adapters.json";
};

// The emulated path, one start per name: the warning logged, and the adapter
// index the runtime's graphics processor is set up on (back to its own value
// after the start-up). Without the software library the factory is
// unsupported and nothing changes, as on a player's system.
TEST_F(AdapterChoiceProgram, TheEmulatedPathTakesTheNamedCardsIndexForTheStartUp) {
  struct Case {
    bool software_library;
    const char* name;
    const char* adapter;  // the index the graphics processor is set up on
    const char* warning;  // the graphics_device line logged, or none
  };
  const Case cases[] = {
      {true, "Quenmark Software Adapter", "-1", "not found; the automatic choice is used"},
      {true, "No 12 Card", "-1", "has no Direct3D 12; the automatic choice is used"},
      {true, "Remote Card", "1", nullptr},
      {true, "Card A", "3", nullptr},
      {true, "Card C", "-1", "not found; the automatic choice is used"},
      {false, "Card A", "-1", nullptr},
  };
  const quenmark::testing::EnvironmentChanges plain = environment_;
  for (const Case& c : cases) {
    environment_ = plain;
    if (c.software_library) WithSoftwareDirect3D12();
    fs::remove(log_);
    quenmark::testing::ProgramOptions options;
    options.environment = environment_;
    std::vector<std::string> arguments = Arguments(QUENMARK_PROGRAM);
    arguments.insert(arguments.end(), {"--game_data_root=" GAME_FOLDER, "--show_startup_menu=false",
                                       "--renderer=xenos", std::string("--graphics_device=") + c.name});
    const quenmark::testing::Outcome ended = quenmark::testing::RunProgram(arguments, output_, options);
    const std::string log = ReadText(log_);
    EXPECT_EQ(ended.code, 0) << c.name << "\n" << Everything();
    EXPECT_NE(log.find(std::string("Graphics processor on Direct3D 12 adapter ") + c.adapter + " "), std::string::npos)
        << c.name << "\n" << log;
    const std::string warned = std::string("[quenmark] graphics_device \"") + c.name + "\" ";
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(warned + c.warning), std::string::npos) << c.name << "\n" << log;
    } else {
      EXPECT_EQ(log.find(warned), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// The setup screen on the Vulkan renderer with Direct3D 12 the saved graphics
// API: SETTINGS, the display tab, its graphics-card row stepped through. Each
// step is saved at once, so quenmark.toml names the card offered.
TEST_F(AdapterChoiceProgram, TheCardRowOffersTheHardwareCardsOfTheSystemsDirect3D12OnceEach) {
  WithSoftwareDirect3D12();
  // The saved choice is Direct3D 12; this start runs on Vulkan all the same.
  fs::create_directories(data_);
  std::ofstream(data_ / "quenmark.toml") << "native_backend = \"d3d12\"\n";
  quenmark::testing::ProgramOptions options;
  options.environment = environment_;
  std::vector<std::string> arguments = Arguments(quenmark::testing::InstallCopy(QUENMARK_PROGRAM, folder_.path / "install"));
  arguments.insert(arguments.end(), {"--renderer=native", "--native_backend=vulkan"});
  pid_ = quenmark::testing::StartProgram(arguments, output_, options);
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Setup presentation ready", 90)) << Everything();
  EXPECT_NE(ReadText(log_).find("[quenmark] Renderer: native; backend: vulkan"), std::string::npos) << Everything();
  ASSERT_TRUE(WaitForScreen([](const vantor::test::XwdScreen& screen) { return Orange(screen.At(470, 353)); }))
      << "the setup screen's first item has no focus";
  Press({"Down", "Return"});
  ASSERT_TRUE(WaitForScreen([](const vantor::test::XwdScreen& screen) { return Orange(screen.At(300, 119)); }))
      << "SETTINGS does not open the panel";
  Press({"Next", "Down"});
  std::vector<std::string> offered;
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::string> before = SavedDevice();
    Press({"Right"});
    for (int wait = 0; wait < 30 && SavedDevice() == before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    offered.push_back(SavedDevice().value_or("(none)"));
    // A card is used from the next start: LATER (the dialog's focused button) keeps the panel.
    if (WaitForScreen(LaterOffered, 3)) Press({"Return"});
  }
  // After the automatic choice: the two cards, then the row's end (it stays or
  // comes back to the automatic choice). Software, remote, cards without
  // Direct3D 12 and the second "Card A" are not offered.
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0], "Card A") << ReadText(data_ / "quenmark.toml");
  EXPECT_EQ(offered[1], "Card B") << ReadText(data_ / "quenmark.toml");
  EXPECT_TRUE(offered[2] == "Card B" || offered[2].empty()) << offered[2];
  const std::string everything = Everything();
  EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
}

}  // namespace
