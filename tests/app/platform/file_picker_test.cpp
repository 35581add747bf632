/*
 * Checks how PickPath starts zenity and turns its output and exit code into a path or an error
 * text. The fixture points PATH at a scratch folder, where FakeZenity writes a shell script that
 * stores its arguments in a file and gives a prepared answer. Tests then compare the returned
 * PickedPath, or read the stored arguments back. PATH and the dialog variable belong to the whole
 * process, so the fixture restores both after each test.
 */
#include "platform/file_picker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// A stand-in zenity on a private PATH: it records its arguments and answers
// with the given output and exit code. The test answers only the message boxes
// and leaves the picker to the stand-in.
class FilePicker : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("file-picker-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // Copied at once, since the pointer from getenv may not survive the setenv that follows.
    if (const char* path = ::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", folder_.c_str(), 1);
    if (const char* answers = ::getenv("QUENMARK_TEST_ANSWER_DIALOGS")) saved_answers_ = answers;
    ::setenv("QUENMARK_TEST_ANSWER_DIALOGS", "boxes", 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_answers_) {
      ::setenv("QUENMARK_TEST_ANSWER_DIALOGS", saved_answers_->c_str(), 1);
    } else {
      ::unsetenv("QUENMARK_TEST_ANSWER_DIALOGS");
    }
    std::filesystem::remove_all(folder_);
  }
  void FakeZenity(const std::string& output, int code) {
    const std::filesystem::path script = folder_ / "zenity";
    // The script keeps to for, printf and exit, because PATH holds nothing but this folder. The
    // output is used as a printf format, so a "\\n" in a test reaches the script as \n and is
    // printed as a newline.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (folder_ / "args").string()
                          << "'\nprintf '" << output << "'\nexit " << code << "\n";
    // Without the execute permission the script could not be started as a program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::string Arguments() const {
    std::ifstream in(folder_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder_;
  std::string saved_path_;
  std::optional<std::string> saved_answers_;
};

TEST_F(FilePicker, AnswersChosenCancelledOrFailed) {
  struct Case {
    const char* output;
    int code;
    std::string path;
    std::string error;
  };
  // The warning row shows that the last line is the path, not the whole output. Exit code 1 is a
  // cancel and leaves both fields empty, code 5 is a failure, and code 0 with a blank line is a
  // path that could not be read.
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
  // The patterns in the label's parentheses reappear after the bar, with a space where the label
  // has a semicolon.
  quenmark::platform::PickPath(false, "Xbox 360 game (*.iso; default.xex)", "All files");
  EXPECT_EQ(Arguments(),
            "--file-selection\n--modal\n--file-filter=Xbox 360 game (*.iso; default.xex) | *.iso default.xex\n"
            "--file-filter=All files | *\n");
  // The script overwrites its argument file, so the second comparison sees this call alone.
  quenmark::platform::PickPath(true, "unused", "unused");
  EXPECT_EQ(Arguments(), "--file-selection\n--modal\n--directory\n");
}

// A test run that brings no picker of its own has every picker cancelled at
// once: the system's picker is never started to wait for a player.
TEST_F(FilePicker, AnsweredByTheTestItIsCancelledWithoutStartingThePicker) {
  FakeZenity("/games/default.xex\\n", 0);
  ::setenv("QUENMARK_TEST_ANSWER_DIALOGS", "1", 1);
  const quenmark::platform::PickedPath picked = quenmark::platform::PickPath(false, "Game", "All files");
  EXPECT_EQ(picked.path, "");
  EXPECT_EQ(picked.error, "");
  // The file is made only when the script runs, so its absence proves that nothing was started; an
  // empty path alone would not.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "args")) << "the picker was started";
}

// No FakeZenity call here: the scratch folder is the whole PATH and it is empty, even on a machine
// that has zenity.
TEST_F(FilePicker, WithoutZenityThePickerIsUnavailable) {
  const quenmark::platform::PickedPath picked = quenmark::platform::PickPath(true, "", "");
  EXPECT_EQ(picked.path, "");
  EXPECT_EQ(picked.error, "The file picker is unavailable");
}

}  // namespace
