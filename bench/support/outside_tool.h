#pragma once
// Timing of the outside tools (zip, zstd, sha256sum) that benchmarks compare
// the program's own paths against.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace bench {

// Seconds one run of a shell command took; negative when it failed.
inline double CommandSeconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of five runs of a shell command; negative when a run failed.
inline double BestCommandSeconds(const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double seconds = CommandSeconds(command);
    if (seconds < 0) return seconds;
    best = std::min(best, seconds);
  }
  return best;
}

}  // namespace bench
