// Arbitrary bytes as the configuration file the storage layer and the
// start-up read before the settings record exists, and as the environment
// (lines "NAME=value") the storage snapshot is taken from. Each reader either
// answers or throws its documented error; nothing else may happen.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "app/startup_steps.h"
#include "data/environment.h"
#include "data/storage_keys.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path path = fs::temp_directory_path() / ("quenmark-storage-config-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path file = Folder() / "quenmark.toml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(size));

  try {
    const toml::table table = quenmark::data::ReadConfigurationTable(file);
    try {
      (void)quenmark::data::ReadStorageKeys(table, Folder());
    } catch (const std::runtime_error&) {
      // A key of another type than string.
    }
  } catch (const std::runtime_error&) {
    // Not TOML, or not readable.
  }
  try {
    const toml::table config = quenmark::ReadActiveConfig(file);
    (void)quenmark::ConfigText(config, "user_data_root");
  } catch (const std::exception&) {
    // The parser's error or the reopen error.
  }

  std::map<std::string, std::string, std::less<>> variables;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) variables[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    start = end + 1;
  }
  const auto read = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  const auto home = [&] { return fs::path(read("QUENMARK_FUZZ_HOME").value_or("")); };
  (void)quenmark::data::ReadEnvironment(Folder(), read, home);
  return 0;
}
