// The start-up DLC pass in the program, started as a player starts it: a
// package dropped into the data folder's "dlc" folder is installed at the
// first start and found installed at the next.
#include <gtest/gtest.h>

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

TEST(DlcProgram, DroppedPackageIsInstalledOnceAndHexFoldersAreMirrored) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path fixtures = folder.path / "fixtures";
  ASSERT_EQ(RunProgram({MAKE_FIXTURES, fixtures.string()}, folder.path / "fixtures.txt").code, 0);
  const fs::path data = folder.path / "data";
  const fs::path source = data / "dlc";
  fs::create_directories(source);
  fs::copy_file(fixtures / "package.stfs", source / "pack.con");
  const fs::path log = folder.path / "quenmark.log";
  auto start = [&] {
    fs::remove(log);
    const Outcome outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + data.string(),
                                        "--log_file=" + log.string(), "--show_startup_menu=false"},
                                       folder.path / "output.txt");
    EXPECT_EQ(outcome.code, 0) << ReadText(folder.path / "output.txt");
    return ReadText(log);
  };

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

}  // namespace
