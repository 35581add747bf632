/*
 * Runs python3 through a shell and returns what it prints, error text included, so that a test can
 * compare a parsed value as plain text.
 */
#include "outside_toml.h"

#include <cstdio>

namespace quenmark::menu::testing {

std::string Tomllib(const std::filesystem::path& path, const std::string& expression) {
  const std::string command =
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); print(repr(eval(sys.argv[2])))' '" +
      path.string() + "' \"" + expression + "\" 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  // print() ends its output with one newline; without it True compares as "True".
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace quenmark::menu::testing
