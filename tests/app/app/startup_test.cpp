// Start-up of the whole application in this process, on a private X server:
// the start-up failures about the game data end start-up with their message
// in an error box and exit code 1, after the window was made and torn down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <vantor/string_util.h>

#include "frame/runner.h"
#include "xvfb_display.h"

namespace {

class ApplicationStartup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new vantor::test::XvfbDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    folder_ = std::filesystem::temp_directory_path() /
              ("quenmark-startup-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // Runs the application with a game data root and the run's own folders;
  // answers the exit code. The boxes it showed (answered at once, as in every
  // test) are in `said_`.
  int Run(const std::string& game_data_root) {
    std::vector<std::string> arguments = {
        "quenmark",
        "--game_data_root=" + game_data_root,
        "--data_root=" + vantor::path_to_utf8(folder_ / "data"),
        "--user_data_root=" + vantor::path_to_utf8(folder_ / "user"),
        "--log_file=" + vantor::path_to_utf8(log_file()),
        "--gpu_plugin=xenos",
        "--show_startup_menu=false",
    };
    ::testing::internal::CaptureStderr();
    const int code = vantor::RunApplication(arguments, GetAppCreator());
    said_ = ::testing::internal::GetCapturedStderr();
    boxes_ = 0;
    for (std::size_t at = said_.find("quenmark: "); at != std::string::npos; at = said_.find("quenmark: ", at + 1)) {
      if (at == 0 || said_[at - 1] == '\n') ++boxes_;
    }
    return code;
  }
  // Whether the one box shown says `message`.
  bool OneBoxSays(const std::string& message) const {
    return boxes_ == 1 && said_.find("quenmark: " + message + "\n") != std::string::npos;
  }

  std::filesystem::path log_file() const { return folder_ / "quenmark.log"; }
  std::string LogText() const {
    std::ifstream in(log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static vantor::test::XvfbDisplay* display_;
  std::filesystem::path folder_;
  std::string said_;
  int boxes_ = 0;
};

vantor::test::XvfbDisplay* ApplicationStartup::display_ = nullptr;

// (No root at all is a program test: this binary's folder holds the shipped
// game, which the search beside the installation finds.)
TEST_F(ApplicationStartup, MissingGameDataEndsStartUpWithItsMessage) {
  const std::filesystem::path absent = folder_ / "absent";
  const std::filesystem::path empty_game = folder_ / "game without executable";
  std::filesystem::create_directories(empty_game);
  const std::filesystem::path fifo = folder_ / "game.iso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {vantor::path_to_utf8(absent), "--game_data_root does not exist: " + vantor::path_to_utf8(absent)},
      {vantor::path_to_utf8(fifo),
       "--game_data_root is neither a folder nor a regular file: " + vantor::path_to_utf8(fifo)},
      {vantor::path_to_utf8(empty_game),
       "Entrypoint XEX not found: " + vantor::path_to_utf8(empty_game / "default.xex")},
  };
  for (const auto& [root, message] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EQ(Run(root), 1);
    EXPECT_TRUE(OneBoxSays(message)) << said_;
    EXPECT_NE(LogText().find(message), std::string::npos) << "the message is logged too";
  }
}

// The box shows the location as given; the log keeps it on its line, escaped, so that
// a name cannot end the line and forge the next one.
TEST_F(ApplicationStartup, AGameLocationWithALineBreakStaysOnItsLogLine) {
  const std::string absent = vantor::path_to_utf8(folder_ / "absent\n[quenmark] forged");
  EXPECT_EQ(Run(absent), 1);
  EXPECT_TRUE(OneBoxSays("--game_data_root does not exist: " + absent)) << said_;
  const std::string log = LogText();
  const std::string escaped = vantor::path_to_utf8(folder_) + "/absent\\x0A[quenmark] forged";
  EXPECT_NE(log.find("--game_data_root does not exist: " + escaped), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[quenmark] forged"), std::string::npos) << log;
}

TEST_F(ApplicationStartup, RelativeGameDataRootCountsFromTheWorkingFolder) {
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  const int code = Run("a/./b/../c");
  std::filesystem::current_path(working);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(OneBoxSays("--game_data_root does not exist: " + vantor::path_to_utf8(folder_ / "a" / "c"))) << said_;
}

}  // namespace
