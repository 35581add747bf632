// Files the program writes in its data folder, in an earlier session's folder and in the
// temporary folder, found taken before a start by what another process put there: a link
// to a file (or folder) of the player's, or a FIFO. The link's target stays byte for byte as
// it was, nothing waits on the FIFO, and the start or the incident command goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "terminal.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ReadText;
using quenmark::testing::Terminal;
using quenmark::testing::WaitForText;

constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr int kWaitSeconds = 180;
constexpr char kPlayerText[] = "the player's own text, kept outside the data folder\n";

// Where the test plants, and what the program is doing when it meets the plant.
enum class Scene {
  kEarlierSession,   // every start completes a session whose supervisor died
  kSnapshotRequest,  // the snapshot request command of a running session
  kFirstSave,        // the first start saves the upgraded controls
  kLaunchMarker,     // a start with the game folder from quenmark.toml writes the marker
  kGameFilesReport,  // the game-files check saves its report
  kDlcHeader,        // a package dropped into "dlc" is installed at the start
  kBootstrapLog,     // a refused data folder reports into a log under the temporary folder
};

struct PlantedCase {
  const char* name;
  Scene scene;
};

// What the file holds when it is a regular file and no link; a mark otherwise, without
// opening it (a FIFO left in place must not hang the test).
std::string RegularText(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return "(not a regular file)";
  return ReadText(path);
}

// A process id no process has now: a child that has ended and been waited for.
pid_t DeadProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Waits up to the limit for the program as WaitForProgram does. A game it started is ended
// with it when the limit is reached (a supervisor killed then leaves its game behind), so a
// start that hangs leaves no process.
Outcome WaitForRun(pid_t program) {
  std::set<pid_t> games;
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t game : quenmark::testing::ChildrenWithArgument(program, "--incident-child=")) games.insert(game);
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) {
      outcome.exited = WIFEXITED(status);
      outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -outcome.signal;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  for (pid_t game : games) ::kill(game, SIGKILL);
  return outcome;
}

// Ends a start that runs until its window closes, as a crash would, and waits for its
// supervisor to record the end.
void EndRun(pid_t program) {
  for (pid_t game : quenmark::testing::ChildrenWithArgument(program, "--incident-child=")) ::kill(game, SIGKILL);
  WaitForRun(program);
}

class PlantedFileProgram : public ::testing::TestWithParam<PlantedCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "Xvfb did not start"; }

  // Readies the scene and answers the name to plant at.
  fs::path Prepare(Terminal& terminal) {
    const fs::path session = terminal.data / "incidents" / "session-1-1";
    switch (GetParam().scene) {
      case Scene::kEarlierSession:
        fs::create_directories(session);
        std::ofstream(session / "manifest.json")
            << nlohmann::json{{"schema_version", 1}, {"state", "running"}, {"supervisor_pid", DeadProcessId()}};
        return session / "manifest.json.tmp";
      case Scene::kSnapshotRequest:
        fs::create_directories(session);
        std::ofstream(session / "manifest.json") << nlohmann::json{{"schema_version", 1}, {"state", "running"}};
        return session / "snapshot.request.tmp";
      case Scene::kFirstSave: return terminal.data / "quenmark.toml.settings.tmp.write.tmp";
      case Scene::kLaunchMarker:
        fs::create_directories(terminal.data);
        std::ofstream(terminal.data / "quenmark.toml") << "custom_game_root = '" << GAME_FOLDER << "'\n";
        return terminal.data / "launch.marker";
      case Scene::kGameFilesReport:
        terminal.options.environment.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
        return terminal.data / "game-files.json.tmp";
      case Scene::kDlcHeader: {
        const fs::path fixtures = terminal.folder.path / "fixtures";
        EXPECT_EQ(quenmark::testing::RunProgram({MAKE_FIXTURES, fixtures.string()},
                                                terminal.folder.path / "fixtures.txt")
                      .code,
                  0);
        fs::create_directories(terminal.data / "dlc");
        fs::copy_file(fixtures / "package.stfs", terminal.data / "dlc" / "pack.con");
        return terminal.data / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002" /
               "pack.con.header.tmp";
      }
      case Scene::kBootstrapLog: {
        const fs::path tmp = terminal.folder.path / "tmp";
        fs::create_directories(tmp);
        terminal.options.environment.emplace_back("TMPDIR", tmp.string());
        // Another user of the machine made the log folders' places first, under both names
        // the log folder has had.
        fs::create_directory_symlink(player_folder(terminal), tmp / "quenmark");
        return tmp / ("quenmark-" + std::to_string(::geteuid()));
      }
    }
    return {};
  }

  // Runs the scene and checks that it went on as it goes without the plant.
  void Run(Terminal& terminal) {
    const std::vector<std::string> game = {"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                                           "--log_file=" + terminal.log.string()};
    const fs::path session = terminal.data / "incidents" / "session-1-1";
    switch (GetParam().scene) {
      case Scene::kEarlierSession: {
        ExpectCompleteRun(terminal, game);
        EXPECT_EQ(terminal.Err().find("Incident manifest write failed"), std::string::npos) << terminal.Err();
        const nlohmann::json manifest = nlohmann::json::parse(RegularText(session / "manifest.json"), nullptr, false);
        EXPECT_EQ(manifest.value("state", ""), "complete") << manifest.dump();
        EXPECT_EQ(manifest.value("classification", ""), "interruption-undetermined") << manifest.dump();
        break;
      }
      case Scene::kSnapshotRequest: {
        const Outcome outcome = WaitForRun(terminal.Start({"--incident-request-snapshot", session.string()}));
        EXPECT_TRUE(outcome.exited) << terminal.Err();
        EXPECT_EQ(outcome.code, 0) << terminal.Err();
        EXPECT_EQ(RegularText(session / "snapshot.request"), "manual\n");
        break;
      }
      case Scene::kFirstSave:
        ExpectCompleteRun(terminal, game);
        EXPECT_EQ(ReadText(terminal.log).find("Settings save failed"), std::string::npos) << ReadText(terminal.log);
        EXPECT_NE(RegularText(terminal.data / "quenmark.toml").find("controls"), std::string::npos)
            << "the upgraded controls were saved: " << RegularText(terminal.data / "quenmark.toml");
        break;
      case Scene::kLaunchMarker: {
        const pid_t program =
            terminal.Start({"--data_root=" + terminal.data.string(), "--log_file=" + terminal.log.string()});
        // The marker that stood there tells of a start that did not get to the game.
        EXPECT_TRUE(WaitForText(terminal.log, "[quenmark] Setup screen: start-failed", kWaitSeconds))
            << ReadText(terminal.log);
        EndRun(program);
        EXPECT_EQ(RegularText(terminal.data / "launch.marker"), "started\n");
        break;
      }
      case Scene::kGameFilesReport: {
        const pid_t program = terminal.Start(game);
        // The report is saved before the check's line is logged.
        EXPECT_TRUE(WaitForText(terminal.log, "[quenmark] Game files: ", kWaitSeconds)) << ReadText(terminal.log);
        EndRun(program);
        const std::string report = RegularText(terminal.data / "game-files.json");
        EXPECT_TRUE(nlohmann::json::parse(report, nullptr, false).is_object()) << report;
        break;
      }
      case Scene::kDlcHeader: {
        std::vector<std::string> arguments = game;
        arguments.push_back("--show_startup_menu=false");
        ExpectCompleteRun(terminal, arguments);
        EXPECT_NE(ReadText(terminal.log).find("[quenmark] Installing DLC package: pack.con"), std::string::npos)
            << ReadText(terminal.log);
        const fs::path header =
            terminal.data / "user" / "0000000000000000" / "4A3C91B2" / "Headers" / "00000002" / "pack.con.header";
        EXPECT_EQ(RegularText(header).size(), 328u);
        break;
      }
      case Scene::kBootstrapLog: {
        // A data folder that is a file: the start is refused and reports why.
        const fs::path not_a_folder = terminal.folder.path / "not-a-folder";
        std::ofstream(not_a_folder) << "a file\n";
        const Outcome outcome =
            WaitForRun(terminal.Start({"--game_data_root=" GAME_FOLDER, "--data_root=" + not_a_folder.string()}));
        EXPECT_TRUE(outcome.exited) << terminal.Err();
        EXPECT_EQ(outcome.code, 1) << terminal.Err();
        const std::string own = (terminal.folder.path / "tmp" / ("quenmark-" + std::to_string(::geteuid()))).string();
        EXPECT_NE(terminal.Err().find("Could not prepare the data folder.\n"), std::string::npos) << terminal.Err();
        EXPECT_NE(terminal.Err().find("\nCould not open diagnostic log: cannot use " + own + ": "), std::string::npos)
            << terminal.Err();
        EXPECT_TRUE(fs::is_empty(player_folder(terminal))) << "nothing went into the player's folder";
        break;
      }
    }
  }

  // The link's target for the folders under the temporary folder.
  static fs::path player_folder(const Terminal& terminal) {
    const fs::path folder = terminal.folder.path / "player-folder";
    fs::create_directories(folder);
    return folder;
  }

 private:
  void ExpectCompleteRun(Terminal& terminal, const std::vector<std::string>& arguments) {
    const Outcome outcome = WaitForRun(terminal.Start(arguments));
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << "\n" << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_NE(ReadText(terminal.log).find("Execution complete"), std::string::npos) << ReadText(terminal.log);
  }

  vantor::test::XvfbDisplay display_;
};

TEST_P(PlantedFileProgram, ALinkKeepsItsTargetAndAFifoHoldsNothingUp) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    Terminal terminal(/*with_display=*/true);
    terminal.options.time_limit = kRunLimit;
    const fs::path player_file = terminal.folder.path / "player.txt";
    std::ofstream(player_file) << kPlayerText;
    const fs::path at = Prepare(terminal);
    fs::create_directories(at.parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
    } else if (GetParam().scene == Scene::kBootstrapLog) {
      fs::create_directory_symlink(player_folder(terminal), at);
    } else {
      fs::create_symlink(player_file, at);
    }
    Run(terminal);
    EXPECT_EQ(ReadText(player_file), kPlayerText) << "the file a link named was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Places, PlantedFileProgram,
                         ::testing::Values(PlantedCase{"EarlierSessionManifest", Scene::kEarlierSession},
                                           PlantedCase{"SnapshotRequest", Scene::kSnapshotRequest},
                                           PlantedCase{"FirstSettingsSave", Scene::kFirstSave},
                                           PlantedCase{"LaunchMarker", Scene::kLaunchMarker},
                                           PlantedCase{"GameFilesReport", Scene::kGameFilesReport},
                                           PlantedCase{"DlcHeader", Scene::kDlcHeader},
                                           PlantedCase{"BootstrapLogFolder", Scene::kBootstrapLog}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
