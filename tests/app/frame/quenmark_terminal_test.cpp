// The program as someone meets it on a terminal: what it prints there, the
// settings that "--help" lists and the mistyped ones it reports, the program's
// own command lines that go on working, and an exit status that keeps a crash
// of the game.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "program_runner.h"
#include "terminal.h"
#include "xvfb_display.h"

namespace {

using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::Terminal;
using quenmark::testing::TestFolder;

bool IsEmptyFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error) && !error;
}

TEST(QuenmarkTerminal, HelpListsTheSettingsAndStartsNothing) {
  Terminal terminal(/*with_display=*/false);
  for (const char* help : {"--help", "-h"}) {
    const Outcome outcome = terminal.Run({help, "--data_root=" + terminal.data.string()});
    EXPECT_TRUE(outcome.exited) << help;
    EXPECT_EQ(outcome.code, 0) << help << terminal.Err();
    const std::string out = terminal.Out();
    EXPECT_EQ(out.rfind("Usage: quenmark [--name=value ...]\n", 0), 0u) << out;
    // Name, default and the first line of the description, from the registry.
    for (const char* line : {"  --data_root=\"\"", "  --log_level=info", "  --renderer=native",
                             "Renderer: native (the default) or xenos (the emulated GPU)\n",
                             "  --show_startup_menu=true", "Show the initial menu before the game"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(terminal.Err(), "") << "no supervisor, no game, no log";
    EXPECT_FALSE(std::filesystem::exists(terminal.data)) << "no data folder is prepared";
    EXPECT_TRUE(IsEmptyFolder(terminal.home)) << "nothing is written for the user";
    EXPECT_TRUE(IsEmptyFolder(terminal.work)) << "nothing is written in the current folder";
  }
}

// The value "--help" shows for `name`, unquoted; none when it lists no such
// setting.
std::optional<std::string> ShownDefault(const std::string& out, const std::string& name) {
  const std::string start = "\n  --" + name + "=";
  const std::size_t at = out.find(start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + start.size();
  if (out[from] == '"') return out.substr(from + 1, out.find('"', from + 1) - from - 1);
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

// What a new player gets is the settings file the first start writes (the
// shipped defaults file, copied into the data folder), where it names a
// setting: every such setting is shown with the file's value.
TEST(QuenmarkTerminal, HelpShowsTheDefaultsOfTheSettingsFileTheFirstStartWrites) {
  Terminal terminal(/*with_display=*/false);
  const Outcome outcome = terminal.Run({"--help"});
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << terminal.Err();
  const std::string out = terminal.Out();
  for (const auto& [name, shown] : {std::pair<const char*, const char*>{"swap_post_effect", "fxaa"},
                                    {"frame_rate", "60"},
                                    {"anisotropic_override", "5"}}) {
    EXPECT_EQ(ShownDefault(out, name), shown) << name;
  }
  const auto defaults = std::filesystem::path(QUENMARK_PROGRAM).parent_path() / "defaults" / "quenmark.toml";
  const toml::table file = toml::parse_file(defaults.string());
  int compared = 0;
  for (const auto& [key, node] : file) {
    const std::optional<std::string> shown = ShownDefault(out, std::string(key.str()));
    if (!shown || !(node.is_string() || node.is_boolean() || node.is_number())) continue;
    ++compared;
    if (const auto* text = node.as_string()) {
      EXPECT_EQ(*shown, text->get()) << key;
    } else if (const auto* truth = node.as_boolean()) {
      EXPECT_EQ(*shown, truth->get() ? "true" : "false") << key;
    } else {
      EXPECT_EQ(std::stod(*shown), node.value<double>().value_or(-1)) << key << " shown as " << *shown;
    }
  }
  EXPECT_GT(compared, 20) << "the file's settings are listed";
}

// The program's own command lines go to their roles as before: a "--help" or
// an unknown word in them is not the player's.
TEST(QuenmarkTerminal, TheProgramsOwnCommandLinesKeepTheirRoles) {
  Terminal terminal(/*with_display=*/false);
  const std::string missing = (terminal.folder.path / "no session").string();
  struct Case {
    std::vector<std::string> arguments;
    int code;
    const char* err;
  };
  const std::vector<Case> cases = {
      {{"--incident-export", missing, (terminal.folder.path / "out.zip").string()}, 2,
       "Incident export: cannot read manifest.json of "},
      {{"--incident-request-snapshot", missing}, 2, "Incident snapshot request: cannot read manifest.json of "},
      {{"--help", "--incident-child=" + missing}, 3, "Cannot attach incident supervisor channel\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = terminal.Run(c.arguments);
    EXPECT_TRUE(outcome.exited) << c.arguments[0];
    EXPECT_EQ(outcome.code, c.code) << c.arguments[0] << terminal.Err();
    if (*c.err == '\0') {
      EXPECT_EQ(terminal.Err(), "");
    } else {
      EXPECT_EQ(terminal.Err().rfind(c.err, 0), 0u) << terminal.Err();
    }
    EXPECT_EQ(terminal.Out(), "") << "no usage text";
    EXPECT_EQ(terminal.Err().find("Unknown setting"), std::string::npos) << terminal.Err();
  }
}

// A command one argument short is no command: the program becomes the
// supervisor, and its game process, whose command line ends with the child
// argument, runs the game rather than the command.
TEST(QuenmarkTerminal, ACommandOneArgumentShortStartsTheGame) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const std::vector<std::vector<std::string>> commands = {
      {"--incident-export", "session-1-1"}, {"--incident-dump", "1"}, {"--incident-request-snapshot"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    Terminal terminal(/*with_display=*/true);
    // The command line is only the command: the game and the data folder come
    // from the environment.
    terminal.options.environment.push_back({"VANTOR_DATA_ROOT", terminal.data.string()});
    terminal.options.environment.push_back({"VANTOR_GAME_DATA_ROOT", GAME_FOLDER});
    terminal.options.environment.push_back({"VANTOR_SHOW_STARTUP_MENU", "false"});
    const Outcome outcome = terminal.Run(command);
    const std::string game = ReadText(terminal.Session() / "stderr.log");
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.code, 0) << terminal.Err() << game;
    EXPECT_NE(game.find("Execution complete"), std::string::npos) << terminal.Err() << game;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(terminal.work, error)) {
      ADD_FAILURE() << "written in the current folder: " << entry.path().filename();
    }
  }
}

// A data folder on a full disk (a 2 MiB memory file system, full) leaves no
// room for the incident channel: the program says that local diagnostics
// could not start and goes on as with a folder it cannot write, never dying
// of the channel's first write.
TEST(QuenmarkTerminal, AFullDiskStopsOnlyTheDiagnostics) {
  Terminal terminal(/*with_display=*/false);
  // A mount of its own, in a mount namespace of its own, gone with the test.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "this machine allows no mount namespace";
  }
  const std::filesystem::path disk = terminal.folder.path / "disk";
  std::filesystem::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m"), 0);
  std::filesystem::create_directories(disk / "data" / "incidents");
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  const Outcome outcome =
      terminal.Run({"--game_data_root=" GAME_FOLDER, "--data_root=" + (disk / "data").string()});
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << "\n" << terminal.Err();
  EXPECT_NE(terminal.Err().find("Local incident collection degraded: Cannot create diagnostics channel"),
            std::string::npos)
      << terminal.Err();
  EXPECT_NE((terminal.Out() + terminal.Err()).find("Local diagnostics could not start."), std::string::npos)
      << terminal.Out() << terminal.Err();
}

// A mistyped setting is reported on the terminal and in the log, naming it, and
// the game runs on to its end.
TEST(QuenmarkTerminal, AnUnknownSettingIsReportedAndTheGameGoesOn) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  const Outcome outcome =
      terminal.Run({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(), "--data-root=elsewhere",
                    "--log_file=" + terminal.log.string()});
  const std::string log = ReadText(terminal.log);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, 0) << terminal.Err() << log;
  const std::string warning =
      "Unknown setting --data-root on the command line is ignored (did you mean --data_root?)";
  EXPECT_EQ(terminal.Err().rfind("quenmark: " + warning, 0), 0u) << "reported before anything starts:\n"
                                                                  << terminal.Err();
  EXPECT_NE(log.find("[warning] "), std::string::npos) << log;
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_NE(log.find("Execution complete"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(terminal.work / "elsewhere"));
}

// What the game prints reaches the terminal through the supervisor, as well as
// the session's "stderr.log": here the report of a start that fails.
TEST(QuenmarkTerminal, AFailedStartSaysWhyOnTheTerminal) {
  Terminal terminal(/*with_display=*/false);
  const std::string game = (terminal.folder.path / "no game here").string();
  const Outcome outcome = terminal.Run(
      {"--game_data_root=" + game, "--data_root=" + terminal.data.string(), "--log_file=" + terminal.log.string()});
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, 1) << terminal.Err();
  const std::string report = "--game_data_root does not exist: " + game;
  EXPECT_NE(terminal.Err().find(report), std::string::npos) << "the terminal:\n" << terminal.Err();
  EXPECT_NE(ReadText(terminal.Session() / "stderr.log").find(report), std::string::npos);
  EXPECT_NE(ReadText(terminal.log).find(report), std::string::npos);
}

// Without any display SDL falls back to a video driver that shows no window; unless
// that driver was asked for, the start ends at once saying no display is available,
// instead of running unseen until the renderer's first present fails.
TEST(QuenmarkTerminal, WithoutAnyDisplayTheStartEndsSayingSo) {
  Terminal terminal(/*with_display=*/false);
  terminal.options.environment.emplace_back("SDL_VIDEODRIVER", std::nullopt);
  const Outcome outcome = terminal.Run({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                                        "--show_startup_menu=false", "--log_file=" + terminal.log.string()});
  const std::string said = terminal.Out() + terminal.Err();
  EXPECT_TRUE(outcome.exited) << said;
  EXPECT_EQ(outcome.code, 1) << said;
  EXPECT_NE(said.find("[quenmark] No display is available: "), std::string::npos) << said;
  EXPECT_EQ(said.find("present-attach-failed"), std::string::npos) << said;
  const nlohmann::json manifest = nlohmann::json::parse(ReadText(terminal.Session() / "manifest.json"), nullptr, false);
  EXPECT_NE(manifest.dump().find("sdl-initialize"), std::string::npos) << manifest.dump();
}

// A value the settings file holds that a setting refuses is said once on the terminal,
// also when the start fills in keys the file lacked and reads it again.
TEST(QuenmarkTerminal, ARefusedValueInTheSettingsFileIsSaidOnce) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  std::filesystem::create_directories(terminal.data);
  const std::filesystem::path config = terminal.data / "quenmark.toml";
  std::ofstream(config) << "vantorcrt_heap_size_mb = \"lots\"\n";
  const Outcome outcome = terminal.Run({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                                        "--log_file=" + terminal.log.string()});
  const std::string said = terminal.Err();
  EXPECT_TRUE(outcome.exited) << said;
  EXPECT_EQ(outcome.code, 0) << said;
  const std::string refusal = "vantor: invalid value for vantorcrt_heap_size_mb in " + config.string() + ": \"lots\"\n";
  const std::size_t first = said.find(refusal);
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(refusal, first + refusal.size()), std::string::npos) << said;
  const std::string saved = ReadText(config);
  EXPECT_NE(saved.find("frame_rate"), std::string::npos) << "the keys the file lacked were filled in:\n" << saved;
}

// A snapshot worker whose process the system refuses to it (another tracer holds it)
// says so with the system's code and leaves no dump file behind.
TEST(QuenmarkTerminal, ARefusedDumpLeavesNoFile) {
  Terminal terminal(/*with_display=*/false);
  const pid_t target = ::fork();
  if (target == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(target, 0);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, target, nullptr, nullptr), 0) << "this test cannot trace its own child";
  const std::filesystem::path dump = terminal.folder.path / "refused.dmp";
  const Outcome outcome = terminal.Run({"--incident-dump", std::to_string(target), dump.string()});
  ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, EPERM) << terminal.Err();
  EXPECT_EQ(terminal.Err(), "Incident dump: cannot dump process " + std::to_string(target) + " to " + dump.string() +
                                ": system error " + std::to_string(EPERM) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dump)) << "a refused process leaves no dump file";
}

// A game folder whose name holds a line break stays on its log line: a name cannot
// end the line and forge the next one.
TEST(QuenmarkTerminal, AGameFolderNameCannotForgeALogLine) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  const std::filesystem::path game = terminal.folder.path / "Game\n[quenmark] Data root: forged";
  std::filesystem::create_directory_symlink(GAME_FOLDER, game);
  const Outcome outcome = terminal.Run({"--game_data_root=" + game.string(), "--data_root=" + terminal.data.string(),
                                        "--log_file=" + terminal.log.string()});
  const std::string log = ReadText(terminal.log);
  EXPECT_TRUE(outcome.exited) << terminal.Err();
  EXPECT_EQ(outcome.code, 0) << terminal.Err();
  const std::string escaped = (terminal.folder.path / "Game\\x0A[quenmark] Data root: forged").string();
  EXPECT_NE(log.find("[quenmark] Game data: " + escaped + " (folder)"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[quenmark] Data root: forged (folder)"), std::string::npos) << log;
}

// A game killed by SIGSEGV ends the program the same way, so whoever started
// it sees the crash, and no core file is left behind.
TEST(QuenmarkTerminal, ACrashOfTheGameEndsTheProgramByTheSameSignal) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  Terminal terminal(/*with_display=*/true);
  // The sanitizer's own SIGSEGV report would turn the crash into an exit.
  terminal.options.environment.emplace_back("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0");
  const pid_t program = terminal.Start({"--game_data_root=" GAME_FOLDER, "--data_root=" + terminal.data.string(),
                                        "--log_file=" + terminal.log.string()});
  const pid_t game = quenmark::testing::WaitForChildWith(program, "--incident-child=", 60'000);
  if (game != 0) {
    // Held still while the signal is sent, so that the game cannot end first.
    kill(game, SIGSTOP);
    kill(game, SIGSEGV);
    kill(game, SIGCONT);
  }
  const Outcome outcome = quenmark::testing::WaitForProgram(program);
  ASSERT_NE(game, 0) << "the game child was not seen: " << terminal.Err();
  EXPECT_FALSE(outcome.exited) << "exit status " << outcome.code;
  EXPECT_EQ(outcome.signal, SIGSEGV) << terminal.Err();
  const nlohmann::json manifest = nlohmann::json::parse(ReadText(terminal.Session() / "manifest.json"));
  EXPECT_EQ(manifest["raw_exit_hex"], "0xC0000005");
  EXPECT_EQ(manifest["child_pid"], game);
  for (const auto& folder : {terminal.work, terminal.folder.path}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
  }
}

}  // namespace
