// The process entry: the command line as UTF-8 texts and the executable's own
// path go to the incident bootstrap, which runs an incident command, becomes
// the supervisor of a child process, or runs the application here. A command
// line for the player's own start is read first: "--help" prints the settings
// and ends there, and a setting the program does not know is reported.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vantor/cvar.h>
#include <vantor/filesystem.h>

#include "diagnostics/bootstrap.h"
#include "frame/command_line.h"
#include "frame/runner.h"
#include "platform/process.h"

namespace {

int RunWindowedApp(std::vector<std::string> arguments) {
  const quenmark::incidents::ApplicationMain runner = [](std::vector<std::string> list) {
    return static_cast<std::int32_t>(vantor::RunApplication(list, GetAppCreator()));
  };
  return quenmark::incidents::Bootstrap(std::move(arguments), vantor::filesystem::GetExecutablePath(), runner);
}

}  // namespace

// The arguments of this platform are already the bytes of UTF-8 texts.
int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");

  // The incident commands and the supervised child are the program's own
  // command lines: they go to the bootstrap as they are.
  if (quenmark::incidents::RoleOf(arguments) == quenmark::incidents::ProcessRole::kSupervisor) {
    if (vantor::AsksForHelp(arguments)) {
      std::fputs(vantor::UsageText("quenmark").c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The game's log records them too, once it is open.
    for (const std::string& unknown : vantor::cvar::UnknownCommandLineFlags(arguments))
      std::fprintf(stderr, "quenmark: %s\n", vantor::UnknownSettingWarning(unknown).c_str());
  }

  const auto code = static_cast<std::uint32_t>(RunWindowedApp(std::move(arguments)));
  // The supervisor's code is the game's: a crash of the game ends this process
  // by the same signal. Any other code is returned, so that the process ends
  // the usual way (static destructors, the leak check of sanitizer builds).
  if (quenmark::platform::SignalOfExitCode(code) != 0) quenmark::platform::ExitProcess(code);
  return static_cast<int>(code);
}
