// One scratch file per fuzzing process that each input is written to, for the
// readers that take a path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quenmark::dlc::fuzzing {

inline std::filesystem::path WriteScratch(const uint8_t* data, size_t size) {
  // libFuzzer ends without running exit handlers, so the file stays behind.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quenmark-dlc-fuzz-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace quenmark::dlc::fuzzing
