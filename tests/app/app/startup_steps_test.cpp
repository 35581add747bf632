/*
 * Checks the start-up steps one at a time, from reading settings to preparing the data folder,
 * reporting its failure and choosing the game's folders. Settings live in a registry shared by the
 * whole process, which remembers the source of a value, so tests that set one put an empty or
 * false value back through Source::kRuntime. Logging is shared too, and is ended before a log file
 * is read back. Where a second process is needed, a forked child plays it and stays in its own
 * branch.
 */
#include "app/startup_steps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include <vantor/cvar.h>
#include <vantor/flags.h>
#include <vantor/logging.h>

#include "../data/test_folder.h"
#include "app/settings_flags.h"
#include "data/lock.h"

namespace {

namespace fs = std::filesystem;
using quenmark::data::testing::ReadFile;
using quenmark::data::testing::TestFolder;
using quenmark::data::testing::WriteFile;
using vantor::cvar::Source;

void SetFlag(const char* name, const std::string& value, Source source) {
  ASSERT_TRUE(vantor::cvar::SetFlagByName(name, value, source)) << name;
}

// An override is an optional, which keeps two cases apart: a setting given as empty on the command
// line is present with empty text, while one from the environment is absent whatever its value.
TEST(StartupStepsTest, SessionOverridesComeOnlyFromTheCommandLine) {
  SetFlag("data_root", "", Source::kCommandLine);
  SetFlag("user_data_root", "/from/environment", Source::kEnvironment);
  SetFlag("cache_root", "/cache", Source::kCommandLine);
  quenmark::data::SessionOverrides overrides = quenmark::CollectSessionOverrides();
  ASSERT_TRUE(overrides.data_root.has_value());
  EXPECT_EQ(*overrides.data_root, "");
  EXPECT_FALSE(overrides.user_data_root.has_value());
  EXPECT_EQ(overrides.cache_root, "/cache");
  SetFlag("data_root", "", Source::kRuntime);
  SetFlag("user_data_root", "", Source::kRuntime);
  SetFlag("cache_root", "", Source::kRuntime);
}

TEST(StartupStepsTest, RequestedGameDataRoot) {
  // Set in rising precedence: the registry keeps a command-line value against later sources.
  SetFlag("game_data_root", "/abs/game", Source::kConfig);
  EXPECT_FALSE(quenmark::RequestedGameDataRoot("/work/dir").has_value());
  SetFlag("game_data_root", "/abs/game", Source::kEnvironment);
  EXPECT_EQ(quenmark::RequestedGameDataRoot("/work/dir"), fs::path("/abs/game"));
  // A relative path is joined to the given folder and tidied: /work/dir/a/./b/../c loses the dot
  // and the b/.. pair and becomes /work/dir/a/c.
  SetFlag("game_data_root", "a/./b/../c", Source::kCommandLine);
  EXPECT_EQ(quenmark::RequestedGameDataRoot("/work/dir"), fs::path("/work/dir/a/c"));
  // Empty text on the command line means no request, rather than the working folder itself.
  SetFlag("game_data_root", "", Source::kCommandLine);
  EXPECT_FALSE(quenmark::RequestedGameDataRoot("/work/dir").has_value());
  SetFlag("game_data_root", "", Source::kRuntime);
}

TEST(StartupStepsTest, WaitForPredecessorIsBounded) {
  EXPECT_EQ(quenmark::WaitForPredecessor(0), "");
  EXPECT_EQ(quenmark::WaitForPredecessor(static_cast<std::uint32_t>(::getpid())), "");

  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    for (;;) ::pause();
  }
  std::string note = quenmark::WaitForPredecessor(static_cast<std::uint32_t>(sleeper), std::chrono::milliseconds(50));
  EXPECT_NE(note.find("still running"), std::string::npos) << note;
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // Starts as true so that the false below proves the call wrote it. The note is empty both for a
  // process already gone and for one that ends in time; `ended` tells them apart.
  bool ended = true;
  EXPECT_EQ(quenmark::WaitForPredecessor(static_cast<std::uint32_t>(sleeper), std::chrono::seconds(30), &ended), "");
  EXPECT_FALSE(ended) << "a process that is gone was not waited for";

  // One that ends during the wait is told as ended.
  const pid_t short_lived = ::fork();
  ASSERT_GE(short_lived, 0);
  // _exit skips the exit handlers and buffered output inherited from the parent, which would
  // otherwise run twice.
  if (short_lived == 0) {
    ::usleep(200 * 1000);
    ::_exit(0);
  }
  // The child lives about 200 ms, well inside the 30 s limit. The test reaps it only after this
  // call, so the wait has to recognise its end even while it lingers as a zombie.
  EXPECT_EQ(quenmark::WaitForPredecessor(static_cast<std::uint32_t>(short_lived), std::chrono::seconds(30), &ended),
            "");
  EXPECT_TRUE(ended);
  ::waitpid(short_lived, nullptr, 0);
}

// Makes failure reports under different log_file settings. The setting and the logger outlast a
// test, so TearDown resets both; otherwise WithoutLogFileTheBootstrapFolderIsNamed could find a
// path left by its neighbour.
class BootstrapReportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetFlag("log_file", "", Source::kRuntime);
    vantor::ShutdownLogging();
  }

  // The report, with what it wrote to standard error in `said_`: the text, then its
  // box, which the test's answer closes at once ("quenmark: " and the text).
  std::string Report(std::string_view message, std::string& log_file_text) {
    ::testing::internal::CaptureStderr();
    // The second argument is an output: it receives the log_file setting, and is emptied when
    // there is none.
    std::string text = quenmark::ReportDataBootstrapFailure(message, log_file_text);
    said_ = ::testing::internal::GetCapturedStderr();
    return text;
  }

  std::string said_;
  TestFolder folder_;
};

TEST_F(BootstrapReportTest, LogFileSettingNamesTheDiagnosticLog) {
  fs::path log = folder_ / "diagnostic.log";
  SetFlag("log_file", log.string(), Source::kCommandLine);
  std::string kept;
  std::string text = Report("Data preparation failed for /x: locked\nsecond line", kept);
  EXPECT_EQ(kept, log.string());
  EXPECT_EQ(text,
            "Could not prepare the data folder.\nData preparation failed for /x: locked\nsecond line\n"
            "Diagnostic log: " + log.string() +
                "\nResolve the reported issue and retry. Use --data_root or VANTOR_DATA_ROOT to select an isolated "
                "writable folder.");
  EXPECT_NE(said_.find(text + "\nquenmark: " + text + "\n"), std::string::npos) << said_;
  // Logging ends before the file is read, so that text still held by the logger cannot be missed.
  vantor::ShutdownLogging();
  EXPECT_NE(ReadFile(log).find("[quenmark] Could not prepare the data folder."), std::string::npos);
}

TEST_F(BootstrapReportTest, WithoutLogFileTheBootstrapFolderIsNamed) {
  std::string kept = "stale";
  std::string text = Report("broken", kept);
  EXPECT_EQ(kept, "");
  // Here the report names the folder that holds the log, whereas with log_file set it names the
  // file itself.
  EXPECT_NE(text.find("\nDiagnostic log: " + quenmark::BootstrapLogFolder().string() + "\n"), std::string::npos)
      << text;
}

TEST_F(BootstrapReportTest, UnopenableLogIsReportedInTheMessage) {
  // With a plain file standing where the path needs a folder, no log can be opened beneath it,
  // whatever rights the test runs with.
  WriteFile(folder_ / "plain", "a file, not a folder");
  SetFlag("log_file", (folder_ / "plain" / "x.log").string(), Source::kCommandLine);
  std::string kept;
  std::string text = Report("broken", kept);
  EXPECT_NE(text.find("\nCould not open diagnostic log: "), std::string::npos) << text;
  // The capital D matters: the refusal contains the same words in lower case, so this search finds
  // just a line naming a log in use.
  EXPECT_EQ(text.find("Diagnostic log: /"), std::string::npos) << text;
  EXPECT_NE(said_.find("quenmark: " + text + "\n"), std::string::npos) << said_;
}

// A data folder that could not be prepared (a second copy holds it) may still hold the
// player's settings: a log file named after one of its files outside its logs folder is
// refused, and the report is said without a log rather than appended to that file.
TEST_F(BootstrapReportTest, ALogFileInTheDataFolderOutsideItsLogsIsRefused) {
  quenmark::data::Paths paths;
  paths.data_root = folder_ / "data";
  paths.logs_dir = paths.data_root / "logs";
  fs::create_directories(paths.logs_dir);
  const fs::path settings = paths.data_root / "quenmark.toml";
  WriteFile(settings, "fullscreen = true\n");
  SetFlag("log_file", settings.string(), Source::kCommandLine);
  std::string kept;
  std::string text = quenmark::ReportDataBootstrapFailure("locked", kept, &paths);
  vantor::ShutdownLogging();
  EXPECT_EQ(ReadFile(settings), "fullscreen = true\n");
  EXPECT_NE(text.find("\nCould not open diagnostic log: cannot open " + settings.string() + "\n"), std::string::npos)
      << text;
  // Inside its logs folder the file is the log's place.
  const fs::path log = paths.logs_dir / "failure.log";
  SetFlag("log_file", log.string(), Source::kCommandLine);
  // Logging was ended after the refused attempt, so this call opens a log anew. The file is
  // accepted because it lies under logs_dir.
  text = quenmark::ReportDataBootstrapFailure("locked", kept, &paths);
  vantor::ShutdownLogging();
  EXPECT_NE(text.find("\nDiagnostic log: " + log.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(ReadFile(log).find("[quenmark] Could not prepare the data folder.\nlocked"), std::string::npos);
}

// The temporary folder is shared by every user: another one may have made the log folder's
// place first, or planted a link or a FIFO in it. The report then goes on without a log and
// says why; nothing is written where a link points.
TEST_F(BootstrapReportTest, TheBootstrapLogIsKeptOnlyInAFolderOfThePlayersOwn) {
  enum class Plant { kNothing, kLinkAtTheFolder, kFifoAtTheFolder, kOpenFolder, kLinkAtTheLog, kFifoAtTheLog };
  struct Case {
    const char* name;
    Plant plant;
    std::string refusal;  // what follows "Could not open diagnostic log: "; empty when the log is kept
  };
  const fs::path tmp = folder_ / "tmp";
  // These names have to match the ones the program builds: for effective user 1000 and process 42
  // the log is tmp/quenmark-1000/bootstrap/quenmark_bootstrap_42.log.
  const fs::path own = tmp / ("quenmark-" + std::to_string(::geteuid()));
  const fs::path log = own / "bootstrap" / ("quenmark_bootstrap_" + std::to_string(::getpid()) + ".log");
  const fs::path elsewhere = folder_ / "elsewhere";
  const fs::path player_file = folder_ / "player.txt";
  // The folder refusals end in the system's texts for ELOOP, ENOTDIR and EACCES. The open folder
  // belongs to the test's own user and is still refused, so owning it is not enough: its mode
  // counts too.
  const Case cases[] = {
      {"nothing there", Plant::kNothing, ""},
      {"a link at the folder", Plant::kLinkAtTheFolder,
       "cannot use " + own.string() + ": Too many levels of symbolic links"},
      {"a FIFO at the folder", Plant::kFifoAtTheFolder, "cannot use " + own.string() + ": Not a directory"},
      {"a folder open to everyone", Plant::kOpenFolder, "cannot use " + own.string() + ": Permission denied"},
      {"a link at the log", Plant::kLinkAtTheLog, "cannot open " + log.string() + ": a symbolic link stands at the name"},
      {"a FIFO at the log", Plant::kFifoAtTheLog, "cannot open " + log.string() + ": not a regular file"},
  };
  // The system's temporary folder is this test's own while it runs.
  struct TemporaryFolder {
    explicit TemporaryFolder(const fs::path& folder) {
      // Unset and empty are different states, so the old value is an optional: the destructor sets
      // it back or removes the variable.
      if (const char* value = std::getenv("TMPDIR")) previous = value;
      ::setenv("TMPDIR", folder.c_str(), 1);
    }
    // A destructor also covers the early return of a failed ASSERT_EQ inside the loop.
    ~TemporaryFolder() {
      if (previous) {
        ::setenv("TMPDIR", previous->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> previous;
  } temporary_folder(tmp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders. remove_all deletes a link itself without following it,
    // so clearing tmp cannot reach the player's file.
    fs::remove_all(tmp);
    fs::remove_all(elsewhere);
    fs::create_directories(tmp);
    fs::create_directories(elsewhere);
    WriteFile(player_file, "the player's own text\n");
    switch (c.plant) {
      case Plant::kNothing: break;
      case Plant::kLinkAtTheFolder: fs::create_directory_symlink(elsewhere, own); break;
      case Plant::kFifoAtTheFolder: ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); break;
      case Plant::kOpenFolder:
        fs::create_directories(own);
        // The mode is set separately because the umask takes bits away from a folder as it is
        // created.
        fs::permissions(own, fs::perms::all);
        break;
      case Plant::kLinkAtTheLog:
      case Plant::kFifoAtTheLog:
        fs::create_directories(log.parent_path());
        // Both folders are made private first, so that the refusal can come just from what stands
        // at the log's name.
        fs::permissions(own, fs::perms::owner_all);
        fs::permissions(log.parent_path(), fs::perms::owner_all);
        if (c.plant == Plant::kLinkAtTheLog) {
          fs::create_symlink(player_file, log);
        } else {
          // Opening a FIFO for writing normally blocks until a reader appears, and this one has
          // none, so a plain open would hang the test.
          ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        }
        break;
    }
    std::string kept;
    const std::string text = Report("broken", kept);
    vantor::ShutdownLogging();
    EXPECT_EQ(ReadFile(player_file), "the player's own text\n");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing went where the link points";
    if (c.refusal.empty()) {
      EXPECT_NE(text.find("\nDiagnostic log: " + log.parent_path().string() + "\n"), std::string::npos) << text;
      // The program made both folders in this case, and mode 0700 shuts other users out whatever
      // the umask is.
      EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
      EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
      EXPECT_NE(ReadFile(log).find("[quenmark] Could not prepare the data folder.\nbroken"), std::string::npos);
    } else {
      EXPECT_NE(text.find("\nCould not open diagnostic log: " + c.refusal + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("Diagnostic log: /"), std::string::npos) << text;
    }
    EXPECT_NE(said_.find("quenmark: " + text + "\n"), std::string::npos) << said_;
  }
}

// A missing file fails with a message naming its path, while a malformed one lets the parser's own
// exception through. ConfigText gives a value just for strings, so the number 5 reads as absent.
TEST(StartupStepsTest, ReadActiveConfig) {
  TestFolder folder;
  EXPECT_EQ(quenmark::data::testing::FailureOf([&] { quenmark::ReadActiveConfig(folder / "none.toml"); }),
            "Cannot reopen the active TOML: " + (folder / "none.toml").string());
  WriteFile(folder / "bad.toml", "a = = 1\n");
  EXPECT_THROW(quenmark::ReadActiveConfig(folder / "bad.toml"), toml::parse_error);
  WriteFile(folder / "good.toml", "launcher_language = 'pt'\ncustom_game_root = 5\n");
  toml::table config = quenmark::ReadActiveConfig(folder / "good.toml");
  EXPECT_EQ(quenmark::ConfigText(config, "launcher_language"), "pt");
  EXPECT_FALSE(quenmark::ConfigText(config, "custom_game_root").has_value());
}

// The order is: a current folder that exists, a custom root that exists, the current path even
// though it is missing, and the search when no current path was given. `custom_set` tells that a
// custom root was consulted, existing or not; it stays false in the first case, where the current
// folder settles the matter.
TEST(StartupStepsTest, ChooseGameDataRoot) {
  TestFolder folder;
  fs::create_directories(folder / "given");
  fs::create_directories(folder / "custom");
  fs::create_directories(folder / "found");
  auto search = [&] { return folder / "found"; };
  auto nothing = [] { return fs::path(); };
  auto config = [](const std::string& custom) {
    toml::table table;
    table.insert("custom_game_root", custom);
    return table;
  };
  struct Case {
    const char* name;
    fs::path current;
    toml::table config;
    std::function<fs::path()> find;
    fs::path expected;
    bool custom_set;
  };
  Case cases[] = {
      {"given and existing wins", folder / "given", config((folder / "custom").string()), search, folder / "given",
       false},
      {"missing given, custom exists", folder / "gone", config((folder / "custom").string()), search,
       folder / "custom", true},
      {"missing given, custom missing: stays", folder / "gone", config((folder / "nope").string()), search,
       folder / "gone", true},
      {"nothing given, custom missing: search", {}, config((folder / "nope").string()), search, folder / "found",
       true},
      {"empty custom: search", {}, config(""), search, folder / "found", false},
      {"not a string: search", {}, toml::table{{"custom_game_root", 3}}, nothing, {}, false},
  };
  for (Case& c : cases) {
    bool custom_set = false;
    EXPECT_EQ(quenmark::ChooseGameDataRoot(c.current, c.config, c.find, custom_set), c.expected) << c.name;
    EXPECT_EQ(custom_set, c.custom_set) << c.name;
  }
}

// Each stage adds a stronger candidate while the weaker ones stay on disk: update inside the game
// folder, title_update beside it, the update_data_root setting, and last the same key in the
// configuration file.
TEST(StartupStepsTest, UpdateDataRootPrecedence) {
  TestFolder folder;
  fs::path game = folder / "games" / "corvanth";
  fs::path config = folder / "quenmark.toml";
  fs::create_directories(game / "update");
  EXPECT_FALSE(quenmark::FindUpdateDataRoot({}, config).has_value());
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), game / "update");
  fs::create_directories(folder / "games" / "title_update");
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), folder / "games" / "title_update");

  fs::create_directories(folder / "from_setting");
  SetFlag("update_data_root", (folder / "from_setting").string(), Source::kCommandLine);
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), folder / "from_setting");

  // A folder named in the file but absent on disk is passed over, and the setting wins again. A
  // file that does not parse, further down, has the same effect.
  WriteFile(config, "update_data_root = '" + (folder / "missing").string() + "'\n");
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), folder / "from_setting");
  fs::create_directories(folder / "from_file");
  WriteFile(config, "update_data_root = '" + (folder / "from_file").string() + "'\n");
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), folder / "from_file");
  WriteFile(config, "update_data_root = = broken\n");
  EXPECT_EQ(quenmark::FindUpdateDataRoot(game, config), folder / "from_setting");
  SetFlag("update_data_root", "", Source::kRuntime);

  // A name of 300 characters exceeds the usual limit of 255, so the lookup fails with an error
  // other than "not found". An absent file is tolerated; this failure is thrown.
  EXPECT_THROW(quenmark::FindUpdateDataRoot(game, folder / std::string(300, 'x') / "quenmark.toml"),
               fs::filesystem_error);
}

// `existed` holds the opposite value before each call, so both answers are shown to be written.
// The first call also creates the data folder.
TEST(StartupStepsTest, LaunchMarker) {
  TestFolder folder;
  bool existed = true;
  fs::path marker = quenmark::WriteLaunchMarker(folder / "data", existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(marker, folder / "data" / "launch.marker");
  EXPECT_EQ(ReadFile(marker), "started\n");
  quenmark::WriteLaunchMarker(folder / "data", existed);
  EXPECT_TRUE(existed);
}

// In these rows true gives 2. False gives 1 when it comes from the configuration file and the
// question was not asked yet, otherwise 0: a false from the environment or command line needs no
// asking.
TEST(StartupStepsTest, CrashReportingConsent) {
  struct Case {
    const char* value;
    Source source;
    bool asked;
    int expected;
  };
  // In rising precedence of the sources, as the registry keeps the stronger one.
  const Case cases[] = {
      {"false", Source::kConfig, false, 1},      {"false", Source::kConfig, true, 0},
      {"true", Source::kConfig, false, 2},       {"false", Source::kEnvironment, false, 0},
      {"false", Source::kCommandLine, false, 0}, {"true", Source::kCommandLine, true, 2},
  };
  for (const Case& c : cases) {
    SetFlag("crash_reporting", c.value, c.source);
    // Written straight to the flag's storage, past the registry's precedence, so it can return to
    // false between rows.
    FLAGS_crash_reporting_asked_storage_() = c.asked;
    EXPECT_EQ(quenmark::CrashReportingConsent(), c.expected) << c.value << " " << static_cast<int>(c.source);
  }
  SetFlag("crash_reporting", "false", Source::kRuntime);
  FLAGS_crash_reporting_asked_storage_() = false;
}

// In the format with stray codes the first two %s take K and C, the third has no argument left and
// stays, %% becomes one percent sign, and %n, %d and the final % come out unchanged.
TEST(StartupStepsTest, ShortcutHintTexts) {
  EXPECT_EQ(quenmark::ChordDisplayText("Back+Start"), "Back + Start");
  EXPECT_EQ(quenmark::ChordDisplayText("LB+RB+Start"), "LB + RB + Start");
  EXPECT_EQ(quenmark::ChordDisplayText(""), "");
  EXPECT_EQ(quenmark::FormatShortcutHint("Press %s or %s for the menu", "F1", "Back + Start"),
            "Press F1 or Back + Start for the menu");
  // The format comes from a translation file: nothing but %s and %% is interpreted.
  EXPECT_EQ(quenmark::FormatShortcutHint("%n %d %s %s %s 100%% %", "K", "C"), "%n %d K C %s 100% %");
  // The hint is cut at 511 bytes, however long a name is.
  EXPECT_EQ(quenmark::FormatShortcutHint("%s", std::string(600, 'k'), "").size(), 511u);
}

// Files directly in the source folder are copied to shaders/shareable under the cache, and the
// result counts the copies. Since a.bin already has a runtime version, just b.bin is copied; a
// second run copies none.
TEST(StartupStepsTest, SeedShaderFilesNeverReplaces) {
  TestFolder folder;
  fs::path source = folder / "shader_cache";
  fs::path cache = folder / "cache";
  EXPECT_EQ(quenmark::SeedShaderFiles(source, cache), 0u);
  WriteFile(source / "a.bin", "shipped a");
  WriteFile(source / "b.bin", "shipped b");
  fs::create_directories(source / "folder");
  WriteFile(cache / "shaders" / "shareable" / "a.bin", "runtime a");
  EXPECT_EQ(quenmark::SeedShaderFiles(source, {}), 0u);
  EXPECT_EQ(quenmark::SeedShaderFiles(source, cache), 1u);
  EXPECT_EQ(ReadFile(cache / "shaders" / "shareable" / "a.bin"), "runtime a");
  EXPECT_EQ(ReadFile(cache / "shaders" / "shareable" / "b.bin"), "shipped b");
  EXPECT_FALSE(fs::exists(cache / "shaders" / "shareable" / "folder"));
  EXPECT_EQ(quenmark::SeedShaderFiles(source, cache), 0u);
}

// Links are followed, so a link to a file counts and a dangling one does not. /dev/null exists but
// is neither a regular file nor a folder, so existence alone is not enough.
TEST(StartupStepsTest, IsExistingFileOrDirectory) {
  TestFolder folder;
  WriteFile(folder / "file", "x");
  fs::create_symlink(folder / "file", folder / "link");
  fs::create_symlink(folder / "gone", folder / "dangling");
  EXPECT_TRUE(quenmark::IsExistingFileOrDirectory(folder.path()));
  EXPECT_TRUE(quenmark::IsExistingFileOrDirectory(folder / "file"));
  EXPECT_TRUE(quenmark::IsExistingFileOrDirectory(folder / "link"));
  EXPECT_FALSE(quenmark::IsExistingFileOrDirectory(folder / "dangling"));
  EXPECT_FALSE(quenmark::IsExistingFileOrDirectory("/dev/null"));
}

}  // namespace

namespace {

class PrepareDataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(folder_ / "install" / "defaults" / "quenmark.toml", "fullscreen = false\n");
    SetFlag("data_root", (folder_ / "data").string(), Source::kCommandLine);
  }
  void TearDown() override { SetFlag("data_root", "", Source::kRuntime); }

  TestFolder folder_;
};

// On success the error is empty and both optionals are filled; the ASSERT lines guard the uses of
// the lease below.
TEST_F(PrepareDataFolderTest, PreparesAndLocksTheFolder) {
  quenmark::DataFolderStartup startup = quenmark::PrepareDataFolder(folder_ / "install");
  ASSERT_EQ(startup.error, "");
  ASSERT_TRUE(startup.lease.has_value());
  ASSERT_TRUE(startup.environment.has_value());
  EXPECT_EQ(startup.lease->paths.data_root, folder_ / "data");
  EXPECT_EQ(startup.session_overrides.data_root, (folder_ / "data").string());
  EXPECT_EQ(startup.predecessor_note, "");
  EXPECT_TRUE(fs::exists(folder_ / "data" / ".quenmark.lock"));
}

// The lock has to belong to another process, so a child takes it and then writes one byte to the
// pipe. The parent's read blocks until that byte comes, so preparation cannot reach the lock
// first.
TEST_F(PrepareDataFolderTest, FolderLockedByAnotherProcessFailsWithTheReport) {
  fs::create_directories(folder_ / "data");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = quenmark::data::AcquireDataLock(folder_ / "data");
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // `lock` lives as long as this scope, so the endless pause keeps it in place until the parent
    // kills the child.
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  quenmark::DataFolderStartup startup = quenmark::PrepareDataFolder(folder_ / "install");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(startup.lease.has_value());
  EXPECT_FALSE(startup.environment.has_value());
  // rfind from position 0 matches at the start or not at all, so this checks the prefix.
  EXPECT_EQ(startup.error.rfind("Data preparation failed for ", 0), 0u) << startup.error;
  EXPECT_NE(startup.error.find("locked"), std::string::npos) << startup.error;

  std::string kept;
  // The failure text becomes the report's message. This fixture's TearDown leaves logging alone,
  // hence the explicit end below.
  std::string text = quenmark::ReportDataBootstrapFailure(startup.error, kept);
  vantor::ShutdownLogging();
  EXPECT_EQ(text.rfind("Could not prepare the data folder.\nData preparation failed for ", 0), 0u) << text;
}

// Values from the configuration file and the environment are ignored. The two settings are judged
// separately: once sentry_test is given on the command line, incident_test, still set from the
// configuration file, stays empty.
TEST(VerificationTest, ActsOnlyOnCommandLineValues) {
  SetFlag("incident_test", "crash", Source::kConfig);
  SetFlag("sentry_test", "crash", Source::kEnvironment);
  quenmark::VerificationRequest request = quenmark::VerificationFromCommandLine();
  EXPECT_EQ(request.incident_test, "");
  EXPECT_EQ(request.sentry_test, "");
  SetFlag("sentry_test", "error", Source::kCommandLine);
  request = quenmark::VerificationFromCommandLine();
  EXPECT_EQ(request.sentry_test, "error");
  EXPECT_EQ(request.incident_test, "");
  SetFlag("incident_test", "", Source::kRuntime);
  SetFlag("sentry_test", "", Source::kRuntime);
}

}  // namespace
