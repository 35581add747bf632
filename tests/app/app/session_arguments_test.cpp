#include "app/session_arguments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "app/desktop_shortcut.h"
#include "platform/process.h"

namespace quenmark {
namespace {

using data::RootSource;

TEST(SessionArgumentsTest, OnlyRootsFromTheCommandLineOrTheEnvironmentAreRepeated) {
  const struct {
    RootSource source;
    bool repeated;
  } cases[] = {{RootSource::Default, false},           {RootSource::ConfigurationKey, false},
               {RootSource::UserDescriptor, false},    {RootSource::InstallDescriptor, false},
               {RootSource::EnvironmentVariable, true}, {RootSource::SessionOverride, true}};
  for (const auto& c : cases) {
    std::vector<std::string> arguments;
    AppendRootArgument(arguments, "data_root", "/data/my folder", c.source);
    EXPECT_EQ(arguments.size(), c.repeated ? 1u : 0u) << static_cast<int>(c.source);
    if (c.repeated) {
      EXPECT_EQ(arguments[0], "--data_root=/data/my folder");
    }
  }
  // Quoted for the Windows splitting, which gives every argument back.
  const std::vector<std::string> arguments = {"--data_root=C:\\My Data\\", "", "a\"b"};
  const std::string line = QuoteCommandLine(arguments);
  EXPECT_EQ(line, "\"--data_root=C:\\My Data\\\\\" \"\" \"a\\\"b\"");
  std::vector<std::string> split = platform::SplitCommandLine("quenmark " + line);
  split.erase(split.begin());
  EXPECT_EQ(split, arguments);
}

std::string LinkInfo(const std::filesystem::path& link) {
  std::string text;
  if (FILE* pipe = popen(("lnkinfo '" + link.string() + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

TEST(DesktopShortcutTest, CarriesTheGivenRootsWorkingFolderAndIcon) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("shortcut-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  setenv("XDG_DESKTOP_DIR", folder.c_str(), 1);
  const std::filesystem::path shortcut = menu::DesktopShortcutPath();
  EXPECT_EQ(shortcut, folder / "Corvanth - Valdrune.lnk");
  unsetenv("XDG_DESKTOP_DIR");
  setenv("HOME", "/home/player", 1);
  EXPECT_EQ(menu::DesktopShortcutPath(), "/home/player/Desktop/Corvanth - Valdrune.lnk");

  data::Paths paths;
  paths.install_dir = "/opt/quenmark";
  paths.data_root = "/srv/quenmark data";
  paths.data_root_source = RootSource::EnvironmentVariable;
  paths.cache_root = "/var/cache/q";  // from the configuration file: not repeated
  paths.cache_root_source = RootSource::ConfigurationKey;
  ASSERT_TRUE(menu::CreateShortcut(shortcut, paths.install_dir / "quenmark", paths, {}));
  const std::string info = LinkInfo(shortcut);
  EXPECT_NE(info.find("\"--data_root=/srv/quenmark data\""), std::string::npos) << info;
  EXPECT_EQ(info.find("cache_root"), std::string::npos) << info;
  EXPECT_NE(info.find("Working directory\t\t: /opt/quenmark"), std::string::npos) << info;
  EXPECT_NE(info.find("/opt/quenmark/quenmark"), std::string::npos) << info;

  // Without overrides the arguments are empty.
  paths.data_root_source = RootSource::Default;
  paths.working_dir = "/home/player";
  ASSERT_TRUE(menu::CreateShortcut(shortcut, paths.install_dir / "quenmark", paths, {}));
  const std::string plain = LinkInfo(shortcut);
  EXPECT_EQ(plain.find("--data_root"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Working directory\t\t: /home/player"), std::string::npos) << plain;
  EXPECT_FALSE(menu::CreateShortcut({}, "/opt/quenmark/quenmark", paths, {}));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quenmark
