// Arbitrary command lines (elements split at NUL bytes) through every reader
// that takes the command line before a process role starts: the storage
// overrides and the role of the incident bootstrap, the help request and the
// runtime's unknown-flag check. None may fail on any line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vantor/cvar.h>

#include "diagnostics/bootstrap.h"
#include "frame/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"quenmark"};
  std::string element;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(element);
      element.clear();
    } else {
      element.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(element);
  (void)quenmark::incidents::ParseStorageOverrides(arguments);
  (void)quenmark::incidents::RoleOf(arguments);
  (void)vantor::AsksForHelp(arguments);
  (void)vantor::cvar::UnknownCommandLineFlags(arguments);
  return 0;
}
