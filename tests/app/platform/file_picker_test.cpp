#include "platform/file_picker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A stand-in zenity on a private PATH: it records its arguments and answers
// with the given output and exit code.
class FilePicker : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("file-picker-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    if (const char* path = ::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(folder_);
  }
  void FakeZenity(const std::string& output, int code) {
    const std::filesystem::path script = folder_ / "zenity";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (folder_ / "args").string()
                          << "'\nprintf '" << output << "'\nexit " << code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::string Arguments() const {
    std::ifstream in(folder_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder_;
  std::string saved_path_;
};

TEST_F(FilePicker, AnswersChosenCancelledOrFailed) {
  struct Case {
    const char* output;
    int code;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/games/Corvanth disc.iso\\n", 0, "/games/Corvanth disc.iso", ""},
      {"Gtk-WARNING: no theme\\n/games/default.xex\\n", 0, "/games/default.xex", ""},
      {"", 1, "", ""},
      {"", 5, "", "The file picker could not open"},
      {"\\n", 0, "", "The selected path could not be read"},
  };
  for (const Case& c : cases) {
    FakeZenity(c.output, c.code);
    const quenmark::platform::PickedPath picked = quenmark::platform::PickPath(false, "Game", "All files");
    EXPECT_EQ(picked.path, c.path) << c.output;
    EXPECT_EQ(picked.error, c.error) << c.output;
  }
}

TEST_F(FilePicker, FileModeOffersTheTwoFiltersAndFolderModeNone) {
  FakeZenity("/x\\n", 0);
  quenmark::platform::PickPath(false, "Xbox 360 game (*.iso; default.xex)", "All files");
  EXPECT_EQ(Arguments(),
            "--file-selection\n--modal\n--file-filter=Xbox 360 game (*.iso; default.xex) | *.iso default.xex\n"
            "--file-filter=All files | *\n");
  quenmark::platform::PickPath(true, "unused", "unused");
  EXPECT_EQ(Arguments(), "--file-selection\n--modal\n--directory\n");
}

TEST_F(FilePicker, WithoutZenityThePickerIsUnavailable) {
  const quenmark::platform::PickedPath picked = quenmark::platform::PickPath(true, "", "");
  EXPECT_EQ(picked.path, "");
  EXPECT_EQ(picked.error, "The file picker is unavailable");
}

}  // namespace
