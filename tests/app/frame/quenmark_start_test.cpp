// Start-up of the program from the outside, as a player meets it: the default data folder
// with and without a documents folder, a configuration file and the bundled translation
// mod the player removed, a data folder given on the command line whose guest folders
// move, and what a start records and says about the run before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <toml++/toml.h>
#include <vector>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

using quenmark::testing::EnvironmentChanges;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

class QuenmarkStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new vantor::test::XvfbDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(display_->ok()) << "Xvfb did not start"; }

  // A start of `program` with the stand-in title, its log in the test folder.
  Outcome Start(const std::string& program, std::vector<std::string> extra = {}, EnvironmentChanges environment = {}) {
    std::vector<std::string> arguments = {program, "--game_data_root=" GAME_FOLDER, "--log_file=" + log().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::filesystem::remove(log());
    ProgramOptions options;
    options.environment = std::move(environment);
    return RunProgram(arguments, output(), options);
  }

  std::filesystem::path log() const { return folder_.path / "quenmark.log"; }
  std::filesystem::path output() const { return folder_.path / "output.txt"; }
  std::string Report() const { return ReadText(log()) + ReadText(output()); }

  // The session folders of the data folder, oldest first (their names order by time).
  std::vector<std::filesystem::path> Sessions(const std::filesystem::path& data) const {
    std::vector<std::filesystem::path> sessions;
    std::error_code error;
    for (std::filesystem::directory_iterator walk(data / "incidents", error), end; !error && walk != end;
         walk.increment(error)) {
      if (walk->path().filename().string().rfind("session-", 0) == 0) sessions.push_back(walk->path());
    }
    std::sort(sessions.begin(), sessions.end());
    return sessions;
  }

  static vantor::test::XvfbDisplay* display_;
  TestFolder folder_;
};

vantor::test::XvfbDisplay* QuenmarkStart::display_ = nullptr;

// A home of its own with nothing of the test machine's configuration: the default data
// folder is the one beside the program.
EnvironmentChanges FreshHome(const std::filesystem::path& home) {
  EnvironmentChanges changes = {{"HOME", home.string()}};
  for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "APPIMAGE", "VANTOR_DATA_ROOT", "VANTOR_USER_DATA_ROOT", "VANTOR_CACHE_ROOT"}) {
    changes.emplace_back(name, std::nullopt);
  }
  return changes;
}

// With the default data folder the start looks for older saves in the documents folder;
// a user-dirs.dirs that cannot be read whole (a FIFO, an endless device) ends the start
// with its own report at once instead of waiting or reading without end.
TEST_F(QuenmarkStart, TheDefaultDataFolderStartsWithOrWithoutADocumentsFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& home)> arrange;
    int code;
    std::function<std::string(const std::filesystem::path& home)> refusal;  // the report's reason when it fails
  };
  const auto undiscoverable = [](const std::filesystem::path&) {
    return std::string("Cannot discover Windows Documents; select --data_root to use an isolated folder");
  };
  const Case cases[] = {
      {"no documents folder at all", [](const std::filesystem::path&) {}, 0, {}},
      {"a Documents folder with older saves",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / "Documents/quenmark/0123456789ABCDEF");
         std::ofstream(home / "Documents/quenmark/0123456789ABCDEF/save.dat") << "save";
       },
       0, {}},
      {"a configured documents folder that is gone",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".config");
         std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n";
       },
       1,
       [](const std::filesystem::path& home) {
         return "Windows Documents is unavailable: " + (home / "Gone").string() +
                ". Reconnect the original storage or choose --data_root for an isolated session.";
       }},
      {"a FIFO as user-dirs.dirs",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".config");
         ASSERT_EQ(::mkfifo((home / ".config/user-dirs.dirs").c_str(), 0600), 0);
       },
       1, undiscoverable},
      {"a link to /dev/zero as user-dirs.dirs",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / ".config");
         std::filesystem::create_symlink("/dev/zero", home / ".config/user-dirs.dirs");
       },
       1, undiscoverable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder machine;
    const std::filesystem::path home = machine.path / "home";
    std::filesystem::create_directories(home);
    c.arrange(home);
    const std::filesystem::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, machine.path / "install");
    const std::filesystem::path data = machine.path / "install/data";

    const Outcome outcome = Start(program.string(), {}, FreshHome(home));
    EXPECT_TRUE(outcome.exited) << Report();
    EXPECT_EQ(outcome.code, c.code) << Report();
    const std::string text = ReadText(log());
    if (c.code == 0) {
      EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
      EXPECT_NE(text.find("[quenmark] Data root: " + data.string()), std::string::npos) << text;
      EXPECT_TRUE(std::filesystem::is_regular_file(data / "quenmark.toml"));
    } else {
      EXPECT_NE(text.find("Could not prepare the data folder.\n"), std::string::npos) << Report();
      EXPECT_NE(text.find(c.refusal(home)), std::string::npos) << Report();
    }
    if (std::filesystem::exists(home / "Documents/quenmark")) {
      EXPECT_EQ(ReadText(data / "user/0123456789ABCDEF/save.dat"), "save");
    }
  }
}

// Without a game location the program searches beside its installation: a
// new install without a "game" folder ends with the message (no setup screen
// under the runtime's renderer), one with the shipped game beside it runs the
// title from there.
TEST_F(QuenmarkStart, WithoutAGameLocationTheFolderBesideTheInstallationIsUsed) {
  for (const bool with_game : {false, true}) {
    SCOPED_TRACE(with_game ? "game beside the installation" : "no game anywhere");
    TestFolder machine;
    const std::filesystem::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, machine.path / "install");
    if (with_game) std::filesystem::copy(GAME_FOLDER, machine.path / "install" / "game");
    std::filesystem::remove(log());
    ProgramOptions options;
    options.environment = FreshHome(machine.path / "home");
    // Under the native renderer a start without a game opens the setup screen
    // (the setup program tests); under the runtime's renderer it ends.
    std::vector<std::string> arguments = {program.string(), "--log_file=" + log().string()};
    if (!with_game) arguments.push_back("--renderer=xenos");
    const Outcome outcome = RunProgram(arguments, output(), options);
    EXPECT_TRUE(outcome.exited) << Report();
    EXPECT_EQ(outcome.code, with_game ? 0 : 1) << Report();
    const std::string text = Report();
    if (with_game) {
      EXPECT_NE(text.find("[quenmark] Auto-detected game_data_root: " + (machine.path / "install" / "game").string()),
                std::string::npos) << text;
      EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("--game_data_root was not provided."), std::string::npos) << text;
    }
  }
}

// A folder nobody may create anything in for as long as it lives, root included: the
// immutable attribute (no mount needed), where the file system has it; for another user,
// the permission bits do. Without either the folder stays writable (`held` false).
struct ReadOnlyFolder {
  explicit ReadOnlyFolder(const std::filesystem::path& folder) : path(folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!immutable && ::geteuid() != 0) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      permissions = true;
    }
    held = immutable || permissions;
  }
  ~ReadOnlyFolder() {
    if (immutable) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    if (permissions) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  std::filesystem::path path;
  bool immutable = false;
  bool permissions = false;
  bool held = false;
};

// A start refused for its game or its data folder says why in a box that the run's
// answer closes at once (the runtime's own box, which would wait for a player under
// this X server, is left to wait): a FIFO given as the disc image, a data folder that
// cannot be made, and a read-only installation whose data folder lies beside the program.
TEST_F(QuenmarkStart, ARefusedStartSaysWhyInABoxThatDoesNotWait) {
  const std::string advice = ". Choose a writable data folder or use --data_root / VANTOR_DATA_ROOT.";
  using Arguments = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    // Arranges the machine and gives the program and its arguments, or nothing to pass the case.
    std::function<Arguments(const std::filesystem::path& machine, std::optional<ReadOnlyFolder>& read_only)> arrange;
    // What the box says, in this order.
    std::function<std::vector<std::string>(const std::filesystem::path& machine)> box_holds;
  };
  const Case cases[] = {
      {"a FIFO as the disc image",
       [](const std::filesystem::path& machine, std::optional<ReadOnlyFolder>&) -> Arguments {
         if (::mkfifo((machine / "game.iso").c_str(), 0600) != 0) return std::nullopt;
         return std::vector<std::string>{QUENMARK_PROGRAM, "--game_data_root=" + (machine / "game.iso").string(),
                                         "--data_root=" + (machine / "data").string()};
       },
       [](const std::filesystem::path& machine) {
         return std::vector<std::string>{"quenmark: --game_data_root is neither a folder nor a regular file: " +
                                         (machine / "game.iso").string() + "\n"};
       }},
      {"a data folder under a regular file",
       [](const std::filesystem::path& machine, std::optional<ReadOnlyFolder>&) -> Arguments {
         std::ofstream(machine / "plain") << "a file";
         return std::vector<std::string>{QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                         "--data_root=" + (machine / "plain/data").string()};
       },
       [&advice](const std::filesystem::path& machine) {
         const std::string data = (machine / "plain/data").string();
         return std::vector<std::string>{"quenmark: Could not prepare the data folder.\nData preparation failed for " +
                                             data + ": Cannot write to " + data + ": ",
                                         advice + "\n"};
       }},
      {"a read-only installation",
       [](const std::filesystem::path& machine, std::optional<ReadOnlyFolder>& read_only) -> Arguments {
         const std::filesystem::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, machine / "install");
         read_only.emplace(machine / "install");
         if (!read_only->held) return std::nullopt;
         return std::vector<std::string>{program.string(), "--game_data_root=" GAME_FOLDER};
       },
       [&advice](const std::filesystem::path& machine) {
         const std::string data = (machine / "install/data").string();
         return std::vector<std::string>{"quenmark: Could not prepare the data folder.\nData preparation failed for " +
                                             data + ": Cannot write to " + data + ": ",
                                         advice + "\n"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder machine;
    std::filesystem::create_directories(machine.path / "home");
    // Writable again before the folder is removed.
    std::optional<ReadOnlyFolder> read_only;
    Arguments arguments = c.arrange(machine.path, read_only);
    if (!arguments) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be arranged on this machine\n";
      continue;
    }
    arguments->push_back("--log_file=" + log().string());
    ProgramOptions options;
    options.environment = FreshHome(machine.path / "home");
    options.environment.emplace_back("VANTOR_MESSAGE_BOXES", std::nullopt);
    options.stderr_file = machine.path / "stderr.txt";
    const Outcome outcome = RunProgram(*arguments, output(), options);
    const std::string said = ReadText(options.stderr_file);
    EXPECT_TRUE(outcome.exited) << "waited for a player until killed\n" << said;
    EXPECT_EQ(outcome.code, 1) << said;
    std::size_t at = 0;
    for (const std::string& part : c.box_holds(machine.path)) {
      at = said.find(part, at);
      ASSERT_NE(at, std::string::npos) << "the box's \"" << part << "\" in\n" << said;
    }
  }
}

TEST_F(QuenmarkStart, ARemovedConfigurationFileIsWrittenAgain) {
  const std::filesystem::path data = folder_.path / "data";
  const std::filesystem::path config = data / "quenmark.toml";
  const std::string defaults = ReadText(std::filesystem::path(QUENMARK_PROGRAM).parent_path() / "defaults/quenmark.toml");
  ASSERT_FALSE(defaults.empty());
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "after the file was removed");
    const Outcome outcome = Start(QUENMARK_PROGRAM, {"--data_root=" + data.string()});
    EXPECT_EQ(outcome.code, 0) << Report();
    EXPECT_NE(ReadText(log()).find("Execution complete"), std::string::npos) << Report();
    ASSERT_TRUE(std::filesystem::is_regular_file(config));
    // The defaults, to which the settings add the menu options and the
    // controls, upgraded once under the native renderer.
    const toml::table expected = toml::parse(defaults);
    const toml::table written = toml::parse_file(config.string());
    for (auto&& [key, value] : expected) {
      const toml::node* found = written.get(key.str());
      ASSERT_NE(found, nullptr) << key.str();
      const toml::node_view<const toml::node> want{&value}, got{found};
      EXPECT_TRUE(got == want) << key.str() << ": " << got << " instead of " << want;
    }
    EXPECT_EQ(written["controls"]["version"].value_or(0), 1);
    std::filesystem::remove(config);
  }
}

// The translation mod shipped in "defaults/mods/pt-br" beside the program: a
// new data folder receives it whole through the journaled import, and a start
// after the player removed it brings it back the same way.
TEST_F(QuenmarkStart, TheBundledTranslationModIsImportedAndComesBackWhenRemoved) {
  const std::filesystem::path data = folder_.path / "data";
  const std::filesystem::path shipped = std::filesystem::path(QUENMARK_PROGRAM).parent_path() / "defaults/mods/pt-br";
  const std::vector<std::string> files = {"mod.toml", "textos.json"};
  for (const std::string& file : files) ASSERT_FALSE(ReadText(shipped / file).empty()) << shipped / file;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "after the mod was removed");
    const Outcome outcome = Start(QUENMARK_PROGRAM, {"--data_root=" + data.string()});
    EXPECT_EQ(outcome.code, 0) << Report();
    EXPECT_NE(ReadText(log()).find("Execution complete"), std::string::npos) << Report();
    for (const std::string& file : files) EXPECT_EQ(ReadText(data / "mods/pt-br" / file), ReadText(shipped / file));
    std::vector<std::string> entries;
    for (std::filesystem::directory_iterator walk(data / "mods/pt-br"), end; walk != end; ++walk) {
      entries.push_back(walk->path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, files);
    // Each import is one the journal records as done, from the installation's
    // mod folder.
    const nlohmann::json journal = nlohmann::json::parse(ReadText(data / ".quenmark-migration/state.json"));
    EXPECT_FALSE(journal.contains("transaction")) << journal.dump();
    std::size_t imports = 0;
    for (const nlohmann::json& entry : journal["completed"]) {
      const nlohmann::json source = nlohmann::json::parse(entry.get<std::string>());
      if (source.value("kind", "") != "bundled_mod") continue;
      ++imports;
      EXPECT_EQ(source.value("resource", ""), "defaults/mods/pt-br") << source.dump();
      EXPECT_EQ(source.value("to", ""), "mods/pt-br") << source.dump();
      EXPECT_EQ(std::filesystem::path(source.value("from", "")), std::filesystem::canonical(shipped)) << source.dump();
    }
    EXPECT_EQ(imports, static_cast<std::size_t>(start + 1)) << journal.dump();
    std::filesystem::remove_all(data / "mods/pt-br");
  }
}

TEST_F(QuenmarkStart, GuestFoldersMovedIntoUserAreLogged) {
  // A folder the player pointed the program at, holding folders named like guest data.
  const std::filesystem::path photos = folder_.path / "photos";
  std::filesystem::create_directories(photos / "20240101");
  std::ofstream(photos / "20240101/beach.jpg") << "jpeg";
  std::filesystem::create_directories(photos / "0123456789ABCDEF");
  const Outcome outcome = Start(QUENMARK_PROGRAM, {"--data_root=" + photos.string()});
  EXPECT_EQ(outcome.code, 0) << Report();
  EXPECT_EQ(ReadText(photos / "user/20240101/beach.jpg"), "jpeg");
  const std::string text = ReadText(log());
  for (const char* name : {"0123456789ABCDEF", "20240101"}) {
    EXPECT_NE(text.find("[quenmark] Moved " + (photos / name).string() + " to " + (photos / "user" / name).string()),
              std::string::npos)
        << name << "\n" << text;
  }
}

TEST_F(QuenmarkStart, ASessionRecordsItsSettingsAndTheNextStartWarnsAboutAKilledRun) {
  const std::filesystem::path data = folder_.path / "data";
  const std::string data_root = "--data_root=" + data.string();
  const std::string warning = "[quenmark] Previous session did not end normally: ";

  // A normal run: its settings in the session's metadata, nothing to warn about.
  ASSERT_EQ(Start(QUENMARK_PROGRAM, {data_root, "--log_level=debug"}).code, 0) << Report();
  EXPECT_EQ(ReadText(log()).find(warning), std::string::npos) << ReadText(log());
  std::vector<std::filesystem::path> sessions = Sessions(data);
  ASSERT_EQ(sessions.size(), 1u);
  const nlohmann::json manifest = nlohmann::json::parse(ReadText(sessions[0] / "manifest.json"));
  const nlohmann::json& metadata = manifest["metadata"];
  for (const char* key : {"renderer_requested", "native_backend_requested", "renderer", "native_backend",
                          "graphics_device", "resolution_scale", "msaa_samples", "frame_rate", "translation_mod",
                          "skip_intro_videos", "log_level"}) {
    EXPECT_TRUE(metadata.contains(key)) << key << " in " << metadata.dump();
  }
  EXPECT_EQ(metadata.value("log_level", ""), "debug");
  EXPECT_EQ(metadata.value("renderer", ""), "native");
  EXPECT_EQ(metadata.value("renderer_requested", ""), "native");

  // A run whose game is killed: it waits for a predecessor that does not end, and is
  // killed meanwhile, as by the system or a player's kill -9.
  const pid_t predecessor = fork();
  if (predecessor == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(predecessor, 0);
  const pid_t supervisor = quenmark::testing::StartProgram(
      {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--log_file=" + log().string(), data_root,
       "--restart_wait_pid=" + std::to_string(predecessor)},
      output());
  std::vector<pid_t> game;
  for (int tries = 0; tries < 600 && game.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    game = quenmark::testing::ChildrenWithArgument(supervisor, "--incident-child=");
  }
  ASSERT_EQ(game.size(), 1u) << "the game process did not start";
  kill(game[0], SIGKILL);
  const Outcome killed = quenmark::testing::WaitForProgram(supervisor);
  kill(predecessor, SIGKILL);
  waitpid(predecessor, nullptr, 0);
  EXPECT_NE(killed.code, 0);
  sessions = Sessions(data);
  ASSERT_EQ(sessions.size(), 2u);
  const std::string killed_session = sessions[1].filename().string();

  // The next start warns about it and offers its diagnostics once: the run is
  // acknowledged, and the start after it says nothing more.
  ASSERT_EQ(Start(QUENMARK_PROGRAM, {data_root}).code, 0) << Report();
  EXPECT_NE(ReadText(log()).find(warning + killed_session + ": interruption-undetermined, exit "), std::string::npos)
      << ReadText(log());
  EXPECT_NE(ReadText(data / "incidents/acknowledged.txt").find(killed_session), std::string::npos);
  ASSERT_EQ(Start(QUENMARK_PROGRAM, {data_root}).code, 0) << Report();
  EXPECT_EQ(ReadText(log()).find(warning + killed_session), std::string::npos) << ReadText(log());
}

}  // namespace
