// The program meeting hostile but plausible input from outside: a log file that is a
// FIFO, a device or a file of the data folder, an earlier session whose manifest is a
// FIFO, FIFOs as the replay, the controller mappings and the game-files report, a setting
// given as two words or left without its value, a refused setting in the settings file, a
// fault signal sent by another process and a crash that follows an info line. Nothing of
// it may hang a start, lose a line or split the incident records from the game's data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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

constexpr auto kRunLimit = std::chrono::seconds(120);

// A log file that is no regular file is refused like a folder, from whichever place
// names it, and the game runs to its end logging to the terminal.
TEST(OutsideInputProgram, ALogFileThatIsNoRegularFileIsRefusedAndTheGameRuns) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  enum class Place { kCommandLine, kEnvironment, kSettingsFile };
  struct Case {
    const char* name;
    Place place;
    std::string file;  // empty: a FIFO in the test's folder
  };
  const Case cases[] = {
      {"a FIFO on the command line", Place::kCommandLine, ""},
      {"a FIFO in VANTOR_LOG_FILE", Place::kEnvironment, ""},
      {"a FIFO in quenmark.toml", Place::kSettingsFile, ""},
      {"a character device", Place::kCommandLine, "/dev/null"},
      {"a parent that is a file", Place::kCommandLine, "/etc/passwd/x.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(/*with_display=*/true);
    terminal.options.time_limit = kRunLimit;
    const std::string file = c.file.empty() ? (terminal.folder.path / "log.fifo").string() : c.file;
    if (c.file.empty()) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    std::vector<std::string> arguments = {"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string()};
    if (c.place == Place::kCommandLine) arguments.push_back("--log_file=" + file);
    if (c.place == Place::kEnvironment) terminal.options.environment.emplace_back("VANTOR_LOG_FILE", file);
    if (c.place == Place::kSettingsFile) {
      fs::create_directories(terminal.data);
      std::ofstream(terminal.data / "quenmark.toml") << "log_file = \"" << file << "\"\n";
    }
    const Outcome outcome = quenmark::testing::WaitForProgram(terminal.Start(arguments), kRunLimit);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << "\n" << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_NE(terminal.Err().find("vantor: cannot open log file " + file + ": "), std::string::npos) << terminal.Err();
    EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();
    const nlohmann::json manifest = nlohmann::json::parse(ReadText(terminal.Session() / "manifest.json"), nullptr, false);
    EXPECT_EQ(manifest.value("log_error", ""), "session-log-not-published") << manifest.dump();
  }
}

// A FIFO named "manifest.json" in an earlier session hangs no start, no export and no
// snapshot request; each incident command that fails says which argument and why.
TEST(OutsideInputProgram, AFifoManifestHangsNothingAndTheIncidentCommandsSayWhy) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  terminal.options.time_limit = kRunLimit;
  const fs::path planted = terminal.data / "incidents" / "session-1-1";
  fs::create_directories(planted);
  ASSERT_EQ(::mkfifo((planted / "manifest.json").c_str(), 0600), 0);

  const Outcome start = quenmark::testing::WaitForProgram(
      terminal.Start({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string()}), kRunLimit);
  EXPECT_TRUE(start.exited) << terminal.Err();
  EXPECT_EQ(start.code, 0) << terminal.Err();
  EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();

  const std::string missing = (terminal.data / "incidents" / "session-2-2").string();
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string line;  // the start of the one line on standard error
  } commands[] = {
      {{"--incident-export", planted.string(), (terminal.folder.path / "a.zip").string()}, 2,
       "Incident export: cannot read manifest.json of " + planted.string() + ": [json.exception.parse_error.101]"},
      {{"--incident-export", missing, (terminal.folder.path / "b.zip").string()}, 2,
       "Incident export: cannot read manifest.json of " + missing + ": [json.exception.parse_error.101]"},
      {{"--incident-request-snapshot", planted.string()}, 2,
       "Incident snapshot request: cannot read manifest.json of " + planted.string() + ": "},
      {{"--incident-request-snapshot", missing}, 2,
       "Incident snapshot request: cannot read manifest.json of " + missing + ": "},
      {{"--incident-dump", "abc", (terminal.folder.path / "c.dmp").string()}, 22,
       "Incident dump: \"abc\" is not a process id"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.arguments[0] + " " + command.arguments[1]);
    const Outcome outcome = quenmark::testing::WaitForProgram(terminal.Start(command.arguments), kRunLimit);
    EXPECT_TRUE(outcome.exited) << terminal.Err();
    EXPECT_EQ(outcome.code, command.code) << terminal.Err();
    // One line, and nothing else.
    const std::string said = terminal.Err();
    EXPECT_EQ(said.rfind(command.line, 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  }
}

// The input recording the replay setting names, the controller mappings file and the data
// folder's saved game-files report may be FIFOs another process put there: the start
// neither waits on them nor takes them; the replay says it is not loaded, the menus and
// the game each say the mappings are not added, and the real devices are read.
TEST(OutsideInputProgram, AFifoAsTheReplayTheMappingsOrTheGameFilesReportHangsNoStart) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  terminal.options.time_limit = kRunLimit;
  const fs::path replay = terminal.folder.path / "replay.fifo";
  ASSERT_EQ(::mkfifo(replay.c_str(), 0600), 0);
  const fs::path mappings = terminal.folder.path / "mappings.fifo";
  ASSERT_EQ(::mkfifo(mappings.c_str(), 0600), 0);
  fs::create_directories(terminal.data);
  ASSERT_EQ(::mkfifo((terminal.data / "game-files.json").c_str(), 0600), 0);
  terminal.options.environment.emplace_back("VANTOR_NATIVE_INPUT_REPLAY", replay.string());
  const Outcome outcome = quenmark::testing::WaitForProgram(
      terminal.Start({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                      "--hid_mappings_file=" + mappings.string()}),
      kRunLimit);
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << "\n" << terminal.Err();
  EXPECT_EQ(outcome.code, 0) << terminal.Err();
  EXPECT_NE(terminal.Err().find("[quenmark] input replay: " + replay.string() + " not loaded"), std::string::npos)
      << terminal.Err();
  // Once by the menus' device monitor, once by the game's SDL driver.
  const std::string not_added = "No controller mappings added from hid_mappings_file " + mappings.string() + ": ";
  std::vector<std::string> said;
  std::istringstream lines(terminal.Err());
  for (std::string line; std::getline(lines, line);)
    if (line.find(not_added) != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 2u) << terminal.Err();
  EXPECT_NE(said[0].find("[core] [warning]"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("[quenmark] " + not_added + "not a regular file"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("[input] [warning]"), std::string::npos) << said[1];
  EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();
}

// "--data_root D" is read as "--data_root=D" by the game as by the supervisor; a value
// setting last on the line without its value is refused and names itself. A value the
// settings file gives that is refused reaches the log and the session's copy of it.
TEST(OutsideInputProgram, AValueSettingInTwoWordsIsReadAsOne) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  {
    Terminal terminal(/*with_display=*/true);
    terminal.options.time_limit = kRunLimit;
    fs::create_directories(terminal.data);
    std::ofstream(terminal.data / "quenmark.toml") << "native_backend = 'opengl'\n";
    const Outcome outcome = quenmark::testing::WaitForProgram(
        terminal.Start({"--game_data_root", GAME_FOLDER, "--data_root", terminal.data.string(), "--log_file",
                        terminal.log.string()}),
        kRunLimit);
    EXPECT_TRUE(outcome.exited) << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_FALSE(fs::exists(terminal.work / "true")) << "the game took a bare --data_root";
    EXPECT_TRUE(fs::exists(terminal.data / "incidents")) << terminal.Err();
    const std::string refused = "invalid value for native_backend in " + (terminal.data / "quenmark.toml").string() +
                                ": \"opengl\"";
    EXPECT_NE(terminal.Err().find("vantor: " + refused), std::string::npos) << terminal.Err();
    const std::string log = ReadText(terminal.log);
    EXPECT_NE(log.find("Execution complete"), std::string::npos) << log;
    const std::size_t at = log.find(refused);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t line = log.rfind('\n', at) + 1;  // npos + 1 is the first line
    EXPECT_NE(log.substr(line, at - line).find("[warning]"), std::string::npos) << log.substr(line, at - line);
    EXPECT_NE(ReadText(terminal.Session() / "session.log").find(refused), std::string::npos);
  }
  {
    Terminal terminal(/*with_display=*/true);
    terminal.options.time_limit = kRunLimit;
    terminal.options.environment.emplace_back("VANTOR_DATA_ROOT", terminal.data.string());
    const Outcome outcome = quenmark::testing::WaitForProgram(
        terminal.Start({"--game_data_root=" GAME_FOLDER, "--log_file=" + terminal.log.string(),
                        "--check_for_updates=false", "--show_startup_menu=false", "--data_root"}),
        kRunLimit);
    EXPECT_TRUE(outcome.exited) << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_NE(terminal.Err().find("vantor: --data_root needs a value"), std::string::npos) << terminal.Err();
    EXPECT_FALSE(fs::exists(terminal.work / "true"));
    EXPECT_TRUE(fs::exists(terminal.data / "incidents")) << terminal.Err();
  }
}

// The supervisor reads the command line as the game does: a data root after "--", or one
// that a value setting before it might have taken, puts the incident records where the
// game keeps its data, never in a second folder, the default one beside the program or a
// file named after a setting; the setting left without its value is named.
TEST(OutsideInputProgram, TheIncidentsAndTheDataShareOneFolderWhateverTheCommandLine) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  quenmark::testing::TestFolder installation;
  const fs::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, installation.path / "install");
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string& data)> line;
    bool from_environment;  // VANTOR_DATA_ROOT names the folder both must take
    std::string refused;
  } cases[] = {
      {"-- before the data root", [](const std::string& data) { return std::vector<std::string>{"--", "--data_root=" + data}; },
       true, ""},
      {"a log level without its value",
       [](const std::string& data) { return std::vector<std::string>{"--log_level", "--data_root=" + data}; }, false,
       "vantor: --log_level needs a value (--log_level=value or --log_level value); it is ignored"},
      {"a log file without its value",
       [](const std::string& data) { return std::vector<std::string>{"--log_file", "--data_root", data}; }, false,
       "vantor: --log_file needs a value (--log_file=value or --log_file value); it is ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(/*with_display=*/true);
    terminal.options.time_limit = kRunLimit;
    const fs::path named = terminal.data;
    const fs::path environment = terminal.folder.path / "environment-data";
    if (c.from_environment) terminal.options.environment.emplace_back("VANTOR_DATA_ROOT", environment.string());
    const fs::path root = c.from_environment ? environment : named;
    const fs::path other = c.from_environment ? named : environment;
    // Given here: the runner's own additions would come after a "--".
    std::vector<std::string> arguments = {program.string(), "--game_data_root=" GAME_FOLDER,
                                          "--show_startup_menu=false", "--check_for_updates=false"};
    for (std::string& element : c.line(named.string())) arguments.push_back(std::move(element));
    const Outcome outcome = quenmark::testing::WaitForProgram(
        quenmark::testing::StartProgram(arguments, terminal.stdout_file, terminal.options), kRunLimit);
    EXPECT_TRUE(outcome.exited) << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();
    EXPECT_NE(terminal.Err().find("[quenmark] Data root: " + root.string() + "\n"), std::string::npos) << terminal.Err();
    EXPECT_TRUE(fs::is_regular_file(root / "quenmark.toml")) << terminal.Err();
    std::size_t sessions = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "incidents", error))
      sessions += entry.path().filename().string().rfind("session-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(sessions, 1u) << "the incident records are not beside the data";
    EXPECT_FALSE(fs::exists(other)) << other;
    EXPECT_FALSE(fs::exists(installation.path / "install/data")) << "the default data folder was used";
    EXPECT_FALSE(fs::exists(terminal.work / "--data_root")) << "a log file named after a setting";
    if (!c.refused.empty()) {
      EXPECT_NE(terminal.Err().find(c.refused), std::string::npos) << terminal.Err();
    }
  }
}

// A log file named after a file of the data folder outside its logs folder, by its path
// or through a link, is refused as a FIFO is: the game runs logging to the terminal, the
// settings file stays byte for byte as it was, and the next start finds it intact.
TEST(OutsideInputProgram, ALogFileInTheDataFolderOutsideItsLogsIsRefused) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  terminal.options.time_limit = kRunLimit;
  const std::vector<std::string> start = {"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string()};
  const Outcome first = quenmark::testing::WaitForProgram(terminal.Start(start), kRunLimit);
  ASSERT_EQ(first.code, 0) << terminal.Err();
  const fs::path settings = terminal.data / "quenmark.toml";
  const std::string written = ReadText(settings);
  ASSERT_FALSE(written.empty());
  const fs::path link = terminal.folder.path / "settings-link.log";
  fs::create_symlink(settings, link);
  for (const fs::path& file : {settings, link, terminal.data / "logs/../quenmark.toml"}) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(quenmark::testing::WaitUntilDataFolderFree(terminal.data));
    std::vector<std::string> arguments = start;
    arguments.push_back("--log_file=" + file.string());
    const Outcome outcome = quenmark::testing::WaitForProgram(terminal.Start(arguments), kRunLimit);
    EXPECT_TRUE(outcome.exited) << terminal.Err();
    EXPECT_EQ(outcome.code, 0) << terminal.Err();
    EXPECT_NE(terminal.Err().find("vantor: cannot open log file " + file.string() + ": it lies in " +
                                  terminal.data.string()),
              std::string::npos)
        << terminal.Err();
    EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();
    EXPECT_EQ(ReadText(settings), written);
  }
  ASSERT_TRUE(quenmark::testing::WaitUntilDataFolderFree(terminal.data));
  const Outcome next = quenmark::testing::WaitForProgram(terminal.Start(start), kRunLimit);
  EXPECT_EQ(next.code, 0) << terminal.Err();
  EXPECT_EQ(terminal.Err().find("Invalid TOML"), std::string::npos) << terminal.Err();
  EXPECT_NE(terminal.Err().find("Execution complete"), std::string::npos) << terminal.Err();
  EXPECT_EQ(ReadText(settings), written);
}

// The game as the test holds it: running until its window closes, with the log behind
// a link, waiting for the title's info line.
struct RunningGame {
  Terminal terminal{/*with_display=*/true};
  fs::path link = terminal.folder.path / "log-link";
  fs::path real_log = terminal.folder.path / "real.log";
  pid_t program = 0;
  pid_t game = 0;

  RunningGame() {
    terminal.options.time_limit = kRunLimit;
    terminal.options.environment.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
    // The sanitizer's own SIGSEGV report would take the crash from the program.
    terminal.options.environment.emplace_back("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0");
    std::ofstream(real_log).flush();
    fs::create_symlink(real_log, link);
    program = terminal.Start({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                              "--log_file=" + link.string()});
    game = quenmark::testing::WaitForChildWith(program, "--incident-child=", 60'000);
  }
  // A SIGSEGV that another process sends, with the game held still meanwhile.
  Outcome SendFault() {
    kill(game, SIGSTOP);
    kill(game, SIGSEGV);
    kill(game, SIGCONT);
    return quenmark::testing::WaitForProgram(program, kRunLimit);
  }
};

constexpr const char* kInfoLine = "[quenmark] Loading world: 0x00010003";

// A crash two seconds after an info line: the log on disk and the session's copy hold
// the line; a fault signal another process sent gives no access and no fault address.
TEST(OutsideInputProgram, ACrashLosesNoLineOlderThanASecondAndASentFaultHasNoAddress) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  RunningGame run;
  ASSERT_NE(run.game, 0) << run.terminal.Err();
  ASSERT_TRUE(WaitForText(run.terminal.options.stderr_file, kInfoLine, 120)) << run.terminal.Err();
  // The scene: the crash comes two seconds after the line.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Outcome outcome = run.SendFault();
  EXPECT_EQ(outcome.signal, SIGSEGV) << run.terminal.Err();
  EXPECT_NE(ReadText(run.real_log).find(kInfoLine), std::string::npos) << ReadText(run.real_log);
  const fs::path session = run.terminal.Session();
  EXPECT_NE(ReadText(session / "session.log").find(kInfoLine), std::string::npos) << ReadText(session / "session.log");
  const nlohmann::json context = nlohmann::json::parse(ReadText(session / "guest-context.json"), nullptr, false);
  ASSERT_TRUE(context.is_object()) << ReadText(session / "manifest.json");
  EXPECT_EQ(context.value("access_operation", ""), "unknown") << context.dump();
  EXPECT_EQ(context.value("fault_address", std::uint64_t{1}), 0u) << context.dump();
}

// The log the game published turns into a FIFO or a device before the session ends:
// the supervisor copies nothing from it, says so in the manifest and ends.
TEST(OutsideInputProgram, ALogThatIsNoLongerARegularFileIsNotCopied) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  for (const char* target : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(target);
    RunningGame run;
    ASSERT_NE(run.game, 0) << run.terminal.Err();
    const fs::path session = run.terminal.Session();
    ASSERT_TRUE(WaitForText(session / "log-path.txt", run.link.string(), 120)) << run.terminal.Err();
    fs::path replacement = target;
    if (replacement == "fifo") {
      replacement = run.terminal.folder.path / "log.fifo";
      ASSERT_EQ(::mkfifo(replacement.c_str(), 0600), 0);
    }
    fs::remove(run.link);
    fs::create_symlink(replacement, run.link);
    const Outcome outcome = run.SendFault();
    EXPECT_EQ(outcome.signal, SIGSEGV) << "the supervisor did not end: " << run.terminal.Err();
    const nlohmann::json manifest = nlohmann::json::parse(ReadText(session / "manifest.json"), nullptr, false);
    EXPECT_EQ(manifest.value("log_error", ""), "session-log-unavailable") << manifest.dump();
    EXPECT_FALSE(fs::exists(session / "session.log"));
  }
}

}  // namespace
