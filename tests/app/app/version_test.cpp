/*
 * Checks how the version text is read from a file and when the built-in one takes its place. The
 * fixture gives each test a folder of its own; VersionOf writes bytes there and passes the file to
 * the reader, so a table row is a complete file.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quenmark {
namespace {

class VersionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("quenmark-version-" + std::to_string(std::random_device{}()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The temporary stream closes at the end of its statement, so the bytes are written out before
  // the read; binary mode keeps line ends as given.
  std::string VersionOf(const std::string& bytes) {
    const std::filesystem::path file = folder_ / "quenmark.version";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return ReadVersionFile(file);
  }

  std::filesystem::path folder_;
};

// The first line loses outer blanks, tabs and its carriage return; then 1 to 64 ASCII letters,
// digits, dots, plus or minus signs must remain. The explicit length in the last row keeps its
// zero byte.
TEST_F(VersionFile, FirstLineRules) {
  const std::string longest(64, '7');
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3-rc1\r\nsecond line\n", "1.2.3-rc1"},
      {"  2.0+build.7\t\n", "2.0+build.7"},
      {"1.0.0", "1.0.0"},  // no line feed at all
      {longest + "\n", longest},
      {longest + "7\n", kBuiltInVersion},  // 65 characters
      {"1.0 beta\n", kBuiltInVersion},
      {"1_0\n", kBuiltInVersion},
      {"1/0\n", kBuiltInVersion},
      {"v\xC3\xA9rsion\n", kBuiltInVersion},
      {"1.0\v\n", kBuiltInVersion},  // other white space stays and is refused
      {"", kBuiltInVersion},
      {"\n1.0.0\n", kBuiltInVersion},
      {" \t\r\n", kBuiltInVersion},
      {std::string("1.0\0x", 5), kBuiltInVersion},
  };
  for (const auto& [bytes, version] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(VersionOf(bytes), version);
  }
}

TEST_F(VersionFile, MissingFileAndTitle) {
  EXPECT_EQ(ReadVersionFile(folder_ / "absent.version"), kBuiltInVersion);
  EXPECT_EQ(ReadVersionFile(folder_), kBuiltInVersion);  // a folder is no file
  // No version file beside the test program: the built-in version names the window.
  EXPECT_EQ(WindowTitle(), "Corvanth: Valdrune - " + ReadVersion());
  EXPECT_FALSE(ReadVersion().empty());
}

}  // namespace
}  // namespace quenmark
