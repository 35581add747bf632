// The start-up DLC pass in the program, started as a player starts it: a
// package dropped into the data folder's "dlc" folder is installed at the
// first start and found installed at the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "dlc_files.h"
#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

// A private X server, the fixture files and a data folder whose "dlc" folder
// the test fills; Start() runs the program once and returns its log.
class DlcProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    ASSERT_EQ(RunProgram({MAKE_FIXTURES, fixtures_.string()}, folder_.path / "fixtures.txt").code, 0);
    fs::create_directories(source_);
  }
  std::string Start() {
    fs::remove(log_);
    const Outcome outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + data_.string(),
                                        "--log_file=" + log_.string(), "--show_startup_menu=false"},
                                       folder_.path / "output.txt");
    EXPECT_EQ(outcome.code, 0) << ReadText(folder_.path / "output.txt");
    return ReadText(log_);
  }

  vantor::test::XvfbDisplay display_;
  TestFolder folder_;
  const fs::path fixtures_ = folder_.path / "fixtures", data_ = folder_.path / "data", source_ = data_ / "dlc",
                 log_ = folder_.path / "quenmark.log";
};

TEST_F(DlcProgram, DroppedPackageIsInstalledOnceAndHexFoldersAreMirrored) {
  const fs::path &fixtures = fixtures_, &data = data_, &source = source_;
  fs::copy_file(fixtures / "package.stfs", source / "pack.con");
  auto start = [this] { return Start(); };

  std::string text = start();
  EXPECT_NE(text.find("[quenmark] Installing DLC package: pack.con"), std::string::npos) << text;
  EXPECT_NE(text.find("[quenmark] DLC auto-install: 1 new package(s), 0 mirrored dir(s)"), std::string::npos);
  EXPECT_NE(text.find("[quenmark] ContentManager lists 1 marketplace package(s)"), std::string::npos);
  const fs::path tree = data / "user" / "0000000000000000" / "4A3C91B2";
  EXPECT_TRUE(fs::is_directory(tree / "00000002" / "pack.con"));
  EXPECT_EQ(fs::file_size(tree / "Headers" / "00000002" / "pack.con.header"), 328u);

  quenmark::fixtures::Bytes small(835, 0);
  std::copy_n("CON ", 4, small.begin());
  quenmark::dlc::testing::WriteBytes(source / "small.con", small);
  quenmark::dlc::testing::WriteText(source / "0000000000000000" / "4A3C91B2" / "00000001" / "save.bin", "save");
  fs::copy_file(fixtures / "package.stfs", source / "0000000000000000" / "pack.con");
  text = start();
  EXPECT_NE(text.find("[quenmark] DLC auto-install: 0 new package(s), 1 mirrored dir(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("[quenmark] Ignoring non-STFS file in DLC folder: small.con"), std::string::npos);
  EXPECT_NE(text.find("[quenmark] Mirrored DLC content directory: 0000000000000000"), std::string::npos);
  EXPECT_EQ(ReadText(tree / "00000001" / "save.bin"), "save");
  EXPECT_FALSE(fs::exists(data / "user" / "0000000000000000" / "pack.con")) << "the mirror leaves packages out";
}

// Another title's package beside the title's own: refused with its reason at
// every start and never installed, while the own one installs once; a
// truncated package fails without leaving the install's stage folder, and a
// save of the title is not installed as downloadable content.
TEST_F(DlcProgram, AnotherTitlesPackageIsRefusedAtEveryStartAndFailuresLeaveNoStage) {
  const fs::path &fixtures = fixtures_, &source = source_;
  fs::copy_file(fixtures / "package.stfs", source / "pack.con");
  fs::copy_file(fixtures / "package_other_title.stfs", source / "other_title.stfs");
  fs::copy_file(fixtures / "package.stfs", source / "truncated.con");
  fs::resize_file(source / "truncated.con", fs::file_size(source / "truncated.con") - 0x1000);
  // A save of this title in the folder of downloadable content.
  quenmark::fixtures::StfsOptions saved_game;
  saved_game.content_type = 1;
  saved_game.entries = {{"save.bin", -1, false, {1, 2, 3}}};
  quenmark::dlc::testing::WriteBytes(source / "saved_game.con", quenmark::fixtures::BuildStfsPackage(saved_game));
  auto start = [this] { return Start(); };
  const std::string refusal = "Package other_title.stfs is for title 11223344, not 4A3C91B2; not installed";
  const fs::path user = data_ / "user";

  std::string text = start();
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  EXPECT_NE(text.find("[quenmark] DLC install failed for other_title.stfs"), std::string::npos);
  EXPECT_NE(text.find("[quenmark] DLC install failed for truncated.con"), std::string::npos);
  EXPECT_NE(text.find("Package saved_game.con holds content of type 00000001, not downloadable content"),
            std::string::npos);
  EXPECT_NE(text.find("[quenmark] DLC auto-install: 1 new package(s), 0 mirrored dir(s)"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(user / "0000000000000000" / "4A3C91B2" / "00000002" / "pack.con"));
  EXPECT_FALSE(fs::exists(user / "0000000000000000" / "11223344"));
  EXPECT_FALSE(fs::exists(user / "0000000000000000" / "4A3C91B2" / "00000002" / "truncated.con"));
  EXPECT_FALSE(fs::exists(user / "0000000000000000" / "4A3C91B2" / "00000002" / "saved_game.con"));
  EXPECT_FALSE(fs::exists(user / "0000000000000000" / "4A3C91B2" / "00000001"));
  EXPECT_FALSE(fs::exists(user / ".vantor-install")) << "a failed install leaves its stage folder";

  text = start();
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  EXPECT_EQ(text.find("Installing DLC package: pack.con"), std::string::npos) << "the own package installs once";
  EXPECT_NE(text.find("[quenmark] DLC auto-install: 0 new package(s), 0 mirrored dir(s)"), std::string::npos);
  EXPECT_FALSE(fs::exists(user / "0000000000000000" / "11223344"));
  EXPECT_FALSE(fs::exists(user / ".vantor-install"));
}

// A FIFO at the header's temporary and a link at the header, put in the data
// folder before the start: the install neither waits on the one nor writes
// through the other, and the package is installed with its own header.
TEST_F(DlcProgram, PlantedFilesAtTheHeaderNeitherHoldNorRedirectTheInstall) {
  fs::copy_file(fixtures_ / "package.stfs", source_ / "pack.con");
  const fs::path headers = data_ / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002";
  fs::create_directories(headers);
  ASSERT_EQ(mkfifo((headers / "pack.con.header.tmp").c_str(), 0600), 0);
  const fs::path victim = folder_.path / "victim.txt";
  quenmark::dlc::testing::WriteText(victim, "the player's own text\n");
  fs::create_symlink(victim, headers / "pack.con.header");

  const std::string text = Start();
  EXPECT_NE(text.find("[quenmark] DLC auto-install: 1 new package(s), 0 mirrored dir(s)"), std::string::npos) << text;
  EXPECT_EQ(ReadText(victim), "the player's own text\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(headers / "pack.con.header")));
  EXPECT_EQ(fs::file_size(headers / "pack.con.header"), 328u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(headers / "pack.con.header.tmp")));
}

}  // namespace
