// Arbitrary text through every source of the runtime's settings: its lines as
// command-line arguments, as the values of the settings' environment
// variables (applied by ApplyEnvironment), and the whole text as a
// "quenmark.toml" read by LoadConfig. Nothing fails hard, and every value a
// setting then holds is a text it takes back unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/cvar.h"

namespace cvar = vantor::cvar;

namespace {

const std::filesystem::path& ConfigFile() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quenmark-settings-fuzz-" + std::to_string(::getpid()) + ".toml");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> flags = cvar::ListFlags();

  std::vector<std::string> arguments{"quenmark"};
  arguments.insert(arguments.end(), lines.begin(), lines.end());
  (void)cvar::Init(arguments);

  std::vector<std::string> variables;
  for (std::size_t i = 0; i < lines.size() && !flags.empty(); ++i) {
    variables.push_back(cvar::EnvironmentName(flags[(i * 7919 + lines[i].size()) % flags.size()]));
    ::setenv(variables.back().c_str(), lines[i].c_str(), 1);
  }
  cvar::ApplyEnvironment();
  for (const std::string& variable : variables) ::unsetenv(variable.c_str());

  std::ofstream(ConfigFile(), std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
  (void)cvar::LoadConfig(ConfigFile());

  for (const std::string& name : flags) {
    const std::string value = cvar::GetFlagByName(name);
    if (!cvar::SetFlagByName(name, value) || cvar::GetFlagByName(name) != value) std::abort();
  }
  cvar::ResetFlagsToDefaults();
  return 0;
}
