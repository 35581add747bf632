/*
 * Checks how storage locations are read from the TOML configuration and which configuration files
 * are refused. ReadConfigurationTable loads and parses a file, ReadStorageKeys takes the two root
 * keys from the table together with a base folder, and ResolveUserAndCacheRoots turns them into
 * paths. Failures are compared by message, and the file's content is read again after a refusal to
 * show that it was left alone. ConfigurationLinksTo is tested separately, on links to a given
 * file.
 */
#include "data/storage_keys.h"

#include <gtest/gtest.h>

#include "data/guards.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

StorageKeys KeysOf(const std::string& toml_text, const std::filesystem::path& base = "/game") {
  return ReadStorageKeys(toml::parse(toml_text), base);
}

TEST(StorageKeys, TopLevelStringsOnly) {
  // The [storage] entry has the same key name but must not replace the empty top-level value. A
  // missing key also reads as empty text, as the next check of user_data_root shows.
  StorageKeys keys = KeysOf("user_data_root = \"saves\"\ncache_root = \"\"\n[storage]\ncache_root = \"/nested\"\n");
  EXPECT_EQ(keys.user_data_root, "saves");
  EXPECT_EQ(keys.cache_root, "");
  EXPECT_EQ(keys.base, "/game");
  EXPECT_EQ(KeysOf("[storage]\nuser_data_root = \"x\"\n").user_data_root, "");
  // A value of another type is refused, not converted or treated as missing; the last text makes
  // cache_root a table.
  for (const char* wrong : {"cache_root = 5", "cache_root = true", "cache_root = [\"a\"]", "cache_root = 1979-05-27",
                            "[cache_root]\na = 1"}) {
    EXPECT_EQ(FailureOf([&] { KeysOf(wrong); }), "Expected string in configuration: cache_root") << wrong;
  }
  EXPECT_EQ(FailureOf([&] { KeysOf("user_data_root = 5"); }), "Expected string in configuration: user_data_root");
}

TEST(StorageKeys, RelativeKeysResolveAgainstTheConfigurationBase) {
  Paths paths;
  paths.install_dir = "/install";
  paths.working_dir = "/work";
  paths.data_root = "/install/data";
  // The empty Environment supplies no variables, so the key decides. "saves" joins the keys' base
  // /game, not /work or /install, and the cache follows to /game/saves/cache.
  Prepared prepared = ResolveUserAndCacheRoots(paths, Environment{}, {}, KeysOf("user_data_root = \"saves\"\n"));
  ASSERT_TRUE(prepared.paths) << prepared.error;
  EXPECT_EQ(prepared.paths->user_data_root, "/game/saves");
  EXPECT_EQ(prepared.paths->user_data_root_source, RootSource::ConfigurationKey);
  EXPECT_EQ(prepared.paths->cache_root, "/game/saves/cache");
}

TEST(ReadConfigurationTable, ParsesOrRefusesAndNeverChangesTheFile) {
  TestFolder folder;
  const std::filesystem::path file = folder / "quenmark.toml";
  WriteFile(file, "user_data_root = \"saves\"\n");
  EXPECT_EQ(ReadStorageKeys(ReadConfigurationTable(file), folder.path()).user_data_root, "saves");

  // The file, the parser's words and its position.
  const struct {
    std::string broken, position;
  } cases[] = {{"title = \"unterminated\n", "(line 1, column 22)"},
               {"frame_rate = 60\nvsync = @\n", "(line 2, column 9)"}};
  for (const auto& c : cases) {
    WriteFile(file, c.broken);
    const std::string failure = FailureOf([&] { ReadConfigurationTable(file); });
    const std::string prefix = "Invalid TOML (file preserved): " + file.string() + ": ";
    EXPECT_EQ(failure.rfind(prefix, 0), 0u) << failure;
    // Strictly greater, so that some words from the parser must stand between the prefix and the
    // position.
    EXPECT_GT(failure.size(), prefix.size() + c.position.size());
    EXPECT_TRUE(failure.ends_with(" " + c.position)) << failure;
    EXPECT_EQ(ReadFile(file), c.broken);
  }

  // A missing file is an error here, not an empty table, and shares its message with a folder of
  // that name.
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(folder / "missing.toml"); }),
            "Configuration is not a regular file: " + (folder / "missing.toml").string());
  std::filesystem::create_directory(folder / "dir.toml");
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(folder / "dir.toml"); }),
            "Configuration is not a regular file: " + (folder / "dir.toml").string());
}

// The file is read whole up to the settings limit; one byte more is refused with the
// path and the limit, so that the player knows what to shorten.
TEST(ReadConfigurationTable, AFileOverTheLimitIsRefusedWithTheLimit) {
  TestFolder folder;
  const std::filesystem::path file = folder / "quenmark.toml";
  const std::string key = "user_data_root = \"saves\"\n";
  // The comment line fills the file up: "#" and the last line break take the 2 bytes subtracted,
  // so key, filler and these two make exactly 4 MiB.
  std::string text = key + "#" + std::string(4 * 1024 * 1024 - key.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), 4u * 1024 * 1024);
  WriteFile(file, text);
  EXPECT_EQ(ReadStorageKeys(ReadConfigurationTable(file), folder.path()).user_data_root, "saves");

  // The extra byte goes inside the comment, before the line break, so the text stays valid TOML
  // and only its size can be the reason for refusal.
  text.insert(text.size() - 1, "x");
  WriteFile(file, text);
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(file); }),
            "Cannot read configuration: " + file.string() +
                " (a configuration file may hold at most 4 MiB and must not change while it is read)");
  EXPECT_EQ(ReadFile(file), text);
}

TEST(ReadConfigurationTable, ALinkedConfigurationIsRefused) {
  TestFolder folder;
  WriteFile(folder / "payload/real.toml", "a = 1\n");
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_symlink(folder / "payload/real.toml", folder / "data/quenmark.toml");
  // The target is a readable, valid file, so the refusal is about the link alone.
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(folder / "data/quenmark.toml"); }),
            "Migration refuses link: " + (folder / "data/quenmark.toml").string());
  // Trusted as a root itself, the link still is not a regular file.
  TrustedRootsScope scope;
  // With the link listed as a root the message changes, which shows that the link check runs first
  // and the file-type check still follows it.
  scope.roots().push_back(folder / "data/quenmark.toml");
  EXPECT_EQ(FailureOf([&] { ReadConfigurationTable(folder / "data/quenmark.toml"); }),
            "Configuration is not a regular file: " + (folder / "data/quenmark.toml").string());
}

TEST(ConfigurationLinksTo, FollowsRelativeAndAbsoluteTargets) {
  TestFolder folder;
  WriteFile(folder / "payload/real.toml", "a = 1\n");
  std::filesystem::create_directories(folder / "absolute");
  std::filesystem::create_directories(folder / "relative");
  std::filesystem::create_directories(folder / "plain");
  std::filesystem::create_symlink(folder / "payload/real.toml", folder / "absolute/quenmark.toml");
  // A relative target is taken from the folder that holds the link, so
  // relative/../payload/./real.toml has to be tidied before it equals payload/real.toml.
  std::filesystem::create_symlink("../payload/./real.toml", folder / "relative/quenmark.toml");
  WriteFile(folder / "plain/quenmark.toml", "a = 1\n");
  EXPECT_TRUE(ConfigurationLinksTo(folder / "payload/real.toml", folder / "absolute"));
  EXPECT_TRUE(ConfigurationLinksTo(folder / "payload/real.toml", folder / "relative"));
  EXPECT_FALSE(ConfigurationLinksTo(folder / "payload/other.toml", folder / "absolute"));
  // An ordinary file is no link even with the same content, and a missing folder gives false
  // without an error.
  EXPECT_FALSE(ConfigurationLinksTo(folder / "payload/real.toml", folder / "plain"));
  EXPECT_FALSE(ConfigurationLinksTo(folder / "payload/real.toml", folder / "missing"));
}

}  // namespace
}  // namespace quenmark::data
