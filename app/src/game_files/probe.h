// The verdict on a game location (types only until the probe lands here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenmark::game_files {

enum class Status : uint32_t {
  kReady = 0,
  kOtherVersion = 1,
  kOtherGame = 2,
  kNotXbox360 = 3,
  kUnreadable = 4,
  kIncomplete = 5,
};

struct ProbeResult {
  Status status = Status::kUnreadable;
  bool is_image = false;
  uint32_t title_id = 0;
  std::string digest;
};

}  // namespace quenmark::game_files
