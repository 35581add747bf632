/*
 * Checks that a file's fingerprint is the XXH128 digest of its bytes in 32 lowercase hexadecimal
 * digits, and that links, folders, missing files and relative paths are refused. Expected digests
 * come from running xxh128sum, so that command has to be installed where the tests run.
 */
#include "data/fingerprint.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <random>

#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::TestFolder;
using testing::WriteFile;

// The digest that the xxHash package's own tool prints for the file.
std::string Xxh128Sum(const std::filesystem::path& file) {
  std::string command = "xxh128sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[512] = {};
  std::string output = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  // The digest ends at the first space, ahead of the file name. If the tool printed nothing, the
  // result is empty and cannot equal a 32-digit fingerprint, so the test fails instead of passing
  // unnoticed.
  return output.substr(0, output.find(' '));
}

TEST(FingerprintFile, MatchesXxh128sumAtBlockBoundaries) {
  TestFolder folder;
  std::mt19937 random(7);
  // The sizes cover an empty file, one byte either side of 65536, and several blocks with a
  // remainder: 200003 is 3 * 65536 + 3395.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200003u}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::filesystem::path file = folder / ("file-" + std::to_string(size));
    WriteFile(file, content);
    std::string fingerprint = FingerprintFile(file);
    EXPECT_EQ(fingerprint.size(), 32u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << fingerprint;
    EXPECT_EQ(fingerprint, Xxh128Sum(file)) << "size " << size;
  }
}

TEST(FingerprintFile, DependsOnTheBytesOnly) {
  TestFolder folder;
  WriteFile(folder / "a", "same bytes");
  WriteFile(folder / "sub/b.other", "same bytes");
  // The two files now differ in name, folder and modification time, but not in content.
  std::filesystem::last_write_time(folder / "a", std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_EQ(FingerprintFile(folder / "a"), FingerprintFile(folder / "sub/b.other"));
  WriteFile(folder / "c", "same byteS");
  EXPECT_NE(FingerprintFile(folder / "a"), FingerprintFile(folder / "c"));
}

TEST(FingerprintFile, RefusesAnythingButARegularFile) {
  TestFolder folder;
  EXPECT_EQ(FailureOf([&] { FingerprintFile(folder.path()); }),
            "Cannot fingerprint migration file: " + folder.path().string());
  EXPECT_EQ(FailureOf([&] { FingerprintFile(folder / "missing"); }),
            "Cannot fingerprint migration file: " + (folder / "missing").string());
  WriteFile(folder / "target", "x");
  // The target is a regular file that could be fingerprinted, so the refusal can only come from
  // the link.
  std::filesystem::create_symlink(folder / "target", folder / "link");
  EXPECT_EQ(FailureOf([&] { FingerprintFile(folder / "link"); }),
            "Migration refuses link: " + (folder / "link").string());
  EXPECT_EQ(FailureOf([&] { FingerprintFile("relative"); }), "Migration path must be absolute: relative");
}

}  // namespace
}  // namespace quenmark::data
