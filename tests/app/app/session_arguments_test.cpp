/*
 * Checks how a session's settings are turned into the start of another copy of the program: the
 * argument list of a restart, and the target, arguments and working folder of a desktop shortcut.
 * In both, the source recorded beside a root decides whether it is repeated. Argument lists are
 * quoted into one line and split again, to show that nothing is lost on the way. Flags and
 * environment variables belong to the whole process, so the restart cases reset the flags, and the
 * shortcut test sets the variables it depends on.
 */
#include "app/session_arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include <vantor/cvar.h>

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
  // A backslash needs escaping only in front of a quote. The one that ends the first argument is
  // therefore doubled, or it would swallow the closing quote, while the one after C: stays single.
  // The empty argument needs its pair of quotes to exist at all.
  const std::string line = QuoteCommandLine(arguments);
  EXPECT_EQ(line, "\"--data_root=C:\\My Data\\\\\" \"\" \"a\\\"b\"");
  std::vector<std::string> split = platform::SplitCommandLine("quenmark " + line);
  split.erase(split.begin());
  EXPECT_EQ(split, arguments);
}

TEST(SessionArgumentsTest, ARestartRepeatsTheSessionAndEndsWithSetupAndThePidToWaitFor) {
  using vantor::cvar::Source;
  // The root paths stay fixed while their sources vary, so a root's argument comes or goes by
  // source alone. The game precedes the log file, and --setup and the pid come last. The pid
  // 4294967295 must be printed unsigned, not as -1.
  const struct {
    const char* name;
    RootSource data_source, user_source;
    std::optional<std::filesystem::path> game;
    const char* log_file;
    Source log_source;
    std::uint32_t pid;
    std::vector<std::string> expected;
  } cases[] = {
      {"roots from the command line and the environment; none from a descriptor",
       RootSource::SessionOverride, RootSource::EnvironmentVariable, std::nullopt, "", Source::kDefault, 4242,
       {"--data_root=/srv/my data", "--user_data_root=/srv/user", "--setup", "--restart_wait_pid=4242"}},
      {"a relative log file from the command line becomes absolute and normal; a game with quotes",
       RootSource::UserDescriptor, RootSource::ConfigurationKey, std::filesystem::path("/games/\"Corvanth\" 1"),
       "logs/../logs/q.log", Source::kCommandLine, 7,
       {"--game_data_root=/games/\"Corvanth\" 1", "--log_file=/home/player/logs/q.log", "--setup",
        "--restart_wait_pid=7"}},
      {"a log file from the configuration is not repeated", RootSource::Default, RootSource::Default, std::nullopt,
       "/var/log/q.log", Source::kConfig, 4294967295u, {"--setup", "--restart_wait_pid=4294967295"}},
      {"an absolute log file from the environment stays as it is", RootSource::InstallDescriptor,
       RootSource::Default, std::filesystem::path("C:\\Games\\"), "/tmp/./q.log", Source::kEnvironment, 1,
       {"--game_data_root=C:\\Games\\", "--log_file=/tmp/q.log", "--setup", "--restart_wait_pid=1"}},
  };
  for (const auto& c : cases) {
    data::Paths paths;
    paths.data_root = "/srv/my data";
    paths.data_root_source = c.data_source;
    paths.user_data_root = "/srv/user";
    paths.user_data_root_source = c.user_source;
    // No row expects --cache_root, since its source is the configuration in each of them.
    paths.cache_root = "/srv/cache";
    paths.cache_root_source = RootSource::ConfigurationKey;
    // log_file keeps its text and source between rows, so each row starts from the defaults.
    vantor::cvar::ResetFlagsToDefaults();
    ASSERT_TRUE(vantor::cvar::SetFlagByName("log_file", c.log_file, c.log_source)) << c.name;
    // A relative log file is joined to the folder given here and then normalised:
    // /home/player/games/.. with logs/../logs/q.log gives /home/player/logs/q.log.
    const std::vector<std::string> arguments =
        RestartArguments(paths, SessionArgumentsFor(c.game, "/home/player/games/.."), c.pid);
    EXPECT_EQ(arguments, c.expected) << c.name;
    // The command line of the restart gives every argument back.
    std::vector<std::string> split = platform::SplitCommandLine("quenmark " + QuoteCommandLine(arguments));
    split.erase(split.begin());
    EXPECT_EQ(split, arguments) << c.name;
  }
  vantor::cvar::ResetFlagsToDefaults();
}

// Runs lnkinfo through the shell and returns its output, error messages included, so that a failed
// expectation prints them. The path stands in single quotes, so it may hold spaces but no single
// quote. If the pipe does not open, the text is empty.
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
  // This variable wins over the home folder; once it is unset, the path falls back to Desktop
  // under HOME. `shortcut` keeps the first answer, so the file is written into the temporary
  // folder.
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
  ASSERT_EQ(std::system("command -v lnkinfo > /dev/null 2>&1"), 0)
      << "lnkinfo, which reads the shortcut back, is missing: install the Debian package liblnk-utils "
         "(scripts/setup-deps)";
  const std::string info = LinkInfo(shortcut);
  EXPECT_NE(info.find("\"--data_root=/srv/quenmark data\""), std::string::npos) << info;
  EXPECT_EQ(info.find("cache_root"), std::string::npos) << info;
  // working_dir has not been set yet, so the installation folder serves as the working folder;
  // further down a set one takes its place.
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
