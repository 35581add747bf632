/*
 * Checks which existing objects MakePrivateFolder accepts under the name it is given. One table
 * drives the test: each row gets a fresh PlantingFolder, puts something at the name, calls the
 * function and compares the error with the expected one. Accepted rows must end as a real folder
 * with mode 0700, and refused rows must still have something at the name.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "planted_files.h"

namespace quenmark::platform {
namespace {

namespace fs = std::filesystem;
using testing::Plant;
using testing::PlantingFolder;

enum class Before { Nothing, OwnFolder, OpenFolder, OtherUsersFolder, Link, Fifo, File };

struct PrivateCase {
  const char* name;
  Before before;
  std::errc refusal;  // std::errc() when the folder may be used
};

// Only a folder of the user's own that nobody else may change is taken; whatever else
// stands at the name (made by another user before the program came) is refused and left.
TEST(PrivateFolderTest, TakesOnlyAFolderOfTheUsersOwn) {
  std::vector<PrivateCase> cases = {
      {"missing", Before::Nothing, std::errc()},
      {"own folder", Before::OwnFolder, std::errc()},
      {"folder open to everyone", Before::OpenFolder, std::errc::permission_denied},
      {"link to a folder", Before::Link, std::errc::too_many_symbolic_link_levels},
      {"FIFO", Before::Fifo, std::errc::not_a_directory},
      {"file", Before::File, std::errc::not_a_directory},
  };
  // Handing a folder to another user takes the administrator's right.
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder", Before::OtherUsersFolder, std::errc::permission_denied});
  }
  for (const PrivateCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlantingFolder planted;
    const fs::path folder = planted.path() / ("quenmark-" + CurrentUserId());
    switch (c.before) {
      case Before::Nothing: break;
      case Before::OwnFolder:
        fs::create_directory(folder);
        // The mode is set separately because the one given at creation is narrowed by the
        // process's umask.
        fs::permissions(folder, fs::perms::owner_all);
        break;
      case Before::OpenFolder:
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::all);
        break;
      case Before::OtherUsersFolder:
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        // The mode stays 0700, so the owner is the only thing wrong with this folder.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        break;
      case Before::Link:
        fs::create_directory(planted.path() / "elsewhere");
        // The link leads to a folder of the user's own, so it is refused for being a link and not
        // for where it leads.
        fs::create_directory_symlink(planted.path() / "elsewhere", folder);
        break;
      case Before::Fifo: planted.Put(Plant::Fifo, folder); break;
      case Before::File: planted.Put(Plant::LeftOverFile, folder); break;
    }
    const std::error_code refused = MakePrivateFolder(folder);
    if (c.refusal != std::errc()) {
      EXPECT_EQ(refused, c.refusal) << refused.message();
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder))) << "what stood there is left";
    } else {
      EXPECT_FALSE(refused) << refused.message();
      struct stat info {};
      // lstat does not follow links, so a link to a folder would fail the next check.
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      // The mask drops the file type and special bits, leaving the nine permission bits.
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
}

}  // namespace
}  // namespace quenmark::platform
