/*
 * Checks the guard that stops storage operations from going through links, the trusted roots that
 * are exempt from it, and the path helpers beside it. The link tests build real trees with
 * symbolic links in a TestFolder and compare failure texts, where an empty text means that the
 * call went through. Trusted roots are shared state: a TrustedRootsScope makes its list the
 * current one for as long as it lives, and GuardPath consults that list. The remaining tests cover
 * containment, UTF-8 conversion, directory creation, XDG lookup and the collection of roots.
 */
#include "data/guards.h"

#include <gtest/gtest.h>

#include "data/fingerprint.h"
#include "data/journal.h"
#include "data/lock.h"
#include "data/paths.h"
#include "data/storage_keys.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::TestFolder;
using testing::WriteFile;

TEST(GuardPath, RefusesRelativePathsBeforeTouchingTheDisk) {
  EXPECT_EQ(FailureOf([] { GuardPath("data/quenmark"); }), "Migration path must be absolute: data/quenmark");
  EXPECT_EQ(FailureOf([] { GuardPath("C:data"); }), "Migration path must be absolute: C:data");
}

// A link anywhere on a storage path is refused, by the guard itself and by every storage
// operation that goes through it, naming the link.
TEST(GuardPath, RefusesALinkAnywhereOnTheWay) {
  TestFolder folder;
  std::filesystem::create_directories(folder / "real/inner");
  WriteFile(folder / "real/inner/file.bin", "content");
  WriteFile(folder / "real/quenmark.toml", "a = 1\n");
  // The three links sit at the start, in the middle and at the end of a path. Each target exists,
  // so every path below that runs through a link could be reached by following it, and a failure
  // there is not caused by a missing file.
  std::filesystem::create_directory_symlink(folder / "real", folder / "top");
  std::filesystem::create_directory_symlink(folder / "real/inner", folder / "real/middle");
  std::filesystem::create_symlink(folder / "real/inner/file.bin", folder / "real/inner/last.bin");

  // The text names the link itself and not the requested path: asking for top/inner/file.bin
  // reports only top.
  const std::string top = "Migration refuses link: " + (folder / "top").string();
  const std::string middle = "Migration refuses link: " + (folder / "real/middle").string();
  const std::string last = "Migration refuses link: " + (folder / "real/inner/last.bin").string();
  EXPECT_EQ(FailureOf([&] { GuardPath(folder / "top/inner/file.bin"); }), top);
  EXPECT_EQ(FailureOf([&] { GuardPath(folder / "real/middle/file.bin"); }), middle);
  EXPECT_EQ(FailureOf([&] { GuardPath(folder / "real/inner/last.bin"); }), last);
  // Missing elements are no failure for the guard, so it can be called for paths that are yet to
  // be created.
  EXPECT_EQ(FailureOf([&] { GuardPath(folder / "real/inner/missing/deeper"); }), "");

  EXPECT_EQ(FailureOf([&] { FingerprintFile(folder / "real/inner/last.bin"); }), last);
  EXPECT_EQ(FailureOf([&] { FingerprintFile(folder / "top/inner/file.bin"); }), top);
  EXPECT_EQ(FailureOf([&] { AcquireDataLock(folder / "top/data"); }), top);
  EXPECT_EQ(FailureOf([&] { EnsureDirectory(folder / "real/middle/new"); }), middle);
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(folder / "top/quenmark.toml"); }), top);
  EXPECT_EQ(FailureOf([&] { WriteLocationDescriptor(folder / "top/data_location.json", {{"version", 1}}); }), top);
  EXPECT_EQ(FailureOf([&] { ReadMigrationJournal(folder / "real/middle", folder / "real"); }), middle);
  // Following the links would have created these two folders, through top/data and
  // real/middle/new. Their absence shows that the refusal came before anything was made.
  EXPECT_FALSE(std::filesystem::exists(folder / "real/data"));
  EXPECT_FALSE(std::filesystem::exists(folder / "real/inner/new"));
}

TEST(GuardPath, TrustedRootsAndTheirAncestorsAreExempt) {
  TestFolder folder;
  std::filesystem::create_directories(folder / "real/data/sub");
  std::filesystem::create_directory_symlink(folder / "real", folder / "redirected");
  std::filesystem::create_directory_symlink(folder / "real/data/sub", folder / "real/data/link");

  // Without a scope the same path is refused, which shows that the trusted root below makes the
  // difference.
  EXPECT_NE(FailureOf([&] { GuardPath(folder / "redirected/data"); }), "");
  {
    TrustedRootsScope scope;
    // The link is redirected, the parent of the trusted root. Trusting a path therefore exempts
    // its ancestors too.
    scope.roots().push_back(folder / "redirected/data");
    EXPECT_EQ(CurrentTrustedRoots(), &scope.roots());
    EXPECT_EQ(FailureOf([&] { GuardPath(folder / "redirected/data/sub"); }), "");
    // Below a trusted root every link is refused again.
    EXPECT_EQ(FailureOf([&] { GuardPath(folder / "redirected/data/link/x"); }),
              "Migration refuses link: " + (folder / "redirected/data/link").string());
    {
      // A nested scope starts with its own empty list and hides the outer one instead of adding to
      // it. When it ends, the outer list is current again.
      TrustedRootsScope inner;
      EXPECT_NE(FailureOf([&] { GuardPath(folder / "redirected/data"); }), "");
    }
    EXPECT_EQ(CurrentTrustedRoots(), &scope.roots());
  }
  EXPECT_EQ(CurrentTrustedRoots(), nullptr);
}

TEST(GuardPath, InspectPathNeverFollowsALink) {
  TestFolder folder;
  WriteFile(folder / "file", "x");
  std::filesystem::create_directory(folder / "dir");
  std::filesystem::create_symlink(folder / "file", folder / "link");
  EXPECT_EQ(InspectPath(folder / "file"), PathType::RegularFile);
  EXPECT_EQ(InspectPath(folder / "dir"), PathType::Directory);
  EXPECT_EQ(InspectPath(folder / "link"), PathType::SymbolicLink);
  EXPECT_EQ(InspectPath(folder / "missing"), PathType::NotFound);
  // A regular file used as a folder counts as not found, not as an error.
  EXPECT_EQ(InspectPath(folder / "file/below"), PathType::NotFound);
  // A character device is neither a file, a folder nor a link.
  EXPECT_EQ(InspectPath("/dev/null"), PathType::Other);
}

TEST(IsWithin, ComparesElementsIgnoringCase) {
  struct Case {
    const char* path;
    const char* ancestor;
    bool within;
  };
  // Whole elements are compared, so "/Older" is not within "/Old" although the text begins the
  // same. A path is within itself, and a trailing slash on the ancestor changes nothing.
  const Case cases[] = {
      {"/Old/Logs", "/old", true},  {"/Old", "/Old/Logs", false}, {"/Older", "/Old", false},
      {"/Old", "/old/", true},      {"/", "/", true},             {"/a/b", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithin(c.path, c.ancestor), c.within) << c.path << " in " << c.ancestor;
}

TEST(PathTexts, Utf8ConversionsAndTheirRefusals) {
  EXPECT_EQ(FailureOf([] { PathFromUtf8(""); }), "Empty path or embedded NUL in migration");
  EXPECT_EQ(FailureOf([] { PathFromUtf8(std::string("/a\0", 3)); }), "Empty path or embedded NUL in migration");
  // The byte 0xc3 opens a two-byte sequence that never gets its second byte.
  EXPECT_NE(FailureOf([] { PathFromUtf8("/bad\xc3"); }), "");
  EXPECT_EQ(Utf8Path(PathFromUtf8("/Spiel/\xc3\xbc")), "/Spiel/\xc3\xbc");
}

TEST(EnsureDirectory, CreatesTheChainOrReportsCreateDirectories) {
  TestFolder folder;
  EnsureDirectory(folder / "a/b/c");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a/b/c"));
  EnsureDirectory(folder / "a/b/c");  // existing is fine
  WriteFile(folder / "file", "x");
  // A regular file stands where a folder is needed. Only the operation name is looked for, since
  // the rest of the message is not fixed here.
  std::string failure = FailureOf([&] { EnsureDirectory(folder / "file/sub"); });
  EXPECT_NE(failure.find("create_directories"), std::string::npos) << failure;
}

TEST(XdgDirectory, AbsoluteTextsOnlyThenTheHomeFallback) {
  Environment environment;
  environment.home_dir = "/home/player";
  // A relative text is treated like an empty one and gives way to the fallback below the home
  // folder.
  EXPECT_EQ(XdgDirectory("data", environment, ".local/share"), "/home/player/.local/share");
  EXPECT_EQ(XdgDirectory("", environment, ".config"), "/home/player/.config");
  EXPECT_EQ(XdgDirectory("/xdg/data/", environment, ".local/share"), "/xdg/data");
  environment.home_dir = "relative";
  // With a relative home there is nothing absolute to build on, so the call fails instead of
  // returning a relative folder.
  EXPECT_EQ(FailureOf([&] { XdgDirectory("", environment, ".cache"); }), "Cannot discover legacy XDG directory");
}

TEST(TrustedRoots, CollectedFromThePathsAndTheSnapshot) {
  TestFolder folder;
  Paths paths;
  paths.install_dir = folder / "install";
  paths.portable_base = folder / "install";
  paths.data_root = folder / "data/quenmark";
  paths.pending_source = folder / "old/data";
  Environment environment;
  environment.platform = Platform::Xdg;
  environment.home_dir = folder / "home";
  environment.local_app_data = "relative";  // left out
  environment.xdg_config_home = (folder / "config").string();

  TrustedRoots roots;
  CollectTrustedRoots(roots, paths, environment);
  auto has = [&](const std::filesystem::path& p) { return std::find(roots.begin(), roots.end(), p) != roots.end(); };
  EXPECT_TRUE(has(folder / "install"));
  EXPECT_TRUE(has(folder / "home"));
  // For the data root and the pending source, the parent folder is what gets collected:
  // data/quenmark gives data, and old/data gives old.
  EXPECT_TRUE(has(folder / "data"));
  EXPECT_TRUE(has(folder / "old"));
  // Only the configuration variable is set, so its value is used as it stands while data, cache
  // and state fall back to folders below home.
  EXPECT_TRUE(has(folder / "home/.local/share"));
  EXPECT_TRUE(has(folder / "config"));
  EXPECT_TRUE(has(folder / "home/.cache"));
  EXPECT_TRUE(has(folder / "home/.local/state"));
  EXPECT_FALSE(has("relative"));
  EXPECT_EQ(roots.front(), folder / "install");

  TrustedRoots added;
  // Unusable roots are dropped without a failure, so callers can pass on values that may be empty
  // or relative.
  AddTrustedRoot(added, "relative");
  AddTrustedRoot(added, "");
  EXPECT_TRUE(added.empty());
}

}  // namespace
}  // namespace quenmark::data
