// The process entry: the command line as UTF-8 texts and the executable's own
// path go to the incident bootstrap, which runs an incident command, becomes
// the supervisor of a child process, or runs the application here.
#include <string>
#include <vector>

#include <vantor/filesystem.h>

#include "diagnostics/bootstrap.h"
#include "frame/runner.h"

namespace {

int RunWindowedApp(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  const quenmark::incidents::ApplicationMain runner = [](std::vector<std::string> list) {
    return static_cast<std::int32_t>(vantor::RunApplication(list, GetAppCreator()));
  };
  return quenmark::incidents::Bootstrap(std::move(arguments), vantor::filesystem::GetExecutablePath(), runner);
}

}  // namespace

// The arguments of this platform are already the bytes of UTF-8 texts.
int main(int argc, char** argv) { return RunWindowedApp(argc, argv); }
