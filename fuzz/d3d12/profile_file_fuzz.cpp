// Arbitrary bytes as the software device's profile file: the library reads it
// when it is loaded, where a failure would end the program before it starts,
// so it must be read or refused as the loader refuses it (a JSON type error).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "software/profile_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quenmark-profile-fuzz-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::vector<d3d12::software::AdapterProfile> adapters;
  try {
    std::string report;
    (void)d3d12::software::ReadProfile(path.c_str(), adapters, report);
  } catch (const nlohmann::json::exception&) {
    // The loader refuses the file for this.
  }
  return 0;
}
