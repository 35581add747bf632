// The documents folder as this platform names it: the environment, the user-dirs file of the
// config home, then HOME/Documents.
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace quenmark::platform {
namespace {

// The parser gets text and home directly, so neither a file nor the environment plays a part here.
// A null optional means the text holds no usable entry, which is a different answer from an entry
// equal to home.
TEST(DocumentsEntry, ReadsTheLastDocumentsLineAsTheShellWould) {
  const std::filesystem::path home = "/home/player";
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> expected;
  };
  // $HOME counts only when a slash or the end of the value follows, so $HOMEWORK yields nothing.
  // Backslash escapes are undone both inside quotes and outside them, and the row ending in \r\n
  // must lose the \r too, or the folder would be called "Plain Name\r".
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"\n", home / "New"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
      {"XDG_DOCUMENTS_DIR=$HOME/Plain\\ Name\r\n", home / "Plain Name"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", home},
      {"#XDG_DOCUMENTS_DIR=\"/commented\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/path\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIRECTORY=\"/other\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DocumentsEntry(c.text, home), c.expected);
  }
  // The same text gives home / "Documents" in the first row. With an empty home, plain
  // substitution would produce /Documents, a folder at the root.
  EXPECT_EQ(DocumentsEntry("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", {}), std::nullopt)
      << "no home to put in place of $HOME";
}

// A home of its own and the variables the lookup reads, put back afterwards.
class DocumentsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session's own values must not decide a lookup, so each variable is saved and then
    // cleared; HOME is set again below to the scratch home.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may not outlive the
      // changes that follow. A null optional records "was not set", which TearDown must tell apart
      // from "set but empty".
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // Only the home itself is made. The first lookup of a test relies on there being no Documents
    // folder in it yet.
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    // The overload taking an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void WriteUserDirs(const std::filesystem::path& config_home, const std::string& text) {
    std::filesystem::create_directories(config_home);
    // Opening truncates, so a second call replaces the earlier text. The temporary stream closes
    // at the end of the statement, so the text is in the file before the next lookup.
    std::ofstream(config_home / "user-dirs.dirs") << text;
  }
  // For lookups that must succeed: "no folder" is an empty path without an error. Tests that
  // expect an error call DocumentsFolder themselves.
  std::filesystem::path Lookup() {
    std::error_code error;
    std::filesystem::path documents = DocumentsFolder(error);
    EXPECT_FALSE(error) << error.message();
    return documents;
  }

  static constexpr const char* kVariables[] = {"HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  // Must stay declared before home_, whose initializer reads it. The random number keeps runs at
  // the same time apart.
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("quenmark-documents-" + std::to_string(std::random_device{}()));
  std::filesystem::path home_ = folder_ / "home";
};

// Each step adds a source that outranks the ones before it and leaves those in place, so every new
// answer also shows the precedence. Reordering the steps would lose that.
TEST_F(DocumentsFolderTest, FollowsTheEnvironmentThenTheUserDirsFileThenTheHomeFolder) {
  EXPECT_EQ(Lookup(), std::filesystem::path()) << "nothing configured and no Documents: none";

  std::filesystem::create_directories(home_ / "Documents");
  EXPECT_EQ(Lookup(), home_ / "Documents");

  WriteUserDirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(Lookup(), home_ / "Papers") << "configured: named even though it does not exist";

  // HOME/.config still names Papers at this point, so the new answer shows that XDG_CONFIG_HOME
  // takes the place of that folder.
  const std::filesystem::path config_home = folder_ / "config";
  WriteUserDirs(config_home, "XDG_DOCUMENTS_DIR=\"/mnt/nas/docs\"\n");
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  EXPECT_EQ(Lookup(), "/mnt/nas/docs");

  setenv("XDG_DOCUMENTS_DIR", "relative", 1);
  EXPECT_EQ(Lookup(), "/mnt/nas/docs") << "a relative variable is ignored";
  setenv("XDG_DOCUMENTS_DIR", "/from/environment", 1);
  EXPECT_EQ(Lookup(), "/from/environment");
}

TEST_F(DocumentsFolderTest, ADocumentsEntryPointingAtHomeMeansNone) {
  // xdg-user-dirs-update records a documents folder the user removed this way.
  std::filesystem::create_directories(home_ / "Documents");
  // Documents exists in this home, so an empty answer can only mean that the entry stopped the
  // fallback. The second text spells home out in full and must count the same as $HOME/.
  WriteUserDirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  EXPECT_EQ(Lookup(), std::filesystem::path());
  WriteUserDirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"" + home_.string() + "\"\n");
  EXPECT_EQ(Lookup(), std::filesystem::path());
  // A file without a documents line leaves the home folder's Documents.
  WriteUserDirs(home_ / ".config", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(Lookup(), home_ / "Documents");
}

// Whatever stands at user-dirs.dirs that is no regular file of at most 64 KiB is refused at
// once: a FIFO does not wait for a writer, a link to an endless device is not read.
TEST_F(DocumentsFolderTest, AUserDirsFileThatCannotBeReadIsAnError) {
  const std::filesystem::path file = home_ / ".config/user-dirs.dirs";
  const std::string line = "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The lambdas only describe the setup; each runs in the loop below, once .config is empty again.
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a file past 64 KiB",
       [&] { std::ofstream(file) << line << std::string(64 * 1024, '#') << "\n"; }},
      {"a link to such a file",
       [&] {
         // The valid line comes first and 65536 '#' characters follow, so the size passes the
         // limit by the line and the newline. A reader that merely cut the file at the limit would
         // still find the entry and return Papers.
         std::ofstream(folder_ / "big") << line << std::string(64 * 1024, '#') << "\n";
         std::filesystem::create_symlink(folder_ / "big", file);
       }},
      {"a link loop", [&] { std::filesystem::create_symlink(file, file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. Links are removed as links, so /dev/zero and the big
    // file are not touched.
    std::filesystem::remove_all(home_ / ".config");
    std::filesystem::create_directories(home_ / ".config");
    c.arrange();
    std::error_code error;
    EXPECT_EQ(DocumentsFolder(error), std::filesystem::path());
    EXPECT_TRUE(error);
  }
  // A link to a file of the right kind is followed; one that leads nowhere is no file.
  std::filesystem::remove_all(home_ / ".config");
  std::filesystem::create_directories(home_ / ".config");
  std::ofstream(folder_ / "small") << line;
  std::filesystem::create_symlink(folder_ / "small", file);
  EXPECT_EQ(Lookup(), home_ / "Papers");
  // Removes the link and not the file it leads to, freeing the name for a link to a missing file.
  // That counts as having no user-dirs file, and as this home has no Documents, the answer is
  // empty without an error.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(folder_ / "gone", file);
  EXPECT_EQ(Lookup(), std::filesystem::path());
}

}  // namespace
}  // namespace quenmark::platform
